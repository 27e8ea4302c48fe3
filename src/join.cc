/*
 * Chooses the coordinator address and the join token from the environment, the configuration and
 * packaged files, in a fixed order of preference. `check_coordinator_url` holds the rule on
 * encryption, and packaged addresses pass through it before they are returned. The lookups that
 * take a directory do the work; those without one first find the executable's directory. Problems
 * in packaged files are warnings and the search goes on, whereas a bad value from the environment
 * can be returned to the caller as an error.
 */
#include "join.h"

#include <boost/url/parse.hpp>
#include <cctype>
#include <cstdio>
#include <system_error>
#include <vector>

#include "env.h"
#include "log.h"
#include "private_file.h"
#include "quote.h"
#include "text/utf8.h"
#include "trim.h"

namespace kavor {
namespace {

constexpr std::string_view kExampleRemote = "wss://coordinator.example.net/internal/node";

// Compares lower-case text only, without parsing the rest of the address.
bool starts_with_ws_scheme(std::string_view text) { return text.starts_with("ws://") || text.starts_with("wss://"); }

// The whole file as text, or nothing when it is not a regular file or cannot be read as UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  // An unreadable file and invalid UTF-8 give the same empty answer, so callers simply move on to
  // the next candidate.
  auto text = private_file::read_regular(path);
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  return std::move(*text);
}

// Where a download may carry its seed files: beside the executable, in the resources folder of
// an application bundle, and in the folder that holds the bundle. Joined textually on purpose.
std::vector<std::filesystem::path> candidates(const std::filesystem::path& dir, std::string_view file) {
  std::string d = dir.string();
  std::string f(file);
  // For /opt/App.app/Contents/MacOS these are that folder, Contents/Resources and /opt. The order
  // matters, since callers take the first usable file.
  return {d + "/" + f, d + "/../Resources/" + f, d + "/../../../" + f};
}

void warn(const std::string& text) {
  // Built whole and written with one call, so that other threads using stderr cannot split the
  // line.
  std::string line = "warning: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string CoordinatorUrlError::message() const {
  switch (kind) {
    case Kind::Unreadable:
      return kavor::quoted(url) + " cannot be read as an address. One looks like " + std::string(kExampleRemote) + ".";
    case Kind::NotWebsocket:
      return kavor::quoted(url) + " is not a coordinator address. One looks like " + std::string(kExampleRemote) +
             " \u2014 or ws://127.0.0.1:8080/internal/node when the coordinator is running on "
             "this same machine.";
    case Kind::PlaintextOffThisMachine:
      return "a coordinator on the internet has to use an encrypted connection, and " + url +
             " is not this machine. Written as ws://, everything between here and " + url +
             " travels in the clear, so anyone sharing the network on the way \u2014 a caf\u00e9, "
             "a shared office \u2014 can read what this machine is asked to serve AND can tell "
             "it to take its orders from them instead. Use " +
             secure_form +
             " \u2014 the same address with one extra s \u2014 and it will connect. Plain ws:// "
             "is accepted only for a coordinator running on this same machine.";
  }
  // Reached only if `kind` holds a value outside the enumeration.
  return {};
}

namespace join {

std::string TokenError::message() const {
  return "the join token is " + std::to_string(length) + " characters and has to be between " + std::to_string(min) +
         " and " + std::to_string(max) +
         ". That is a transcription problem rather than a wrong token: check for a truncated "
         "paste in the join_token line of kavor.toml, or in " +
         env + ". Its value is deliberately not shown here.";
}

bool is_this_machine(boost::urls::url_view url) {
  switch (url.host_type()) {
    case boost::urls::host_type::name: {
      std::string host = url.host();
      // "localhost" has nine characters, so any other length is settled without lowering the case.
      if (host.size() != 9) return false;
      // The cast matters because `tolower` is undefined for negative values, which a plain char
      // can hold.
      for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return host == "localhost";
    }
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return url.host_ipv6_address() == boost::urls::ipv6_address::loopback();
    default:
      return false;
  }
}

std::expected<boost::urls::url, CoordinatorUrlError> check_coordinator_url(std::string_view text) {
  std::string trimmed(trim_ascii(text));
  auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed) return std::unexpected(CoordinatorUrlError{CoordinatorUrlError::Kind::Unreadable, trimmed, {}});
  boost::urls::url url(*parsed);
  url.normalize();
  if (url.scheme_id() == boost::urls::scheme::wss) return url;
  if (url.scheme_id() != boost::urls::scheme::ws)
    return std::unexpected(CoordinatorUrlError{CoordinatorUrlError::Kind::NotWebsocket, trimmed, {}});
  if (is_this_machine(url)) return url;

