// Stage tunnels: a head's engine reaches each stage's RPC server through local TCP ports whose
// connections are carried over the peer-to-peer endpoint ("kavor/rpc/0"); a stage bridges only
// its one head to 127.0.0.1:50052. The tunnel also owns the endpoint's accept loop and hands
// "kavor/weights/0" connections to the weight server.
//
// All tunnel work runs as tasks on the executor the endpoint was bound on. `serve_as_stage`,
// `forward_to_stages` and `shut_down` are called from the supervisor's task; the served head is
// the only state shared with connection tasks and sits behind a mutex.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "p2p/endpoint.h"
#include "weights.h"

namespace kavor::tunnel {

inline constexpr std::string_view kRpcAlpn = "kavor/rpc/0";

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
  // Binds the endpoint with the node's seed and both protocols (rpc first), then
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
  // head; carried connections go on.
  void shut_down();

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
