// The supervisor turns role assignments into a serving engine: it fetches the weights (peers
// first, then the origin), opens the stage tunnels a group needs, starts the engine and watches
// it until it answers, and stands everything down when the role ends.
//
// Not thread-safe: the coordinator session drives it from one task (its strand). The weight fetch
// runs as its own task on the same executor and hands its result back through shared state that
// only `poll_fetch` collects; an aborted fetch's result is never collected, so it never starts an
// engine.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "engine/engine.h"
#include "error.h"
#include "fetch.h"
#include "fetch_progress.h"
#include "proto/messages.h"
#include "workers.h"

namespace kavor {

namespace tunnel {
class Tunnel;
}

class Supervisor {
 public:
  // How long an engine may stay Starting before it counts as never ready.
  static constexpr std::chrono::seconds kReadyLimit{600};
  // Starts of one head's engine, the first included, before a death at start is left standing.
  static constexpr int kStartAttempts = 3;

  // `executor` runs the fetch task; `blocking` runs origin downloads.
  Supervisor(Config config, std::unique_ptr<engine::Engine> engine, boost::asio::any_io_executor executor,
             BlockingPool::executor_type blocking);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Hands over the stage tunnel (dropping an earlier one).
  void with_tunnel(std::unique_ptr<tunnel::Tunnel> tunnel);

  // The coordinator's endpoint id from its register reply, the only key whose chats reach this
  // node's engine through the tunnel; none: no chats come that way. Fails (and trusts nobody)
  // when the text is not an endpoint id.
  Result<void> trust_coordinator(const std::optional<std::string>& iroh_id);

  // Takes a role: stops the engine, then fetches weights (whole, head) or starts the stage.
  Result<void> assign(const proto::RoleAssignment& assignment);
  // True when this exact role is already served, or its weights are still coming.
  bool already_satisfied(const proto::RoleAssignment& assignment);
  // Moves a role being brought up forward: collects a finished fetch, starts or watches the engine.
  void poll_fetch();
  // Cancels a fetch, shuts the tunnels and stops the engine.
  void stand_down();

  // The last bring-up failure, removed by taking it.
  std::optional<std::string> take_fault();

  proto::Health health_report();
  std::vector<proto::Residency> residency();
  std::optional<proto::Loading> loading_report();
  std::vector<proto::RoundTrip> round_trips() const { return round_trips_; }
  proto::EngineClass engine_class() const { return engine_->engine_class(); }
  std::string engine_build() const { return engine_->build(); }

  // Bytes of the current weight fetch, for the control page; null when none runs.
  std::shared_ptr<const fetch::Progress> fetch_progress() const;
  // How far the weight download has come at `now` (its speed measured across calls); none when no
  // download runs or none of its bytes are known yet.
  std::optional<fetch_progress::Figures> download(std::chrono::steady_clock::time_point now);

  // The engine's HTTP port from `serve_url` (the digits after its last ":"), else 18080.
  static std::uint16_t serve_port(const Config& config);

 private:
  struct FetchJob;

  Result<void> start_engine(const proto::RoleAssignment& assignment, std::optional<std::filesystem::path> weight_file);
  Result<void> open_tunnel(const proto::RoleAssignment& assignment);
  // Brings a whole or head role up to its engine's start: fetch (unless `weights` are known),
  // device probe, stage wait.
  void prepare(const proto::RoleAssignment& assignment, std::optional<std::filesystem::path> weights);
  void start_again();
  void abort_fetch();
  void fault(std::string text);
  // After an engine's failure line: the end of what it wrote, so that the cause shows in the log.
  void log_engine_output();

  Config config_;
  std::unique_ptr<engine::Engine> engine_;
  boost::asio::any_io_executor executor_;
  BlockingPool::executor_type blocking_;
  std::unique_ptr<tunnel::Tunnel> tunnel_;

  std::optional<proto::Role> role_;
  std::optional<std::string> current_entry_;
  std::optional<proto::LayerRange> layers_;
  bool pending_ = false;
  bool ready_ = false;
  std::optional<std::chrono::steady_clock::time_point> started_at_;
  std::optional<proto::RoleAssignment> last_assignment_;
  std::optional<std::filesystem::path> head_weights_;  // a head's, once its engine was started
  int start_attempt_ = 0;
  std::shared_ptr<FetchJob> fetching_;
  std::optional<std::string> fault_message_;
  std::vector<proto::RoundTrip> round_trips_;
};

}  // namespace kavor
