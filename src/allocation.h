// The allocation advisor: proposes what this machine should contribute, with one short
// reason for every value; decides which capability classes an amount of accelerator memory
// can serve whole; warns when an operator's own value is risky (it never refuses one).
// Pure computation over a `Profile` and plain numbers: no I/O, no state, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "profile.h"
#include "proto/messages.h"
#include "units.h"

namespace kavor::allocation {

// One rung of the tier ladder: a capability class and the accelerator memory that serves it whole.
struct Tier {
  proto::CapabilityClass cls;
  std::uint64_t minimum;         // bytes
  std::string_view description;  // why it takes that much
};

// The tier ladder, smallest class first.
std::span<const Tier> ladder();

// The accelerator memory that makes a useful stage.
inline constexpr std::uint64_t kStageMinimum = 2 * units::kGiB;

// One line of explanation; the control page shows it as {field, value, of, why}.
struct Reasoned {
  std::string field;  // "vram", "ram", "threads", "disk", "upload" or "schedule"
  std::string value;  // the proposed value as the operator reads it
  std::string of;     // what it is a share of ("of 24.0 GB", "of 16"), or empty
  std::string why;
};

// A class that cannot be served whole, with the reason ("needs 16.0 GB — ...").
using Rejected = std::pair<proto::CapabilityClass, std::string>;

struct Qualification {
  std::vector<proto::CapabilityClass> qualified;  // tier ladder order
  std::vector<Rejected> rejected;                 // tier ladder order
  bool stage_capable = false;                     // at least kStageMinimum
};

struct Suggestion {
  proto::Allocation allocation;
  std::vector<Reasoned> reasons;  // vram, ram, threads, disk, upload, schedule
  std::vector<proto::CapabilityClass> qualified;
  std::vector<Rejected> rejected;
  bool stage_capable = false;
};

// A byte count for people: "0" for zero, else GiB with one decimal and " GB" ("1.5 GB").
std::string gb(std::uint64_t bytes);

// The tier ladder against `bytes` of accelerator memory: (qualified, rejected).
std::pair<std::vector<proto::CapabilityClass>, std::vector<Rejected>> qualify(std::uint64_t bytes);

// `qualify` plus whether `bytes` makes a useful stage.
Qualification qualification(std::uint64_t bytes);

// The proposed allocation for this machine, with its reasons and what it qualifies for.
Suggestion suggest(const profile::Profile& profile);

// A warning when `value` (bytes, or a count for "threads") is risky for `field` on this
// machine; none for fields it has no opinion on (including "ram").
std::optional<std::string> warn_for(const profile::Profile& profile, std::string_view field, std::uint64_t value);

}  // namespace kavor::allocation
