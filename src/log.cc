#include "log.h"

#include <unistd.h>

#include <chrono>
#include <mutex>

namespace kavor {

std::string format_log_line(std::int64_t unix_seconds, std::string_view text) {
  std::string line = "[";
  line += std::to_string(unix_seconds < 0 ? 0 : unix_seconds);
  line += "] ";
  line += text;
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
