// The setup commands' helpers that other parts of the node and the tests need: where the
// weight cache lives by default, and how `set` reads the values it is given.
// Pure functions of the environment and their arguments; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavor::setup {

// The "cache" directory beside the config file (so KAVOR_CONFIG moves it); "./kavor-cache"
// when the config path has no parent.
std::string default_cache_dir();

// `set`'s reading of a size: trailing "GB", then trailing "gb", then surrounding white space
// removed, the rest a decimal floating-point number ("12GB", "12 gb", "-1", "1e3"). A number
// beyond the range of a double reads as the nearest one would: 1e400 as infinity, 1e-400 as 0.
std::optional<double> parse_gigabytes(std::string_view text);

// `set`'s reading of a thread count: an optional "+", then decimal digits fitting in 32 bits.
std::optional<std::uint32_t> parse_threads(std::string_view text);

}  // namespace kavor::setup
