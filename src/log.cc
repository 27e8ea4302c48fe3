/*
 * Writes time-stamped lines to standard output and limits how often similar lines appear.
 * `tracing_line` formats through `format_log_line`, which escapes control characters, so one call
 * yields one line whatever the text contains. The limiter is separate: it counts lines by kind and
 * passes those within the limit to the sink it was given.
 */
#include "log.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

#include "text/utf8.h"

namespace kavor {
namespace {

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
    const std::size_t length = utf8::decode(text, 0).length;
    // Length 0 means no valid UTF-8 starts here. Just one byte is escaped, 0xFF as \xff, and
    // decoding resumes at the next, so a damaged byte does not swallow the text behind it.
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
  // One lock for all callers, held across the whole loop below, so the rest of a partly written
  // line cannot mix with another thread's.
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
      // Any other error drops the rest of the line, as a failing log has nowhere to report to.
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

LogLimiter::LogLimiter(std::size_t lines, Clock::duration window, Sink sink)
    : lines_(lines), window_(window), sink_(std::move(sink)) {}

// With 3 lines per 60 s, the first three of a kind pass and later ones are only counted. The first
// call after the window ends reports that count and is then written itself. No timer runs, so the
// count waits for the next line of its kind.
void LogLimiter::line(std::string_view kind, std::string_view text, Clock::time_point now) {
  // Held while the sink runs, so a slow sink delays other callers.
  std::lock_guard lock(mutex_);
  auto it = kinds_.find(kind);
  // A kind's window opens with its first line, not at fixed times.
  if (it == kinds_.end()) it = kinds_.emplace(std::string(kind), Kind{now, 0, 0}).first;
  auto& k = it->second;
  if (now - k.opened >= window_) {
    if (k.left_out > 0) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(window_).count();
      sink_(std::string(kind) + ": " + std::to_string(k.left_out) + " more such line" + (k.left_out == 1 ? "" : "s") +
            " left out in " + std::to_string(seconds) + " s");
    }
    k = Kind{now, 0, 0};
  }
  if (k.written >= lines_) {
    ++k.left_out;
    return;
  }
  ++k.written;
  sink_(text);
}

}  // namespace kavor
