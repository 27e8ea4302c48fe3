// Which coordinator to dial and which join token to present.
//
// Addresses and tokens come from the environment, the config file, seed files packaged beside
// the executable, or the built-in default. An unencrypted ws:// address is accepted only for a
// coordinator on this same machine. A join token is a secret: no message here ever contains it,
// only its length. Every function may be called from any thread; the packaged-file readers
// write their warnings to standard error.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "proto/messages.h"

namespace kavor {

// A coordinator address that cannot be used; `message()` is the sentence shown to the owner.
struct CoordinatorUrlError {
  enum class Kind { Unreadable, NotWebsocket, PlaintextOffThisMachine };
  Kind kind = Kind::Unreadable;
  std::string url;          // the trimmed text; for PlaintextOffThisMachine the host
  std::string secure_form;  // PlaintextOffThisMachine only: the same address as wss://
  std::string message() const;
};

namespace join {

using kavor::CoordinatorUrlError;

inline constexpr std::string_view kDefaultCoordinator = "ws://127.0.0.1:8080/internal/node";
inline constexpr std::size_t kMinTokenLength = 16;
inline constexpr std::size_t kMaxTokenLength = 256;

// A join token of the wrong length; the message names its length, never its value.
struct TokenError {
  std::size_t length = 0;
  std::size_t min = kMinTokenLength;
  std::size_t max = kMaxTokenLength;
  std::string env = "KAVOR_JOIN_TOKEN";
  std::string message() const;
};

// The parsed (normalised) address when `text`, trimmed, is a usable ws:// or wss:// address.
std::expected<boost::urls::url, CoordinatorUrlError> check_coordinator_url(std::string_view text);

// True for the host "localhost" (any case), 127.x.y.z and ::1.
bool is_this_machine(boost::urls::url_view url);

// The address written into a new config file: KAVOR_COORDINATOR (validated), the packaged
// address, or the built-in default.
std::expected<std::string, CoordinatorUrlError> initial_coordinator_url();

// The valid address in a packaged "kavor-coordinator.url", if any.
std::optional<std::string> seed_coordinator();

// The packaged "kavor-join.token" of 16 to 256 characters, if any.
std::optional<proto::Secret> seed_join_token();

// The address this download was packaged for: KAVOR_COORDINATOR when it starts with ws:// or
// wss://, else the packaged address.
std::optional<std::string> packaged_coordinator();

// The token to present on the next dial: KAVOR_JOIN_TOKEN, the configured one, or the packaged
// one; none means the coordinator admits everyone.
std::expected<std::optional<proto::Secret>, TokenError> resolve(const proto::Secret& configured);

// The seed-file lookups of `seed_coordinator` and `seed_join_token`, for a given executable
// directory.
std::optional<std::string> seed_coordinator_in(const std::filesystem::path& exe_dir);
std::optional<proto::Secret> seed_join_token_in(const std::filesystem::path& exe_dir);

// The directory of the running executable, from /proc/self/exe.
std::optional<std::filesystem::path> executable_dir();

}  // namespace join
}  // namespace kavor
