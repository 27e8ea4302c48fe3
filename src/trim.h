// Trimming of text read from files, the environment and the wire.
#pragma once

#include <string_view>

namespace kavor {

// `text` without leading and trailing ASCII whitespace (space, \t, \n, \v, \f, \r).
inline std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace kavor
