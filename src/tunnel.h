// Stage tunnels: a head's engine reaches each stage's RPC server through local TCP ports whose
// connections are carried over the peer-to-peer endpoint ("kavor/rpc/0"); a stage bridges only
// its one head to 127.0.0.1:50052. The tunnel also owns the endpoint's accept loop, hands
// "kavor/weights/0" connections to the weight server, and bridges chats ("kavor/chat/0") from the
// coordinator's endpoint alone to the engine's HTTP port while a whole model or head is served, so
// that a node nobody can reach by its serve_url still answers chats.
//
// All tunnel work runs as tasks on the executor the endpoint was bound on. `serve_as_stage`,
// `forward_to_stages`, `shut_down`, `serve_chats` and `trust_coordinator` are called from the
// supervisor's task; the served head and the chat settings are the only state shared with
// connection tasks and sit behind mutexes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "p2p/endpoint.h"
#include "weights.h"

namespace kavor::tunnel {

inline constexpr std::string_view kRpcAlpn = "kavor/rpc/0";
// Each bidirectional stream carries one HTTP/1.1 exchange with the engine's HTTP server, byte for
// byte; only the coordinator's endpoint may open it.
inline constexpr std::string_view kChatAlpn = "kavor/chat/0";

// One direction of a carried connection moves through a buffer of this size: large enough that a
// bulk copy (a model load) hands QUIC several full send batches per read (64 KiB made it 20%
// slower).
inline constexpr std::size_t kSpliceBuffer = 256 * 1024;

// Adjustable limits; the defaults are the node's.
struct Limits {
  std::uint16_t stage_rpc_port = 50052;  // where a stage's RPC server listens
  weights::ServeLimits serve;            // the weight server's time limits
};

class Tunnel {
 public:
  // Binds the endpoint with the node's seed and its protocols (rpc, weights, chat), then
  // `accepting_on`. Failures carry the context "binding the iroh endpoint".
  static Result<std::unique_ptr<Tunnel>> bind(boost::asio::any_io_executor executor,
                                              std::span<const std::uint8_t, 32> secret_key,
                                              std::filesystem::path cache_dir, p2p::EndpointOptions options = {},
                                              Limits limits = {});

  // A tunnel with no head and no listeners whose accept loop is already running on `executor`
  // (the endpoint's own executor: tasks are started there).
  static std::unique_ptr<Tunnel> accepting_on(boost::asio::any_io_executor executor, p2p::Endpoint endpoint,
                                              std::filesystem::path cache_dir, Limits limits = {});

  // Shuts down, stops the accept loop and closes the endpoint.
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Head side: one listener on 127.0.0.1 per (stage, port), in order; returns their addresses
  // (port 0 picks a free one). Each accepted TCP connection gets its own connection to its stage.
  // A port that cannot be bound fails with "binding the tunnel port {port}"; listeners opened
  // before it stay open until `shut_down`.
  Result<std::vector<boost::asio::ip::tcp::endpoint>> forward_to_stages(
      const std::vector<std::pair<p2p::EndpointAddr, std::uint16_t>>& stages);

  // Stage side: from now on only `head` may open tunnel connections.
  void serve_as_stage(const p2p::EndpointId& head);

  // Closes the head-side listeners (their ports are free when it returns) and forgets the served
  // head; carried connections go on. Chat settings are left as they are.
  void shut_down();

  // Whole or head: chat streams from the coordinator reach 127.0.0.1:`engine_http_port` from now
  // on; none: each new chat stream is refused (those running go on).
  void serve_chats(std::optional<std::uint16_t> engine_http_port);

  // The only endpoint allowed to open chat connections (the coordinator's, from its register
  // reply); none: every chat connection is refused. A connection from another key is closed at
  // its next stream.
  void trust_coordinator(std::optional<p2p::EndpointId> coordinator);

  // The bound endpoint (for peer weight fetches).
  const p2p::Endpoint& endpoint() const;

 private:
  struct State;
  explicit Tunnel(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Head side of one carried connection: dials `stage` over "kavor/rpc/0", opens one stream and
// splices `tcp` with it. Fails with "dialling stage {short id}" or "opening a stream".
boost::asio::awaitable<Result<void>> carry_to_stage(boost::asio::ip::tcp::socket tcp, p2p::Endpoint endpoint,
                                                    p2p::EndpointAddr stage);

// Copies both ways, one 64 KiB buffer per direction, until both directions have ended; each
// direction ends on its own (end of data, or a failure) and passes the end on: the stream is
// finished, or the TCP sending half shut down. Run it on a strand: both directions share `tcp`.
boost::asio::awaitable<void> splice(boost::asio::ip::tcp::socket tcp, p2p::SendStream send, p2p::RecvStream receive);

// Whether `stage`'s RPC server takes a connection through the tunnel: an empty connection is
// carried to it, which it ends at once, while a stage with nothing listening resets it. Fails when
// the stage cannot be dialled, refuses this head, has no RPC server listening, or says nothing
// within `limit`.
boost::asio::awaitable<Result<void>> stage_accepts(p2p::Endpoint endpoint, p2p::EndpointAddr stage,
                                                   std::chrono::milliseconds limit);

}  // namespace kavor::tunnel
