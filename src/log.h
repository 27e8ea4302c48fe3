// The node's log line: "[" + Unix seconds + "] " + text, one whole line on standard output.
// Safe to call from any thread; lines never interleave.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavor {

// Writes one log line to standard output and flushes it.
void tracing_line(std::string_view text);

// The line as `tracing_line` would write it at `unix_seconds`, without the newline.
std::string format_log_line(std::int64_t unix_seconds, std::string_view text);

}  // namespace kavor
