// Reports what the packaged seed files beside this executable yield. Tokens are shown by
// length only, like everywhere else.
#include <iostream>

#include "join.h"
#include "text/utf8.h"

int main() {
  using namespace kavor;
  auto address = join::seed_coordinator();
  std::cout << "seed_coordinator " << address.value_or("none") << "\n";
  auto token = join::seed_join_token();
  std::cout << "seed_join_token " << (token ? std::to_string(utf8::char_count(token->expose())) : "none") << "\n";
  auto initial = join::initial_coordinator_url();
  std::cout << "initial " << (initial ? *initial : "error: " + initial.error().message()) << "\n";
  auto resolved = join::resolve(proto::Secret());
  std::cout << "resolve "
            << (!resolved   ? "error: " + resolved.error().message()
                : *resolved ? std::to_string(utf8::char_count((*resolved)->expose()))
                            : "none")
            << "\n";
}
