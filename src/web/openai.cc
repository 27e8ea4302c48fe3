/*
 * Answers the model list by asking the coordinator and turns what goes wrong into OpenAI-style
 * errors. models works in stages, from configuration and address to request and answer, and the
 * first stage that fails decides the reply. Problems with the local configuration or address give
 * 400, while later ones give 502.
 */
#include "web/openai.h"

#include <nlohmann/json.hpp>

#include "config.h"
#include "text/utf8.h"
#include "web/coordinator.h"
#include "web/http.h"
#include "web/text.h"

namespace kavor::web::openai {

namespace {

std::string_view error_type(int status) {
  switch (status) {
    case 400:
    case 413:
    case 415:
      return "invalid_request_error";
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 429:
      return "rate_limit_error";
    default:
      // A status not listed falls by range: 503 gives "api_error", 409 gives
      // "invalid_request_error".
      return status >= 500 ? "api_error" : "invalid_request_error";
  }
}

Reply failure(int status, std::string_view message) {
  return Reply{status, "application/json", error_body(status, message)};
}

// An error answer an OpenAI client can read already: a JSON object with an "error" object.
bool reads_as_error(const std::string& body) {
  // With exceptions off, text that is not JSON gives a discarded value, which is not an object and
  // so returns false below.
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object()) return false;
  auto error = parsed.find("error");
  return error != parsed.end() && error->is_object();
}

}  // namespace

// The slash keeps "/v1beta" out while "/v1/" is in.
bool owns(std::string_view path) { return path == "/v1" || path.starts_with("/v1/"); }

std::string error_body(int status, std::string_view message) {
  return "{\"error\":{\"message\":" + quote(message) + ",\"type\":" + quote(error_type(status)) + "}}";
}

Reply models(const Ui& ui) {
  auto config = config::load(ui.config_path);
  if (!config) return failure(400, "no configuration yet");
  auto base = coordinator_http(*config);
  if (!base) return failure(400, base.error().message());
  std::optional<std::string> key;
  // A missing key is no error here; the request is then built without one.
  if (auto secret = status::read(ui.status).api_key) key = secret->expose();
  auto request = coordinator_get(*config, key, *base + "/v1/models");
  if (!request) return failure(502, request.error().message());
  auto answer = http::send(*request);
  if (!answer) return failure(502, "cannot reach the coordinator: " + answer.error().message());
  const long status = answer->head.status;
  // Requests with a service token follow no redirects, so a 3xx can arrive here as the final
  // answer.
  if (status >= 300 && status <= 399) return failure(502, redirect_text(status));
  if (answer->read_error) return failure(502, "cannot read the coordinator's answer: " + *answer->read_error);
  std::string body = utf8::lossy(answer->body);
  // A 200 passes without a look at its body. A 401 holding an "error" object passes too, but a 404
  // with an HTML page, or a 204, becomes a 502.
  if (status != 200 && !(status >= 400 && status <= 599 && reads_as_error(body)))
    return failure(502, "the coordinator answered HTTP " + std::to_string(status));
  return Reply{static_cast<int>(status), answer->head.header("content-type").value_or("application/json"),
               std::move(body)};
}

}  // namespace kavor::web::openai
