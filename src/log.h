// The node's log line: "[" + Unix seconds + "] " + text, one whole line on standard output, and
// the escaping that keeps text from outside (a coordinator, a peer, a file) from breaking a line
// or taking over the terminal.
// Safe to call from any thread; lines never interleave.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kavor {

// Writes one log line to standard output and flushes it.
void tracing_line(std::string_view text);

// The line as `tracing_line` would write it at `unix_seconds`, without the newline; `text` is
// escaped as `escape_controls` does, so whatever it holds stays one line.
std::string format_log_line(std::int64_t unix_seconds, std::string_view text);

// `text` made safe to print within one line: control characters become visible escapes ("\n",
// "\r", "\t", "\x1b" for C0 and DEL, "\u{9b}" for C1) and bytes that are not UTF-8 become
// "\xNN". Every other character, accents and emoji included, is kept as it is.
std::string escape_controls(std::string_view text);

// Keeps the lines that peers can cause (a failed handshake, a malformed request) from flooding
// the log: of each kind, at most `lines` are written in a window of `window` that opens with the
// kind's first line. The first line of a kind after a window that left some out is preceded by
// "KIND: N more such lines left out in S s". Kinds are fixed texts of the program, never text
// from outside, so the table of kinds stays small. Safe to call from any thread.
class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(std::string_view)>;

  explicit LogLimiter(std::size_t lines = 10, Clock::duration window = std::chrono::seconds(10),
                      Sink sink = tracing_line);

  // Writes `text` unless `kind` has had its lines in the current window.
  void line(std::string_view kind, std::string_view text, Clock::time_point now = Clock::now());

 private:
  struct Kind {
    Clock::time_point opened;
    std::size_t written = 0;
    std::size_t left_out = 0;
  };
  const std::size_t lines_;
  const Clock::duration window_;
  const Sink sink_;
  std::mutex mutex_;
  std::map<std::string, Kind, std::less<>> kinds_;
};

}  // namespace kavor
