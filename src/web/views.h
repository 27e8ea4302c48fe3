// The four read-only views the control page polls. Each is built from scratch on every request
// and always answers with JSON: a view that cannot be built says why in its body.
//
// `status_json` reads only local state and may run on an I/O thread; the three network views
// make one coordinator request each (5 s limit) and must run on the blocking pool.
#pragma once

#include <string>

#include "web/state.h"

namespace kavor::web {

// This machine and this node: hardware, offer, suggestion, classes, engine, settings, live state.
std::string status_json(const Ui& ui);

// The coordinator's "/v1/models", wrapped as {"models":…}.
std::string models_json(const Ui& ui);
// The coordinator's "/internal/catalogue", unchanged.
std::string catalogue_json(const Ui& ui);
// The coordinator's "/internal/capacity", unchanged.
std::string map_json(const Ui& ui);

}  // namespace kavor::web
