// The Cloudflare Access service token: two headers, "cf-access-client-id" and
// "cf-access-client-secret", attached to every request to a coordinator that sits behind Access.
//
// Both halves come from the environment (KAVOR_ACCESS_CLIENT_ID / _SECRET) when either variable
// is set, else from the config file's [access] table. A half token or a value that cannot travel
// in a header is refused before anything is sent; no message here contains a token value.
// Functions read the environment and may be called from any thread. A `CurlRequest` belongs to
// one thread at a time.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "error.h"
#include "proto/messages.h"

namespace kavor::access {

inline constexpr std::string_view kIdHeader = "cf-access-client-id";
inline constexpr std::string_view kSecretHeader = "cf-access-client-secret";

struct ServiceToken {
  std::string client_id;       // non-empty
  proto::Secret client_secret;  // non-empty
};

// Why no request may be sent; `message()` is the sentence shown to the owner.
struct TokenError {
  enum class Kind { Halved, Unsendable };
  Kind kind = Kind::Halved;
  std::string present;      // Halved: name of the half that is set
  std::string missing;      // Halved: name of the half that is not
  std::string missing_env;  // Halved: the environment variable of the missing half
  std::string field;        // Unsendable: "client id" or "client secret"
  std::string message() const;
};

// The variable trimmed of white space; unset, not UTF-8 or blank gives none.
std::optional<std::string> env(const char* name);

// The token to send, none when neither half is configured, `Halved` when only one is.
std::expected<std::optional<ServiceToken>, TokenError> resolve(const AccessFile& file);

// Nothing when a request may go out with this file's token, or without one; else why not:
// `Halved`, or `Unsendable` for a half no header can carry. The check `build` and `apply_ws` make.
std::expected<void, TokenError> check(const AccessFile& file);

// A header to attach; the value may be a secret and is never shown.
struct Header {
  std::string name;
  proto::Secret value;
};

// The headers to attach (empty when there is no token), checked for sendable bytes.
std::expected<std::vector<Header>, TokenError> headers(const AccessFile& file);

// A blocking libcurl request with the access headers set, ready for the caller's body, time
// limits and callbacks. It follows no redirects when a token is attached, so the token cannot
// be carried to another host; otherwise it follows up to 10.
class CurlRequest {
 public:
  CurlRequest(const CurlRequest&) = delete;
  CurlRequest& operator=(const CurlRequest&) = delete;
  CurlRequest(CurlRequest&& other) noexcept;
  CurlRequest& operator=(CurlRequest&& other) noexcept;
  ~CurlRequest();

  CURL* handle() const { return easy_; }
  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  bool follows_redirects() const { return follow_redirects_; }
  bool has_token() const { return has_token_; }

  // Adds one more request header ("Name: value"); replaces the handle's header list.
  void add_header(std::string_view name, std::string_view value);

 private:
  friend Result<CurlRequest> build(const AccessFile&, std::string_view, std::string_view);
  CurlRequest() = default;

  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string method_;
  std::string url_;
  bool follow_redirects_ = true;
  bool has_token_ = false;
};

// A fresh request for `method` and `url`, with the access headers when there is a token. A token
// refusal is returned as its `TokenError` message and nothing is built.
Result<CurlRequest> build(const AccessFile& file, std::string_view method, std::string_view url);

// Sets the access headers on a WebSocket handshake request through `set_header`, which must
// replace any value the header had (Beast's `request.set(name, value)` does). Nothing is set
// when there is no token.
std::expected<void, TokenError> apply_ws(
    const AccessFile& file,
    const std::function<void(std::string_view name, std::string_view value)>& set_header);

}  // namespace kavor::access
