// The coordinator session: keeps this node joined to its coordinator. `run` dials over a
// WebSocket, registers, sends a heartbeat every 3 seconds, obeys role assignments through the
// supervisor and reconnects with back-off (1 s doubling to 30 s) whenever the connection ends.
// Everything it does is logged and mirrored on the status board.
//
// Not thread-safe: run it as one task on a strand; it is the only user of the supervisor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/websocket.h"
#include "config.h"
#include "error.h"
#include "proto/messages.h"
#include "status.h"

namespace kavor {

class Supervisor;

namespace proto {
struct Envelope;  // in proto/json.h, which only the client's source needs
}

namespace client {

// How a session ended when the coordinator closed it.
struct Closed {
  std::optional<std::string> refusal;  // set for a close with code 1008

  // No frame: no reason. Code 1008: its trimmed reason, or a stock text when that is empty.
  static Closed from(const std::optional<Incoming>& close_frame);
};

// "1s", "2s", ... "30s".
std::string seconds_text(std::chrono::seconds duration);

// "assigned stage for layers 0-20" / "assigned whole".
std::string assigned_event(const proto::RoleAssignment& assignment);
// "assigned role=Stage entry=0123456789ab layers=Some(LayerRange { start: 0, end: 20 })".
std::string assigned_log(const proto::RoleAssignment& assignment);

struct Timing {
  std::chrono::milliseconds tick{3000};
  std::chrono::milliseconds probe{300};
};

class Client {
 public:
  Client(Config config, std::filesystem::path config_path, proto::HardwareProfile profile,
         std::vector<proto::CapabilityClass> classes, std::string iroh_id, status::Handle board, Timing timing = {});

  // The endless loop; returns only when cancelled.
  boost::asio::awaitable<void> run(Supervisor& supervisor);
  // One connection from dial to end.
  boost::asio::awaitable<std::expected<Closed, Error>> session(Supervisor& supervisor);
  // The address to dial (the packaged one when the configured local one is silent).
  boost::asio::awaitable<Result<std::string>> dial_target();
  // Why the node must not dial at all, if anything.
  boost::asio::awaitable<std::optional<std::string>> dial_refusal();
  // The upgrade request's extra headers for `url` (the access token).
  Result<Headers> dial_request(const std::string& url) const;
  // A log line that also becomes the board's last event.
  void event(const std::string& text);
  // Told `true` when the node must not reach its coordinator (a token this side or the
  // coordinator refuses), `false` once the coordinator has taken its registration; whatever
  // else dials the coordinator's host (its relay) follows.
  void watch_refusal(std::function<void(bool refused)> watcher) { refusal_watcher_ = std::move(watcher); }
  // Copies what a heartbeat says onto the board.
  void publish(const proto::Heartbeat& heartbeat, const std::string& engine_build);

 private:
  struct Live;
  boost::asio::awaitable<Result<void>> handle(const proto::Envelope& envelope, Supervisor& supervisor);
  boost::asio::awaitable<Result<void>> tick(Live& session, Supervisor& supervisor);
  void note_refused(bool refused) {
    if (refusal_watcher_) refusal_watcher_(refused);
  }

  Config config_;
  std::filesystem::path config_path_;
  proto::HardwareProfile profile_;
  std::vector<proto::CapabilityClass> classes_;
  std::string iroh_id_;
  status::Handle board_;
  Timing timing_;
  std::function<void(bool)> refusal_watcher_;
};

}  // namespace client
}  // namespace kavor
