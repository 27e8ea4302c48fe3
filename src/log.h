// The node's log line: "[" + Unix seconds + "] " + text, one whole line on standard output, and
// the escaping that keeps text from outside (a coordinator, a peer, a file) from breaking a line
// or taking over the terminal.
// Safe to call from any thread; lines never interleave.
#pragma once

#include <cstdint>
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

}  // namespace kavor
