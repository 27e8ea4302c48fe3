/*
 * Checks the speed and time-left estimate and the text made from it. An Estimator is fed samples
 * in time order, each with the time, the bytes present, the total (0 when unknown) and the bytes
 * that came over the network, and returns Figures; describe and time_left_text turn such figures
 * into words. The tests pass in the clock values themselves, so nothing sleeps and the numbers are
 * exact.
 */
#include "fetch_progress.h"

#include <gtest/gtest.h>

namespace kavor::fetch_progress {
namespace {

using namespace std::chrono_literals;
using Clock = Estimator::Clock;

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kGiB = 1073741824;
const Clock::time_point t0{};

TEST(Estimator, TheSpeedIsTakenOverTheLastTenSeconds) {
  Estimator estimator;
  // 1 MiB/s for 30 s, then 4 MiB/s, sampled every 2 s.
  auto arrived_at = [](int s) -> std::uint64_t { return s <= 30 ? s * kMiB : (30 + 4 * (s - 30)) * kMiB; };
  // One sample has no earlier one to measure from, so there is no speed yet.
  Figures first = estimator.sample(t0, 0, 0, 0);
  EXPECT_FALSE(first.bytes_per_second);
  for (int s = 2; s <= 42; s += 2) {
    Figures figures = estimator.sample(t0 + std::chrono::seconds(s), arrived_at(s), 0, arrived_at(s));
    ASSERT_TRUE(figures.bytes_per_second) << s;
    if (s == 30) {
      EXPECT_DOUBLE_EQ(*figures.bytes_per_second, 1.0 * kMiB);
    }
    // The window reaches back to second 32, after the change of pace: 78 MiB less 38 MiB over 10
    // seconds is 4 MiB/s. An average since the start would be far lower.
    if (s == 42) {
      EXPECT_DOUBLE_EQ(*figures.bytes_per_second, 4.0 * kMiB);
    }
    EXPECT_FALSE(figures.seconds_left) << "no total, no time left";
  }
}

TEST(Estimator, AContinuedFileCountsOnlyWhatArrivesAndTheTimeLeftFollowsTheTotal) {
  Estimator estimator;
  const std::uint64_t kept = 10 * kGiB;
  // After the 5 MiB below, 60 MiB remain at 1 MiB/s, which gives 60 seconds. Counting the kept 10
  // GiB as arrived would make the speed absurdly high.
  const std::uint64_t total = kept + 65 * kMiB;
  estimator.sample(t0, kept, total, 0);
  Figures figures = estimator.sample(t0 + 5s, kept + 5 * kMiB, total, 5 * kMiB);
  EXPECT_DOUBLE_EQ(*figures.bytes_per_second, 1.0 * kMiB);
  EXPECT_EQ(figures.seconds_left, 60u);
  EXPECT_EQ(figures.total, total);
  EXPECT_EQ(figures.done, kept + 5 * kMiB);
}

TEST(Estimator, AStallReadsAsNoSpeedAndNoTimeLeft) {
  Estimator estimator;
  for (int s = 0; s <= 20; s += 2) estimator.sample(t0 + std::chrono::seconds(s), 3 * kMiB, 8 * kMiB, 3 * kMiB);
  Figures figures = estimator.sample(t0 + 22s, 3 * kMiB, 8 * kMiB, 3 * kMiB);
  // A stall is a known speed of zero, unlike the missing speed after a first sample. Time left is
  // absent, as it can't be worked out from a zero speed.
  EXPECT_EQ(figures.bytes_per_second, 0.0);
  EXPECT_FALSE(figures.seconds_left);
}

TEST(Estimator, FrequentSamplesStillSpanTheWholeWindow) {
  Estimator estimator;
  // 1 MiB/s for 10 s, then nothing, sampled every 100 ms: far more samples than the ring keeps.
  for (int tenth = 0; tenth <= 150; ++tenth) {
    std::uint64_t arrived = std::min(tenth, 100) * kMiB / 10;
    Figures figures = estimator.sample(t0 + std::chrono::milliseconds(100 * tenth), arrived, 0, arrived);
    // At 15 seconds the window starts at 5, so it holds 5 MiB over 10 seconds, or 0.5 MiB/s. The
    // tolerance allows for a window start that falls between kept samples.
    if (tenth == 150) {
      EXPECT_NEAR(*figures.bytes_per_second, 0.5 * kMiB, 0.05 * kMiB);
    }
  }
}

TEST(Estimator, ACounterThatFallsStartsAfresh) {
  Estimator estimator;
  estimator.sample(t0, 50 * kMiB, 0, 50 * kMiB);
  estimator.sample(t0 + 5s, 60 * kMiB, 0, 60 * kMiB);
  // The count drops from 60 MiB to 1 MiB, so the older samples are discarded and this one acts as
  // a first. The next gives 2 MiB over 2 seconds.
  Figures figures = estimator.sample(t0 + 10s, kMiB, 0, kMiB);
  EXPECT_FALSE(figures.bytes_per_second);
  figures = estimator.sample(t0 + 12s, 3 * kMiB, 0, 3 * kMiB);
  EXPECT_DOUBLE_EQ(*figures.bytes_per_second, 1.0 * kMiB);
}

TEST(Describe, WritesBytesShareSpeedAndTimeLeft) {
  struct Case {
    Figures figures;
    const char* text;
  } cases[] = {
      {{13 * kGiB / 2, 20 * kGiB, 45.2 * kMiB, 300},
       "6.5 GB of 20.0 GB \u00b7 32% \u00b7 45.2 MB/s \u00b7 about 5m left"},
      {{512 * kMiB, std::nullopt, 730.0 * 1024, std::nullopt}, "512 MB \u00b7 730 kB/s"},
      {{0, 20 * kGiB, 0.0, std::nullopt}, "0 MB of 20.0 GB \u00b7 0% \u00b7 waiting for data"},
      {{20 * kGiB - 1, 20 * kGiB, std::nullopt, std::nullopt}, "20.0 GB of 20.0 GB \u00b7 99%"},
      {{20 * kGiB, 20 * kGiB, std::nullopt, std::nullopt}, "20.0 GB of 20.0 GB \u00b7 100%"},
  };
  // Shares are rounded down: 6.5 of 20 is 32.5 and shows 32%, and one byte short of the total
  // shows 99%. Units step by 1024.
  for (const auto& c : cases) EXPECT_EQ(describe(c.figures), c.text);
}

TEST(Describe, TheTimeLeftIsInWholeMinutesRoundedUp) {
  struct Case {
    std::uint64_t seconds;
    const char* text;
  } cases[] = {
      {0, "less than a minute left"}, {59, "less than a minute left"}, {60, "about 1m left"},
      {61, "about 2m left"},          {3600, "about 1h left"},         {4801, "about 1h 21m left"},
  };
  // 4801 seconds is 80 minutes and 1 second, so it rounds up to 81 minutes.
  for (const auto& c : cases) EXPECT_EQ(time_left_text(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace kavor::fetch_progress
