// What this machine has: processors, memory, free disk space and the first NVIDIA
// accelerator that answers. `detect` takes one snapshot; it never fails, and every part it
// cannot learn falls back to a stated default. The functions keep no state and may be called
// from any thread; `detect` blocks while `nvidia-smi` runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "proto/messages.h"

namespace kavor::profile {

// How the accelerator's memory relates to main memory.
enum class MemoryKind { Dedicated, Unified, NoAccelerator };

struct Profile {
  proto::HardwareProfile hardware;       // what is sent to the coordinator
  std::string accelerator;               // its name, or "no accelerator detected"
  std::uint64_t accelerator_memory = 0;  // bytes of its own memory; 0 when there is none
  MemoryKind memory_kind = MemoryKind::NoAccelerator;
};

// One snapshot of this machine; only `Dedicated` or `NoAccelerator` on Linux.
Profile detect();

// True for mount points whose text begins with "/dev", "/System/Volumes" or "/private/var/vm".
bool is_pseudo(const std::filesystem::path& mount_point);

// An accelerator as `nvidia-smi --query-gpu=name,memory.total --format=csv,noheader,nounits`
// reports it.
struct Accelerator {
  std::string name;
  std::uint64_t memory_bytes = 0;
};

// The first device of that output, or none when the first line does not read as
// "name, mebibytes".
std::optional<Accelerator> parse_nvidia_smi(std::string_view output);

// Runs `nvidia-smi` (found on PATH, no shell) and parses its output; none when it cannot be
// started, fails, or says something unreadable.
std::optional<Accelerator> query_nvidia();

struct Memory {
  std::uint64_t total = 0;      // bytes
  std::uint64_t available = 0;  // bytes
};

// Total and available main memory from /proc/meminfo.
std::optional<Memory> read_memory();

// The largest available space among the mounted file systems that are not pseudo; 0 when none.
std::uint64_t largest_free_space();

// Processors this process may run on; 1 when that cannot be learned.
std::uint32_t processor_count();

}  // namespace kavor::profile
