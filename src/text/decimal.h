// Unsigned decimal numbers in text: digits only (leading zeros allowed, so "031096" is 31096), no
// white space, no sign except one leading "+" where the caller allows it, and nothing that does
// not fit the type. Pure; safe from any thread.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>

namespace kavor::text {

enum class Plus { refused, allowed };

// The number `text` spells, or nothing when it is not wholly such a number.
template <std::unsigned_integral T>
std::optional<T> parse_decimal(std::string_view text, Plus plus = Plus::refused) {
  if (plus == Plus::allowed && text.starts_with('+')) text.remove_prefix(1);
  T value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

}  // namespace kavor::text
