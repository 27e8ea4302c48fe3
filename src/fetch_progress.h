// How far a weight download has come, as a person reads it: the bytes in place, their share of the
// whole file, the speed over the last ten seconds and, when the file's size is known, about how
// long is left. An `Estimator` is fed the fetch's byte counters now and then (each heartbeat does)
// and keeps a short ring of samples; the time of each sample is passed in, so nothing here reads a
// clock.
//
// An `Estimator` belongs to one download and needs external synchronization. The free functions
// are pure and safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kavor::fetch_progress {

// What a download's progress shows.
struct Figures {
  std::uint64_t done = 0;                     // bytes of the file in place so far
  std::optional<std::uint64_t> total;         // the whole file, when its source said
  std::optional<double> bytes_per_second;     // none until two samples lie apart in time
  std::optional<std::uint64_t> seconds_left;  // only with a total not yet reached and a speed above 0
  friend bool operator==(const Figures&, const Figures&) = default;
};

class Estimator {
 public:
  using Clock = std::chrono::steady_clock;
  // The speed is taken over about this long.
  static constexpr std::chrono::seconds kWindow{10};
  // Samples kept; one closer than kWindow / kSamples to the last kept one is used but not kept.
  static constexpr std::size_t kSamples = 32;

  // The figures at `now`: `done` and `total` (0 for unknown) as the fetch reports them, `arrived`
  // the bytes that came in over the network during the whole fetch. `done` may fall back when a
  // download starts again, and jumps ahead when one continues a file, so the speed is read from
  // `arrived` alone, which only grows; a counter that falls anyway starts the ring afresh.
  Figures sample(Clock::time_point now, std::uint64_t done, std::uint64_t total, std::uint64_t arrived);

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t arrived = 0;
  };
  const Sample& at(std::size_t i) const { return ring_[(first_ + i) % kSamples]; }
  void drop_first();

  std::array<Sample, kSamples> ring_{};
  std::size_t first_ = 0;  // the oldest kept sample
  std::size_t count_ = 0;  // samples kept
};

// "6.4 GB of 20.0 GB · 32% · 45.2 MB/s · about 5m left"; without a total "6.4 GB · 45.2 MB/s";
// "waiting for data" in place of a speed of 0. Sizes in binary units, written GB and MB as the
// rest of the node writes them.
std::string describe(const Figures& figures);

// "512 MB" below 1 GiB, "6.4 GB" from there.
std::string size_text(std::uint64_t bytes);
// "45.2 MB/s" from 1 MiB/s, "730 kB/s" below.
std::string speed_text(double bytes_per_second);
// "less than a minute left", "about 5m left", "about 1h 20m left" (minutes rounded up).
std::string time_left_text(std::uint64_t seconds);

}  // namespace kavor::fetch_progress
