#include "log.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>

namespace kavor {
namespace {

// The length of the well-formed UTF-8 sequence that starts `text`, or 0 when it is not one.
std::size_t utf8_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length;
  std::uint32_t code;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
  if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF))
    return 0;
  return length;
}

// Two lower-case hexadecimal digits.
std::string hex_byte(unsigned char value) {
  static constexpr char digits[] = "0123456789abcdef";
  return {digits[value >> 4], digits[value & 15]};
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    const std::size_t length = utf8_length(text);
    if (length == 0) {
      out += "\\x" + hex_byte(c);
      text.remove_prefix(1);
      continue;
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x" + hex_byte(c);
    } else if (c == 0xC2 && static_cast<unsigned char>(text[1]) <= 0x9F) {
      // U+0080..U+009F, the C1 controls, whose UTF-8 is 0xC2 and the code point's own byte: a
      // terminal may take U+009B alone as the start of a command, as it takes ESC "[".
      out += "\\u{" + hex_byte(static_cast<unsigned char>(text[1])) + "}";
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

std::string format_log_line(std::int64_t unix_seconds, std::string_view text) {
  std::string line = "[";
  line += std::to_string(unix_seconds < 0 ? 0 : unix_seconds);
  line += "] ";
  line += escape_controls(text);
  return line;
}

void tracing_line(std::string_view text) {
  static std::mutex write_lock;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string line = format_log_line(std::chrono::duration_cast<std::chrono::seconds>(now).count(), text);
  line += '\n';
  std::lock_guard guard(write_lock);
  // Straight to the descriptor: stdio buffering would delay lines a watching test waits for.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace kavor
