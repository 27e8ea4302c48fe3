/*
 * Measures load from the counters in /proc/stat, a memory reading and two walks over the cache
 * directory. Processor use is a difference between readings, so the constructor takes the first
 * and `sample` compares with the last good one. The walks run before the lock is taken, so a slow
 * disk does not hold up other callers at the lock.
 */
#include "metrics.h"

#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>

#include "engine/engine.h"
#include "profile.h"

namespace kavor::metrics {

Sampler::Sampler() : started_(std::chrono::steady_clock::now()) {
  std::lock_guard lock(mutex_);
  previous_ = read_cpu_times();
}

std::optional<Sampler::CpuTimes> Sampler::read_cpu_times() {
  std::ifstream in("/proc/stat");
  std::string line;
  // The space after "cpu" picks the line that sums all processors, not "cpu0" and its like.
  if (!std::getline(in, line) || !line.starts_with("cpu ")) return std::nullopt;
  std::istringstream fields(line.substr(4));
  // user nice system idle iowait irq softirq steal; guest time is already inside user.
  std::uint64_t value[8] = {};
  for (auto& v : value)
    if (!(fields >> v)) return std::nullopt;
  CpuTimes times;
  for (auto v : value) times.total += v;
  // Idle and iowait are not busy time: "100 0 50 800 50 0 0 0" gives total 1000 and busy 150.
  times.busy = times.total - value[3] - value[4];
  return times;
}

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The bytes of the regular files `it` walks to its end or its first error; links are not followed.
template <typename Iterator>
std::uint64_t regular_file_bytes(Iterator it, std::error_code& ec) {
  std::uint64_t sum = 0;
  for (; !ec && it != Iterator(); it.increment(ec)) {
    // Each entry has its own error, so a file that vanishes during the walk is skipped without
    // ending the loop.
    std::error_code entry_ec;
    auto status = it->symlink_status(entry_ec);
    if (entry_ec || !std::filesystem::is_regular_file(status)) continue;
    auto size = it->file_size(entry_ec);
    if (entry_ec) continue;
    sum = saturating_add(sum, size);
  }
  return sum;
}

}  // namespace

Sample Sampler::sample(const std::filesystem::path& cache_dir) {
  Sample out;
  out.uptime = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count());
  out.cache_size = directory_size(cache_dir);
  // What llama.cpp caches there (the RPC server's tensors) takes the node's disk as weights do.
  if (out.cache_size) *out.cache_size = saturating_add(*out.cache_size, tree_size(engine::engine_cache_dir(cache_dir)));

  std::lock_guard lock(mutex_);
  auto now = read_cpu_times();
  // A strictly larger total rules out division by zero and unsigned wrap. From 150 busy of 1000 to
  // 200 of 1200 is 50 / 200, so 25 percent.
  if (now && previous_ && now->total > previous_->total) {
    auto total = static_cast<double>(now->total - previous_->total);
    auto busy = static_cast<double>(now->busy >= previous_->busy ? now->busy - previous_->busy : 0);
    last_use_ = static_cast<float>(busy / total * 100.0);
  }
  // A failed reading keeps the old baseline, and the next good one covers the longer span.
  if (now) {
    previous_ = now;
    out.processor_use = last_use_;
  }
  if (auto memory = profile::read_memory()) {
    out.memory_total = memory->total;
    out.memory_used = memory->total >= memory->available ? memory->total - memory->available : 0;
  }
  return out;
}

std::optional<std::uint64_t> directory_size(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // Only a failure to open makes the size absent; an error later in the walk leaves a partial sum.
  if (ec) return std::nullopt;
  return regular_file_bytes(std::move(it), ec);
}

std::uint64_t tree_size(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied, ec);
  return regular_file_bytes(std::move(it), ec);
}

}  // namespace kavor::metrics
