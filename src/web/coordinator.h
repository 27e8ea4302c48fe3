// The control page's HTTP requests to the coordinator: its HTTP base address, derived from the
// configured WebSocket address, and requests that carry this node's credentials (the access
// service token, and the API key the coordinator issued as a bearer credential).
//
// Pure request building; nothing here sends anything. Safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "config.h"
#include "error.h"
#include "web/http.h"

namespace kavor::web {

// "wss://h/p/internal/node" -> "https://h/p" ("ws" -> "http"); query and fragment dropped, no
// trailing "/". A refused address gives the coordinator-address error text.
Result<std::string> coordinator_http(const Config& config);

// A request of `method` to `url` through the access request builder: with a service token it
// carries the two headers and follows no redirects; without one it has the client's defaults.
// A half or unsendable token is an error with the access message.
Result<http::Request> coordinator_request(const AccessFile& access, std::string method, std::string url);

// A GET of `url` for the network views: `coordinator_request`, the bearer key when present and
// not empty, and a 5-second limit.
Result<http::Request> coordinator_get(const Config& config, const std::optional<std::string>& api_key, std::string url);

// The error text of a 3xx that came back from the coordinator.
std::string redirect_text(long status);

}  // namespace kavor::web
