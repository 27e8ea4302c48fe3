/*
 * Turns successive byte counts into a speed, a remaining time and one line of text. `sample`
 * measures against the oldest sample in the ring first and only then decides whether to keep the
 * new one, so a call that is not kept still gets an up-to-date speed. The text functions need no
 * estimator, only finished numbers.
 */
#include "fetch_progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "units.h"

namespace kavor::fetch_progress {

namespace {

constexpr double kMiB = 1048576.0;

std::string printed(const char* format, double value) {
  char text[48];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

// Needs at least one kept sample, or the unsigned count would wrap; callers check this first. The
// slot is not cleared, only the start index moves.
void Estimator::drop_first() {
  first_ = (first_ + 1) % kSamples;
  --count_;
}

Figures Estimator::sample(Clock::time_point now, std::uint64_t done, std::uint64_t total, std::uint64_t arrived) {
  Figures figures;
  figures.done = done;
  if (total != 0) figures.total = total;

  // A counter or time that runs backwards would make the unsigned difference below wrap or the
  // elapsed time negative, so measuring starts over.
  if (count_ != 0 && (arrived < at(count_ - 1).arrived || now < at(count_ - 1).at)) count_ = 0;
  // The oldest sample that still counts is the last one taken at or before the window opened, so
  // that samples a few seconds apart still measure a whole window.
  while (count_ >= 2 && at(1).at <= now - kWindow) drop_first();
  // Strictly later, so two calls at the same instant never divide by zero.
  if (count_ != 0 && now > at(0).at) {
    const double seconds = std::chrono::duration<double>(now - at(0).at).count();
    figures.bytes_per_second = static_cast<double>(arrived - at(0).arrived) / seconds;
  }
  // 10 s / 32 is 312.5 ms: with a call every 100 ms, about every fourth is kept.
  constexpr auto kSpacing = std::chrono::duration_cast<Clock::duration>(kWindow) / kSamples;
  if (count_ == 0 || now - at(count_ - 1).at >= kSpacing) {
    if (count_ == kSamples) drop_first();
    // The slot after the newest: with `first_` 30 and 5 samples kept, (30 + 5) % 32 is slot 3.
    ring_[(first_ + count_) % kSamples] = Sample{now, arrived};
    ++count_;
  }

  if (figures.total && done < *figures.total && figures.bytes_per_second && *figures.bytes_per_second > 0) {
    // 1000 bytes left at 300 bytes per second is 3.33, rounded up to 4 seconds.
    const double left = static_cast<double>(*figures.total - done) / *figures.bytes_per_second;
    figures.seconds_left = units::saturating_u64(std::ceil(left));
  }
  return figures;
}

std::string size_text(std::uint64_t bytes) {
  if (bytes >= units::kGiB) return printed("%.1f GB", units::to_gib(bytes));
  return printed("%.0f MB", static_cast<double>(bytes) / kMiB);
}

std::string speed_text(double bytes_per_second) {
  if (bytes_per_second >= kMiB) return printed("%.1f MB/s", bytes_per_second / kMiB);
  return printed("%.0f kB/s", bytes_per_second / 1024.0);
}

std::string time_left_text(std::uint64_t seconds) {
  if (seconds < 60) return "less than a minute left";
  // 61 seconds become 2 minutes, and 3541 become 60, which the lines below print as "about 1h
  // left".
  const std::uint64_t minutes = seconds / 60 + (seconds % 60 != 0);
  if (minutes < 60) return "about " + std::to_string(minutes) + "m left";
  std::string text = "about " + std::to_string(minutes / 60) + "h";
  if (minutes % 60 != 0) text += " " + std::to_string(minutes % 60) + "m";
  return text + " left";
}

std::string describe(const Figures& figures) {
  const std::string dot = " \u00b7 ";
  std::string text = size_text(figures.done);
  if (figures.total) {
    // Rounded down: 100% only once the last byte is in.
    const std::uint64_t done = std::min(figures.done, *figures.total);
    // 999 of 1000 bytes is 99.9 and prints as 99%. `sample` leaves the total empty when it is 0,
    // so its figures never divide by zero here.
    const auto percent = static_cast<unsigned>(static_cast<double>(done) * 100.0 / static_cast<double>(*figures.total));
    text += " of " + size_text(*figures.total) + dot + std::to_string(percent) + "%";
  }
  if (figures.bytes_per_second) {
    text += dot + (*figures.bytes_per_second > 0 ? speed_text(*figures.bytes_per_second) : "waiting for data");
  }
  if (figures.seconds_left) text += dot + time_left_text(*figures.seconds_left);
  return text;
}

}  // namespace kavor::fetch_progress
