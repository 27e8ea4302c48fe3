// The commands the command table runs. Each returns when its work is done; an error value
// becomes the "error: " line and exit status 1.
#pragma once

#include <string>
#include <vector>

#include "error.h"

namespace kavor {

// `init`: profile, propose, ask, write the config file.
Result<void> cmd_init();
// `set <key> <value>`: change one ceiling; `args` are the arguments after "set".
Result<void> cmd_set(const std::vector<std::string>& args);
// `status`: print what the config file commits.
Result<void> cmd_status();
// The default start's first-run setup: make sure a config file exists.
Result<void> ensure_config();
// `run`: join the network and serve until stopped; `args` may hold --no-ui / --no-browser.
Result<void> cmd_run(const std::vector<std::string>& args);

}  // namespace kavor
