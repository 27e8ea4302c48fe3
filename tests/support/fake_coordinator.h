// A scripted coordinator for tests: a real WebSocket server on 127.0.0.1 that records every
// frame a node sends and lets the test send messages, close with a code, or refuse newcomers.
// It runs its own thread; every method may be called from the test's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kavor::testing {

struct CoordinatorEvent {
  enum class Kind { opened, text, ping, ended };
  Kind kind;
  int connection;  // 1 for the first connection, 2 for the second, ...
  std::chrono::steady_clock::time_point at;
  std::string text;     // text frames; the request target for `opened`
  std::string headers;  // `opened`: the upgrade request's header lines
};

class FakeCoordinator {
 public:
  FakeCoordinator();
  ~FakeCoordinator();
  FakeCoordinator(const FakeCoordinator&) = delete;
  FakeCoordinator& operator=(const FakeCoordinator&) = delete;

  int port() const;
  // ws://127.0.0.1:{port}/internal/node
  std::string url() const;

  // Every later connection is closed right after the upgrade with this code and reason.
  void refuse_with(std::uint16_t code, std::string reason);
  // Stop refusing.
  void admit();

  // Sends a text frame on the newest open connection.
  void send(const std::string& text);
  // Closes the newest open connection with a close frame.
  void close(std::uint16_t code, const std::string& reason = "");
  // Drops the newest open connection without a close frame.
  void drop();

  // Waits for the first event after index `from` that `match` accepts; returns its index.
  std::optional<std::size_t> wait_for(std::size_t from, const std::function<bool(const CoordinatorEvent&)>& match,
                                      std::chrono::milliseconds timeout);
  // Waits for a text frame whose envelope kind is `kind` (e.g. "heartbeat") after index `from`.
  std::optional<std::size_t> wait_for_kind(std::size_t from, const std::string& kind,
                                           std::chrono::milliseconds timeout);

  std::vector<CoordinatorEvent> events() const;
  CoordinatorEvent event(std::size_t index) const;
  std::size_t event_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavor::testing
