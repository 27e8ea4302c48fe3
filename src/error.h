// Errors are values: `Result<T>` is either a T or an `Error` carrying a chain of messages,
// outermost first, and a kind. Callers add context with short lower-case phrases; the chain
// prints joined by ": ". A caller that must tell failures apart asks the kind (`is_not_found()`,
// ...) and never reads the text, which is for people.
//
// Module errors that the user sees (`EngineError`, `FetchError`, ...) are small types with a
// `message()` giving the exact sentence; `Error::from` lifts any of them into a chain.
//
// Plain values: any number of threads may read the same Error; changing one needs the caller's
// own synchronization.
#pragma once

#include <cerrno>
#include <concepts>
#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kavor {

// What went wrong, in the few classes callers act on. Set where the error is born; context
// added on the way out keeps it.
enum class ErrorKind {
  other,          // nothing a caller tells apart
  not_found,      // what was asked for does not exist (a file, a peer's record)
  refused,        // permission denied, or the other side said no
  invalid_input,  // bytes from outside that do not read as what they claim to be
  timed_out,      // a deadline passed first
  unavailable,    // the service or connection is not there now; a later try may work
  io,             // the operating system failed a read or a write
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other) : kind_(kind) {
    chain_.push_back(std::move(message));
  }

  // Anything with a `message()` sentence becomes a one-link chain.
  template <typename E>
  requires requires(const E& e) {
    { e.message() } -> std::convertible_to<std::string>;
  }
  static Error from(const E& e, ErrorKind kind = ErrorKind::other) { return Error(std::string(e.message()), kind); }

  // Returns this error wrapped in an outer context message; the kind stays.
  Error context(std::string outer) const& {
    Error wrapped = *this;
    wrapped.chain_.insert(wrapped.chain_.begin(), std::move(outer));
    return wrapped;
  }
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  ErrorKind kind() const { return kind_; }
  bool is_not_found() const { return kind_ == ErrorKind::not_found; }
  bool is_refused() const { return kind_ == ErrorKind::refused; }
  bool is_invalid_input() const { return kind_ == ErrorKind::invalid_input; }
  bool is_timed_out() const { return kind_ == ErrorKind::timed_out; }
  bool is_unavailable() const { return kind_ == ErrorKind::unavailable; }
  bool is_io() const { return kind_ == ErrorKind::io; }

  // Outermost first.
  const std::vector<std::string>& chain() const { return chain_; }

  // The innermost cause alone.
  const std::string& root() const { return chain_.back(); }

  // The whole chain joined by ": ".
  std::string message() const {
    std::string out;
    for (const auto& link : chain_) {
      if (!out.empty()) out += ": ";
      out += link;
    }
    return out;
  }

 private:
  std::vector<std::string> chain_;
  ErrorKind kind_;
};

template <typename T>
using Result = std::expected<T, Error>;

// `return fail("...")` from a function returning Result<T>.
inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::other) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// The kind an operating-system error number falls under.
inline ErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::not_found;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::refused;
    case ETIMEDOUT:
      return ErrorKind::timed_out;
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return ErrorKind::unavailable;
    default:
      return ErrorKind::io;
  }
}

// The operating system's text for errno value `code` ("Permission denied"), with its kind.
inline Error os_error(int code) { return Error(std::generic_category().message(code), kind_of_errno(code)); }

}  // namespace kavor
