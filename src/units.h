// Byte counts and the binary gigabytes (GiB) people give them in. Pure; safe from any thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace kavor::units {

inline constexpr std::uint64_t kGiB = 1073741824;

// `value` as an unsigned 64-bit count, saturating rather than wrapping: NaN and anything not above
// 0 give 0, 2^64 and above the largest count. A typo such as 1e30 offers everything, -4 nothing.
inline std::uint64_t saturating_u64(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// `gib` GiB in bytes, saturating as `saturating_u64` does.
inline std::uint64_t gib_to_bytes(double gib) { return saturating_u64(gib * static_cast<double>(kGiB)); }

// `bytes` in GiB.
constexpr double to_gib(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kGiB); }

}  // namespace kavor::units
