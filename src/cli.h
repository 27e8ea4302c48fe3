// The command line: the command table, the usage text and the default start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace kavor::cli {

// The usage text, byte for byte.
extern const std::string_view usage_text;

// Runs the command the arguments name (program name excluded) and returns the exit status,
// having printed any error as one "error: " line on standard error.
int main(const std::vector<std::string>& args);

// The default start's single-instance probe: true when a node already answers on
// 127.0.0.1:`port` with its status document.
bool node_already_running(std::uint16_t port);

}  // namespace kavor::cli
