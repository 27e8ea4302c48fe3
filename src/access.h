// The Cloudflare Access service token: two headers, "cf-access-client-id" and
// "cf-access-client-secret", attached to every request to a coordinator that sits behind Access.
//
// Both halves come from the environment (KAVOR_ACCESS_CLIENT_ID / _SECRET) when either variable
// is set, else from the config file's [access] table. A half token or a value that cannot travel
// in a header is refused before anything is sent; no message here contains a token value.
// A request that carries the token must not follow redirects, so the token cannot be carried to
// another host. Functions read the environment and may be called from any thread.
#pragma once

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
  std::string client_id;        // non-empty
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
// `Halved`, or `Unsendable` for a half no header can carry. The check `headers` and `apply_ws` make.
std::expected<void, TokenError> check(const AccessFile& file);

// A header to attach; the value may be a secret and is never shown.
struct Header {
  std::string name;
  proto::Secret value;
};

// The headers to attach (empty when there is no token), checked for sendable bytes.
std::expected<std::vector<Header>, TokenError> headers(const AccessFile& file);

// Sets the access headers on a WebSocket handshake request through `set_header`, which must
// replace any value the header had (Beast's `request.set(name, value)` does). Nothing is set
// when there is no token.
std::expected<void, TokenError> apply_ws(
    const AccessFile& file, const std::function<void(std::string_view name, std::string_view value)>& set_header);

}  // namespace kavor::access
