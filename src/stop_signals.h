// SIGINT and SIGTERM as events on a descriptor instead of asynchronous signals.
//
// `block` blocks both signals in the calling thread; threads inherit the mask of the thread that
// starts them, so call it before any other thread exists. From then on neither signal can take
// its default action: one that arrives while the node drains (a second Ctrl-C, a `timeout` that
// signals the whole group) is read and ignored instead of killing the node with its engine still
// running. Children start with an empty mask (the engine's spawn and `clean_spawn_attributes`).
//
// Not thread-safe: one owner, one reader.
#pragma once

#include <csignal>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "unique_fd.h"

namespace kavor {

class StopSignals {
 public:
  // Blocks SIGINT and SIGTERM and opens the descriptor. When it cannot be opened the signals are
  // unblocked again (their default action stays) and `failure` says why.
  static StopSignals block();

  // Empty when the signals are watched.
  const std::string& failure() const { return failure_; }

  // The next SIGINT or SIGTERM; never completes when the signals are not watched.
  boost::asio::awaitable<int> next(boost::asio::any_io_executor executor);

 private:
  UniqueFd fd_;
  std::string failure_;
};

}  // namespace kavor
