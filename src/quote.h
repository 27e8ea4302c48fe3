// Text shown to people inside messages.
#pragma once

#include <string>
#include <string_view>

namespace kavor {

// `text` as a double-quoted string literal: quotes, backslashes and control characters escaped
// ("\n", "\t", "\0", "\u{1b}"), so odd input stays visible in a message.
std::string quoted(std::string_view text);

}  // namespace kavor
