#include "access.h"

#include <string.h>

#include <cstdlib>
#include <utility>

#include "env.h"
#include "trim.h"

namespace kavor::access {
namespace {

constexpr const char* kIdEnv = "KAVOR_ACCESS_CLIENT_ID";
constexpr const char* kSecretEnv = "KAVOR_ACCESS_CLIENT_SECRET";

// Header values may hold any byte but the control characters (tab excepted) and DEL.
bool sendable(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

std::expected<std::optional<ServiceToken>, TokenError> checked(const AccessFile& file) {
  auto token = resolve(file);
  if (!token || !*token) return token;
  if (!sendable((*token)->client_id))
    return std::unexpected(TokenError{TokenError::Kind::Unsendable, {}, {}, {}, "client id"});
  if (!sendable((*token)->client_secret.expose()))
    return std::unexpected(TokenError{TokenError::Kind::Unsendable, {}, {}, {}, "client secret"});
  return token;
}

// The list holds the secret header line; wipe it before handing the memory back.
void free_headers(curl_slist* list) {
  for (curl_slist* item = list; item; item = item->next)
    if (item->data) explicit_bzero(item->data, strlen(item->data));
  curl_slist_free_all(list);
}

}  // namespace

std::string TokenError::message() const {
  switch (kind) {
    case Kind::Halved:
      return "a Cloudflare Access service token needs both halves, and only the " + present +
             " is set. Set " + missing +
             " as well \u2014 in the [access] table of kavor.toml, or as the environment "
             "variable " +
             missing_env +
             " \u2014 or clear both to dial without a token, then restart the node. Sending one "
             "half is the same as sending none: Access answers 403 and this node never joins.";
    case Kind::Unsendable:
      return "the Cloudflare Access " + field +
             " contains a character that cannot be sent in an HTTP header \u2014 most often a "
             "newline or a quote picked up by pasting. Re-copy it from the Cloudflare "
             "dashboard. Its value is deliberately not shown here.";
  }
  return {};
}

std::optional<std::string> env(const char* name) {
  auto value = env_var(name);
  if (!value) return std::nullopt;
  std::string trimmed(trim_ascii(*value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::expected<std::optional<ServiceToken>, TokenError> resolve(const AccessFile& file) {
  auto env_id = env(kIdEnv);
  auto env_secret = env(kSecretEnv);
  std::string id;
  proto::Secret secret;
  std::string id_name, secret_name;
  if (env_id || env_secret) {
    id = env_id.value_or("");
    secret = proto::Secret(env_secret.value_or(""));
    id_name = kIdEnv;
    secret_name = kSecretEnv;
  } else {
    id = std::string(trim_ascii(file.client_id));
    secret = file.client_secret;
    id_name = "access.client_id";
    secret_name = "access.client_secret";
  }
  if (id.empty() && secret.empty()) return std::nullopt;
  if (secret.empty())
    return std::unexpected(TokenError{TokenError::Kind::Halved, id_name, secret_name, kSecretEnv, {}});
  if (id.empty())
    return std::unexpected(TokenError{TokenError::Kind::Halved, secret_name, id_name, kIdEnv, {}});
  return ServiceToken{std::move(id), std::move(secret)};
}

std::expected<void, TokenError> check(const AccessFile& file) {
  auto token = checked(file);
  if (!token) return std::unexpected(token.error());
  return {};
}

std::expected<std::vector<Header>, TokenError> headers(const AccessFile& file) {
  auto token = checked(file);
  if (!token) return std::unexpected(token.error());
  std::vector<Header> out;
  if (*token) {
    out.push_back({std::string(kIdHeader), proto::Secret((*token)->client_id)});
    out.push_back({std::string(kSecretHeader), (*token)->client_secret});
  }
  return out;
}

CurlRequest::CurlRequest(CurlRequest&& other) noexcept
    : easy_(std::exchange(other.easy_, nullptr)),
      headers_(std::exchange(other.headers_, nullptr)),
      method_(std::move(other.method_)),
      url_(std::move(other.url_)),
      follow_redirects_(other.follow_redirects_),
      has_token_(other.has_token_) {}

CurlRequest& CurlRequest::operator=(CurlRequest&& other) noexcept {
  std::swap(easy_, other.easy_);
  std::swap(headers_, other.headers_);
  std::swap(method_, other.method_);
  std::swap(url_, other.url_);
  std::swap(follow_redirects_, other.follow_redirects_);
  std::swap(has_token_, other.has_token_);
  return *this;
}

CurlRequest::~CurlRequest() {
  if (easy_) curl_easy_cleanup(easy_);
  free_headers(headers_);
}

void CurlRequest::add_header(std::string_view name, std::string_view value) {
  std::string line = std::string(name) + ": " + std::string(value);
  curl_slist* grown = curl_slist_append(headers_, line.c_str());
  explicit_bzero(line.data(), line.size());
  if (grown) headers_ = grown;
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
}

Result<CurlRequest> build(const AccessFile& file, std::string_view method, std::string_view url) {
  auto list = headers(file);
  if (!list) return fail(list.error().message());

  CurlRequest request;
  request.easy_ = curl_easy_init();
  if (!request.easy_) return fail("cannot start an HTTP request");
  request.method_ = std::string(method);
  request.url_ = std::string(url);
  request.has_token_ = !list->empty();
  request.follow_redirects_ = !request.has_token_;

  CURL* h = request.easy_;
  curl_easy_setopt(h, CURLOPT_URL, request.url_.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (request.method_ == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method_ == "POST") {
    // An empty body until the caller sets one: never libcurl's default of reading stdin.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method_.c_str());
  }
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects_ ? 1L : 0L);
  if (request.follow_redirects_) curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  for (const auto& header : *list) request.add_header(header.name, header.value.expose());
  return request;
}

std::expected<void, TokenError> apply_ws(
    const AccessFile& file,
    const std::function<void(std::string_view name, std::string_view value)>& set_header) {
  auto list = headers(file);
  if (!list) return std::unexpected(list.error());
  for (const auto& header : *list) set_header(header.name, header.value.expose());
  return {};
}

}  // namespace kavor::access
