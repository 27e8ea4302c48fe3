#include "commands.h"

namespace kavor {

Result<void> cmd_init() { return fail("init is not yet available"); }
Result<void> cmd_set(const std::vector<std::string>&) { return fail("set is not yet available"); }
Result<void> cmd_status() { return fail("status is not yet available"); }
Result<void> ensure_config() { return {}; }

}  // namespace kavor
