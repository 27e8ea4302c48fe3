// Errors are values: `Result<T>` is either a T or an `Error` carrying a chain of messages,
// outermost first. Callers add context with short lower-case phrases; the chain prints
// joined by ": ".
//
// Module errors that the user sees (`EngineError`, `FetchError`, ...) are small types with a
// `message()` giving the exact sentence; `Error::from` lifts any of them into a chain.
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace kavor {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Anything with a `message()` sentence becomes a one-link chain.
  template <typename E>
    requires requires(const E& e) { { e.message() } -> std::convertible_to<std::string>; }
  static Error from(const E& e) { return Error(std::string(e.message())); }

  // Returns this error wrapped in an outer context message.
  Error context(std::string outer) const& {
    Error wrapped = *this;
    wrapped.chain_.insert(wrapped.chain_.begin(), std::move(outer));
    return wrapped;
  }
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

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
};

template <typename T>
using Result = std::expected<T, Error>;

// `return fail("...")` from a function returning Result<T>.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace kavor
