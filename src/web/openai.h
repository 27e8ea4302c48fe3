// The node's OpenAI-compatible routes, for programs on this machine that use a stock client:
// GET /v1/models and POST /v1/chat/completions answer as the coordinator's /v1 does, with this
// node's credentials, and a chat goes through the same proxy and tool loop as the page's own
// (`chat` in web/chat.h). What the node itself refuses or fails at is written the way those
// clients read an error: {"error":{"message":…,"type":…}}. Like every route of the page server
// they listen on the loopback interface only and pass the same write guard.
//
// Pure text and one blocking lookup; `models` must run on the blocking pool.
#pragma once

#include <string>
#include <string_view>

#include "web/state.h"

namespace kavor::web::openai {

// True for "/v1" and every path under it: an answer there, even "not found", is an OpenAI error.
bool owns(std::string_view path);

// {"error":{"message":…,"type":…}}, the type named after `status` as OpenAI names it
// (400 "invalid_request_error", 403 "permission_error", 404 "not_found_error", 429
// "rate_limit_error", 5xx "api_error").
std::string error_body(int status, std::string_view message);

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// GET /v1/models: the coordinator's list unchanged, its own error answer unchanged, or why there
// is none as an OpenAI error. Blocks for up to the lookup's 5 s.
Reply models(const Ui& ui);

}  // namespace kavor::web::openai
