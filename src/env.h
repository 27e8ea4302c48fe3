// Small environment helpers used across the node.
#pragma once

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
