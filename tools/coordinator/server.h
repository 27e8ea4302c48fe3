// The coordinator's server: one port carrying the node WebSocket ("/internal/node") and the HTTP
// routes ("/healthz", "/v1/models", "/internal/catalogue", "/internal/capacity",
// "/v1/chat/completions"). Runs on the calling thread until SIGINT or SIGTERM, then drains:
// stops accepting, closes node sessions with 1001 and lets chats in flight finish (10 s at most).
#pragma once

#include <cstddef>
#include <string>

#include "error.h"
#include "tools/coordinator/network.h"

namespace kavor::coordinator {

struct ServerOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 8080;    // 0 picks a free one
  bool require_api_key = false;  // HTTP routes other than /healthz need a key issued to a node
  // Connections open at once, node sessions included. At the cap a new connection takes the
  // place of the HTTP connection that has waited longest for a request; with none waiting it is
  // refused. Kept well under the usual limit of 1,024 descriptors.
  std::size_t max_connections = 512;
  // Request bodies held at once, all connections together, each counted as declared (a chunked
  // one at the largest a body may be) from its head on; a request that would go over is answered
  // 503. Each body may also be at most 8 MiB.
  std::size_t body_budget = 64 * 1024 * 1024;
};

// Serves until stopped; an error only when the port cannot be opened. Prints
// "listening on http://HOST:PORT" once it accepts.
Result<void> serve(const ServerOptions& options, NetworkOptions network);

}  // namespace kavor::coordinator
