#include "commands.h"

namespace kavor {

Result<void> cmd_run(const std::vector<std::string>&) { return fail("run is not yet available"); }

}  // namespace kavor
