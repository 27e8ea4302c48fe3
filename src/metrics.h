// The live load sampler behind the control page's status view: processor use between
// readings, memory in use, the weight cache's size and the node's uptime.
//
// One `Sampler` per node, shared by the page's request handlers: `sample` may be called from
// several threads at once; readings are serialised by an internal lock, and each processor
// figure covers the time since the previous reading by anyone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

namespace kavor::metrics {

struct Sample {
  std::optional<std::uint64_t> memory_used;   // bytes: total minus available
  std::optional<std::uint64_t> memory_total;  // bytes
  std::optional<std::uint64_t> cache_size;    // bytes of the regular files directly in the cache,
                                              // and of all in llama.cpp's cache inside it
  std::optional<float> processor_use;         // percent of all processors since the last reading
  std::uint64_t uptime = 0;                   // whole seconds since the sampler was made
};

class Sampler {
 public:
  // Takes a first reading of processor use and memory, and notes the current instant.
  Sampler();

  // One reading; the cache size is absent when `cache_dir` cannot be listed.
  Sample sample(const std::filesystem::path& cache_dir);

 private:
  // Cumulative processor time from /proc/stat, in clock ticks.
  struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
  };
  static std::optional<CpuTimes> read_cpu_times();

  std::mutex mutex_;
  std::optional<CpuTimes> previous_;  // guarded by mutex_
  float last_use_ = 0;                // guarded by mutex_; repeated when no tick has passed
  const std::chrono::steady_clock::time_point started_;
};

// The sum of the sizes of the regular files directly inside `dir` (links and directories are
// not followed, unreadable entries skipped, the sum saturating); absent when `dir` cannot be listed.
std::optional<std::uint64_t> directory_size(const std::filesystem::path& dir);

// The sum of the sizes of the regular files anywhere below `dir`, as `directory_size` counts
// them; 0 when `dir` cannot be listed.
std::uint64_t tree_size(const std::filesystem::path& dir);

}  // namespace kavor::metrics
