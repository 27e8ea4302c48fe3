/*
 * Builds the requests this node sends to its coordinator. `coordinator_http` derives the base
 * address from the configured one, and `coordinator_request` attaches the access headers, or fails
 * when those cannot be obtained. `coordinator_get` builds on it, adding the API key when there is
 * one and a five-second timeout.
 */
#include "web/coordinator.h"

#include <chrono>

#include "access.h"
#include "join.h"

namespace kavor::web {

Result<std::string> coordinator_http(const Config& config) {
  auto checked = join::check_coordinator_url(config.coordinator_url);
  if (!checked) return fail(checked.error().message());
  boost::urls::url url = *checked;
  // The configured address may be a WebSocket one, while these requests are plain HTTP: `wss`
  // keeps its encryption as `https`, and any other scheme becomes `http`.
  url.set_scheme(url.scheme() == "wss" ? "https" : "http");
  // Trailing slashes go first, otherwise the suffix test would miss: `/relay/internal/node/`
  // becomes `/relay/internal/node` and then `/relay`. A path without the suffix keeps its
  // segments.
  std::string path(url.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  constexpr std::string_view suffix = "/internal/node";
  if (path.ends_with(suffix)) path.resize(path.size() - suffix.size());
  url.set_encoded_path(path);
  url.remove_query();
  url.remove_fragment();
  std::string text(url.buffer());
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

Result<http::Request> coordinator_request(const AccessFile& access, std::string method, std::string url) {
  auto headers = access::headers(access);
  if (!headers) return fail(headers.error().message());
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  // A token must never be carried to wherever a redirect points.
  request.follow_redirects = headers->empty();
  for (const auto& header : *headers) request.headers.emplace_back(header.name, header.value.expose());
  return request;
}

Result<http::Request> coordinator_get(const Config& config, const std::optional<std::string>& api_key,
                                      std::string url) {
  auto request = coordinator_request(config.access, "GET", std::move(url));
  if (!request) return request;
  if (api_key && !api_key->empty()) request->set_header("authorization", "Bearer " + *api_key);
  request->timeout = std::chrono::seconds(5);
  return request;
}

std::string redirect_text(long status) {
  return "the coordinator answered HTTP " + std::to_string(status) +
         ", a redirect. Behind Cloudflare Access that is what an unaccepted service token looks "
         "like — check the [access] values or KAVOR_ACCESS_CLIENT_ID and "
         "KAVOR_ACCESS_CLIENT_SECRET. The redirect was not followed on purpose: doing so would "
         "send this machine's credential to wherever it pointed.";
}

}  // namespace kavor::web
