#include "env.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "text/decimal.h"
#include "text/utf8.h"

extern char** environ;

namespace kavor {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!utf8::is_valid(text)) return std::nullopt;
  return text;
}

std::string env_or(const char* name, const std::string& fallback) {
  auto value = env_var(name);
  return value ? *value : fallback;
}

std::optional<std::uint16_t> parse_port(const std::string& digits) {
  return text::parse_decimal<std::uint16_t>(digits, text::Plus::allowed);
}

std::uint16_t ui_port() {
  auto text = env_var("KAVOR_UI_PORT");
  if (!text) return 18090;
  return parse_port(*text).value_or(18090);
}

DefaultSignals::DefaultSignals() {
  if (posix_spawnattr_init(&attr_) != 0) return;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  ready_ = posix_spawnattr_setsigmask(&attr_, &none) == 0 && posix_spawnattr_setsigdefault(&attr_, &defaults) == 0 &&
           posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  if (!ready_) posix_spawnattr_destroy(&attr_);
}

DefaultSignals::~DefaultSignals() {
  if (ready_) posix_spawnattr_destroy(&attr_);
}

void open_browser(const std::string& url) {
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  // xdg-open narrates its own failures (no browser on a headless machine); a failed open is not
  // the node's to report, so its output goes nowhere.
  posix_spawn_file_actions_t quiet;
  if (posix_spawn_file_actions_init(&quiet) != 0) return;
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  DefaultSignals signals;
  const int spawned = posix_spawnp(&pid, "xdg-open", &quiet, signals.get(), argv, environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return;
  // Reap it in the background so no zombie is left; never wait on the caller's thread.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace kavor
