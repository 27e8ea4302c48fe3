// Reading UTF-8: one sequence at a time, whole texts checked or repaired, characters counted.
// "Well-formed" is RFC 3629's: no overlong forms, no surrogates, nothing past U+10FFFF.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavor::utf8 {

// One decoded sequence: its code point and its length in bytes, or length 0 when the bytes at
// that offset do not start a well-formed sequence.
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 0;
};

// The sequence that starts at byte `at` of `text` (`at` < text.size()).
Decoded decode(std::string_view text, std::size_t at);

// True when `text` is well-formed UTF-8.
bool is_valid(std::string_view text);

// `bytes` with every ill-formed part replaced by U+FFFD: one replacement for each maximal prefix
// of a well-formed sequence, and one for each other stray byte, as the usual lossy decoders do.
std::string lossy(std::string_view bytes);

// The number of characters (code points) in well-formed `text`: the bytes that are not
// continuation bytes.
std::size_t char_count(std::string_view text);

}  // namespace kavor::utf8
