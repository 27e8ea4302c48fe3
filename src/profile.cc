/*
 * Answers each question about the machine from its Linux source: the scheduler for processors,
 * text files under /proc for memory and mounts, statvfs for free space and the nvidia-smi program
 * for an accelerator. `detect` runs the probes one after another and puts a default where one has
 * no answer, so a failed probe costs only its own part of the profile. Running nvidia-smi is kept
 * apart from reading its text, so `parse_nvidia_smi` needs nothing but a string.
 */
#include "profile.h"

#include <sched.h>
#include <sys/statvfs.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

#include "process.h"
#include "text/decimal.h"
#include "text/utf8.h"
#include "trim.h"

namespace kavor::profile {

namespace {

constexpr std::string_view kNoAccelerator = "no accelerator detected";

// /proc/self/mounts writes space, tab, newline and backslash in paths as octal escapes.
std::string unescape_mount_path(std::string_view text) {
  // A mount on "/mnt/my disk" is listed as "/mnt/my\040disk": 040 is octal for 32, the space.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // All three digits must be there. The last one sits at i + 3, so a backslash nearer the end is
    // copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size()) {
      auto octal = text.substr(i + 1, 3);
      bool ok = true;
      int value = 0;
      for (char c : octal) {
        if (c < '0' || c > '7') ok = false;
        value = value * 8 + (c - '0');
      }
      if (ok) {
        out += static_cast<char>(value);
        // Moves to the last digit; the loop's own increment then steps past it.
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Runs `argv` found on PATH with stdin and stderr on /dev/null; its standard output when it
// exits with status 0.
std::optional<std::string> run_capturing(const std::vector<std::string>& argv) {
  process::SpawnOptions options;
  options.search_path = true;
  options.null_stdin = true;
  options.null_stderr = true;
  auto ran = process::capture(argv.front(), argv, options);
  // The exit code means nothing after a signal, so `signaled` is tested before it.
  if (!ran || ran->status.signaled || ran->status.code != 0) return std::nullopt;
  return std::move(ran->output);
}

}  // namespace

bool is_pseudo(const std::filesystem::path& mount_point) {
  // Matched on the text, not on path components, so "/devices" counts too.
  const std::string text = mount_point.string();
  return text.starts_with("/dev") || text.starts_with("/System/Volumes") || text.starts_with("/private/var/vm");
}

std::optional<Accelerator> parse_nvidia_smi(std::string_view output) {
  // Without a newline `find` gives npos and `substr` takes the whole text. Later lines, one for
  // each further device, are ignored.
  std::string_view line = output.substr(0, output.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto comma = line.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto mebibytes = text::parse_decimal<std::uint64_t>(trim_ascii(line.substr(comma + 1)), text::Plus::allowed);
  if (!mebibytes) return std::nullopt;
  // The largest count that can move up 20 bits without losing any: 2^44 - 1. Below it, 24576 MiB
  // becomes 25769803776 bytes.
  constexpr std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() >> 20;
  Accelerator found;
  found.name = std::string(trim_ascii(line.substr(0, comma)));
  // A count beyond 2^44 MiB cannot be real; saturate rather than wrap.
  found.memory_bytes = *mebibytes > limit ? std::numeric_limits<std::uint64_t>::max() : *mebibytes << 20;
  return found;
}

std::optional<Accelerator> query_nvidia() {
  auto output = run_capturing({"nvidia-smi", "--query-gpu=name,memory.total", "--format=csv,noheader,nounits"});
  if (!output || !utf8::is_valid(*output)) return std::nullopt;
  return parse_nvidia_smi(*output);
}

std::optional<Memory> read_memory() {
  std::ifstream in("/proc/meminfo");
  std::optional<std::uint64_t> total, available;
  std::string line;
  while (std::getline(in, line) && !(total && available)) {
    std::istringstream fields(line);
    std::string key;
    std::uint64_t kib = 0;
    // Reads the key and the number and leaves the unit unread. A line without a number in second
    // place is skipped.
    if (!(fields >> key >> kib)) continue;
    if (key == "MemTotal:")
      total = kib * 1024;
    else if (key == "MemAvailable:")
      available = kib * 1024;
  }
  // The total is required, but a missing "MemAvailable:" line only leaves that figure at 0.
  if (!total) return std::nullopt;
  return Memory{*total, available.value_or(0)};
}

std::uint64_t largest_free_space() {
  std::ifstream in("/proc/self/mounts");
  std::uint64_t best = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string device, mount_point;
    if (!(fields >> device >> mount_point)) continue;
    std::string path = unescape_mount_path(mount_point);
    if (is_pseudo(path)) continue;
    struct statvfs stats {};
    if (::statvfs(path.c_str(), &stats) != 0) continue;
    // `f_bavail` counts the blocks open to unprivileged users, in units of `f_frsize`. Both are
    // widened first, so the product is worked out in 64 bits.
    auto available = static_cast<std::uint64_t>(stats.f_bavail) * static_cast<std::uint64_t>(stats.f_frsize);
    // Takes the maximum, not a sum, so a file system mounted in two places is not counted twice.
    if (available > best) best = available;
  }
  return best;
}

std::uint32_t processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Asks for the affinity mask, so processors the process is barred from (by taskset, say) are not
  // counted.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<std::uint32_t>(count) : 1;
}

Profile detect() {
  Profile profile;
  auto& hardware = profile.hardware;
  hardware.os = proto::Os::Linux;
  hardware.arch = proto::Arch::X86_64;
  hardware.cpu_cores = processor_count();
  hardware.ram_bytes = read_memory().value_or(Memory{}).total;
  hardware.disk_free_bytes = largest_free_space();
  if (auto gpu = query_nvidia()) {
    profile.accelerator = gpu->name;
    profile.accelerator_memory = gpu->memory_bytes;
    profile.memory_kind = MemoryKind::Dedicated;
    hardware.gpus.push_back(
        proto::Gpu{.model = gpu->name, .vram_bytes = gpu->memory_bytes, .backend = proto::GpuBackend::Cuda});
  } else {
    profile.accelerator = std::string(kNoAccelerator);
  }
  return profile;
}

}  // namespace kavor::profile
