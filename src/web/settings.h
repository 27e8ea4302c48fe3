// The settings endpoints: each reads the request body with the field readers, validates, changes
// the config file (one load-change-save cycle under the config lock) and answers with a small
// JSON text, or an error message for the page. Nothing here changes the running node.
//
// `set_network` probes the coordinator (up to 5 s) and must run on the blocking pool; the others
// do only local file I/O.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "web/state.h"

namespace kavor::web {

// The answer text, or the error message sent as 400 {"error":…}.
using Answer = std::expected<std::string, std::string>;

// {"field":"vram"|"ram"|"disk"|"threads"|"schedule","value":…}
Answer apply(const Ui& ui, std::string_view body);
// {"class":…,"serve":"true"|"false"}
Answer set_class(const Ui& ui, std::string_view body);
// {"coordinator_url":…}; probes the address before saving.
Answer set_network(const Ui& ui, std::string_view body);
// {"join_token":…}; blank clears it.
Answer set_join_token(const Ui& ui, std::string_view body);
// {"lat":…,"lon":…,"label":…} or {"clear":"true"}
Answer set_location(const Ui& ui, std::string_view body);
// {"search_url":…,"search_enabled":"true"|"false"}, either or both.
Answer set_search(const Ui& ui, std::string_view body);

}  // namespace kavor::web