  std::string host = url.host();
  if (host.empty()) host = "that address";
  std::string secure;
  try {
    boost::urls::url wss(*parsed);
    wss.set_scheme_id(boost::urls::scheme::wss);
    secure = std::string(wss.buffer());
  } catch (const std::exception&) {
    secure = "wss://" + std::string(std::string_view(trimmed).substr(trimmed.starts_with("ws://") ? 5 : 0));
  }
  return std::unexpected(CoordinatorUrlError{CoordinatorUrlError::Kind::PlaintextOffThisMachine, host, secure});
}

std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
  // The kernel's link names the file that is actually running, whatever the working directory or
  // the command line says. The error_code form reports failure without throwing.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::optional<std::string> seed_coordinator_in(const std::filesystem::path& exe_dir) {
  for (const auto& path : candidates(exe_dir, "kavor-coordinator.url")) {
    auto text = read_text(path);
    if (!text) continue;
    std::string address(trim_ascii(*text));
    auto checked = check_coordinator_url(address);
    // The trimmed text is returned, not the normalised URL. A rejected file causes a warning and
    // the next place is tried; an absent one is passed over silently.
    if (checked) return address;
    warn("ignoring the coordinator address packaged with this download (" + path.string() +
         "): " + checked.error().message());
  }
  return std::nullopt;
}

std::optional<proto::Secret> seed_join_token_in(const std::filesystem::path& exe_dir) {
  for (const auto& path : candidates(exe_dir, "kavor-join.token")) {
    auto text = read_text(path);
    if (!text) continue;
    proto::Secret token(trim_ascii(*text));
    // Counts characters, not bytes: 16 times "é" is 32 bytes but meets the minimum of 16. The
    // warning below gives only this count, because the code itself is a secret.
    std::size_t count = utf8::char_count(token.expose());
    if (count >= kMinTokenLength && count <= kMaxTokenLength) return token;
    warn("ignoring the invite code packaged with this download (" + path.string() + "): it is " +
         std::to_string(count) + " characters, and codes are 16 to 256");
  }
  return std::nullopt;
}

std::optional<std::string> seed_coordinator() {
  auto dir = executable_dir();
  if (!dir) return std::nullopt;
  return seed_coordinator_in(*dir);
}

std::optional<proto::Secret> seed_join_token() {
  auto dir = executable_dir();
  if (!dir) return std::nullopt;
  return seed_join_token_in(*dir);
}

std::optional<std::string> packaged_coordinator() {
  auto reject = [](const std::string& value) {
    tracing_line("ignoring coordinator address " + kavor::quoted(value) + ": it must start with ws:// or wss://");
  };
  // A value from the environment with another scheme is logged and then passed over in favour of
  // the packaged address.
  if (auto value = env_var("KAVOR_COORDINATOR")) {
    if (starts_with_ws_scheme(*value)) return value;
    reject(*value);
  }
  if (auto seeded = seed_coordinator()) {
    if (starts_with_ws_scheme(*seeded)) return seeded;
    reject(*seeded);
  }
  return std::nullopt;
}

std::expected<std::string, CoordinatorUrlError> initial_coordinator_url() {
  // A variable holding only blanks counts as unset. Any other value must be valid: a bad one is
  // returned as an error, so a typing mistake does not silently lead to a different coordinator.
  if (auto value = env_var("KAVOR_COORDINATOR"); value && !trim_ascii(*value).empty()) {
    auto checked = check_coordinator_url(*value);
    if (!checked) return std::unexpected(checked.error());
    return std::string(trim_ascii(*value));
  }
  if (auto seeded = seed_coordinator()) return *seeded;
  if (auto packaged = packaged_coordinator()) return *packaged;
  return std::string(kDefaultCoordinator);
}

// The first source that has a token decides. If that token has the wrong length the result is an
// error, and the remaining sources are not tried.
std::expected<std::optional<proto::Secret>, TokenError> resolve(const proto::Secret& configured) {
  std::optional<proto::Secret> token;
  if (auto value = env_var("KAVOR_JOIN_TOKEN"); value && !trim_ascii(*value).empty()) {
    token = proto::Secret(*value);
  } else if (!configured.empty()) {
    token = configured;
  } else {
    token = seed_join_token();
    // This is a success without a token, which callers must tell apart from the error below.
    if (!token) return std::nullopt;
  }
  // A packaged token has already passed this test; it matters for the environment and the
  // configured value.
  std::size_t count = utf8::char_count(token->expose());
  if (count < kMinTokenLength || count > kMaxTokenLength) return std::unexpected(TokenError{count});
  return token;
}

}  // namespace join
}  // namespace kavor
