// Small environment helpers used across the node.
#pragma once

#include <spawn.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kavor {

// The variable's value when set (an empty value counts as set) and valid UTF-8, else nullopt.
std::optional<std::string> env_var(const char* name);

// The variable's value when set, else `fallback`.
std::string env_or(const char* name, const std::string& fallback);

// KAVOR_UI_PORT as a decimal port ("+" allowed, "0" accepted); unset or unparsable gives 18090.
std::uint16_t ui_port();

// The port text rule of `ui_port`, for any text.
std::optional<std::uint16_t> parse_port(const std::string& text);

// Starts `xdg-open url` without waiting; any failure is ignored.
void open_browser(const std::string& url);

}  // namespace kavor

namespace kavor {

// posix_spawn attributes that start a child with nothing blocked and SIGINT, SIGTERM and SIGPIPE
// at their default actions, whatever the node's own threads block or ignore.
class DefaultSignals {
 public:
  DefaultSignals();
  ~DefaultSignals();
  DefaultSignals(const DefaultSignals&) = delete;
  DefaultSignals& operator=(const DefaultSignals&) = delete;

  // Null when the attributes could not be made; the child then inherits the node's.
  const posix_spawnattr_t* get() const { return ready_ ? &attr_ : nullptr; }

 private:
  posix_spawnattr_t attr_;
  bool ready_ = false;
};

}  // namespace kavor
