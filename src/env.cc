#include "env.h"

#include <cstdlib>

#include "process.h"
#include "text/decimal.h"
#include "text/utf8.h"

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

void open_browser(const std::string& url) {
  // xdg-open narrates its own failures (no browser on a headless machine); a failed open is not
  // the node's to report, so its output goes nowhere. It may outlive the thread that starts it.
  process::SpawnOptions options;
  options.search_path = true;
  options.null_stdout = true;
  options.null_stderr = true;
  options.die_with_spawner = false;
  if (auto opener = process::Child::spawn("xdg-open", {"xdg-open", url}, options)) opener->detach();
}

}  // namespace kavor
