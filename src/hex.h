// Lower-case hexadecimal text of bytes: digests, keys and ids are named this way everywhere.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kavor {

inline std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

}  // namespace kavor
