/*
 * Works out which Access token applies, refuses one that is incomplete or cannot be sent, and
 * turns a good one into request headers. `resolve` picks the source and tests for both halves,
 * `checked` adds the byte test, and `check`, `headers` and `apply_ws` all build on that result.
 * "No token" is a success holding an empty optional, so callers must test the error and the
 * optional separately.
 */
#include "access.h"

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
  // Reading bytes as unsigned matters: where `char` is signed, bytes from 0x80 up would be
  // negative, compare below 32 and be refused.
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

std::expected<std::optional<ServiceToken>, TokenError> checked(const AccessFile& file) {
  auto token = resolve(file);
  // Passes on both an error and the absence of a token, so the byte tests below have a token to
  // look at. The id is tested first and is the half named when both are bad.
  if (!token || !*token) return token;
  if (!sendable((*token)->client_id))
    return std::unexpected(TokenError{TokenError::Kind::Unsendable, {}, {}, {}, "client id"});
  if (!sendable((*token)->client_secret.expose()))
    return std::unexpected(TokenError{TokenError::Kind::Unsendable, {}, {}, {}, "client secret"});
  return token;
}

}  // namespace

std::string TokenError::message() const {
  switch (kind) {
    case Kind::Halved:
      return "a Cloudflare Access service token needs both halves, and only the " + present + " is set. Set " +
             missing +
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
  // One usable variable selects the environment for both halves; they are never mixed with the
  // file. With only the id variable set and a complete file, the result is still `Halved`. Blank
  // variables count as unset and leave the file in charge.
  if (env_id || env_secret) {
    id = env_id.value_or("");
    secret = proto::Secret(env_secret.value_or(""));
    id_name = kIdEnv;
    secret_name = kSecretEnv;
  } else {
    id = std::string(trim_ascii(file.client_id));
    // Needs no trimming here, since a `Secret` trims its text when it is made.
    secret = file.client_secret;
    id_name = "access.client_id";
    secret_name = "access.client_secret";
  }
  if (id.empty() && secret.empty()) return std::nullopt;
  if (secret.empty())
    return std::unexpected(TokenError{TokenError::Kind::Halved, id_name, secret_name, kSecretEnv, {}});
  if (id.empty()) return std::unexpected(TokenError{TokenError::Kind::Halved, secret_name, id_name, kIdEnv, {}});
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

std::expected<void, TokenError> apply_ws(
    const AccessFile& file, const std::function<void(std::string_view name, std::string_view value)>& set_header) {
  auto list = headers(file);
  if (!list) return std::unexpected(list.error());
  // Runs only after both halves have passed, so a refused token sets no header at all. The views
  // point into `list`, which ends with this call, so `set_header` must copy what it keeps.
  for (const auto& header : *list) set_header(header.name, header.value.expose());
  return {};
}

}  // namespace kavor::access
