// Opening a direct path under a connection that came up through a relay. Behind home routers
// neither side can reach the other until both have sent to each other: a router lets a peer's
// datagrams in only after something went out to that peer. So the dialler asks the peer through
// the relay to "call" it back, and both send small probes to each other's addresses for a few
// seconds; the dialler then moves the connection to the first address a probe answered from,
// and QUIC's path validation decides whether it really reaches the peer. Internal to the p2p
// module.
//
// The signals are datagrams QUIC never sends (a first byte with the fixed bit clear), told apart
// before QUIC sees them:
//   0x00 "kvt1" type nonce[8] [candidates]
// "call me" (through the relay only) carries the caller's addresses; "ping" and "pong" (on the
// UDP socket) carry the nonce of the call they belong to. A probe is not authenticated and only
// suggests an address: nothing moves until QUIC has validated the path.
//
// Thread-safety: everything runs on the endpoint's strand.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include <chrono>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <sys/socket.h>

#include "p2p/endpoint.h"

namespace kavor::p2p {

struct EndpointCore;
struct ConnCore;

namespace signal {

enum class Kind : std::uint8_t { call_me = 1, ping = 2, pong = 3 };
using Nonce = std::array<std::uint8_t, 8>;
// Addresses a "call me" carries at most; more are left out.
inline constexpr std::size_t kMostCandidates = 8;

struct Message {
  Kind kind{};
  Nonce nonce{};
  std::vector<asio::ip::udp::endpoint> candidates;  // "call me" only
};

// True for a datagram that is a signal rather than QUIC (it may still be malformed).
bool is_signal(std::span<const std::uint8_t> datagram);
std::vector<std::uint8_t> encode(const Message& message);
// Nothing for anything malformed.
std::optional<Message> decode(std::span<const std::uint8_t> datagram);

}  // namespace signal

class Traversal {
 public:
  explicit Traversal(EndpointCore& endpoint) : ep_(endpoint) {}

  // The dialler: `conn` came up through the relay; `peer` are the addresses its peer publishes.
  // A call that opens nothing is tried again a few times, further apart each time.
  void start(const std::shared_ptr<ConnCore>& conn, std::vector<asio::ip::udp::endpoint> peer);
  // The dialler: `conn` is back on the relay after its direct path fell silent; calls again
  // later, in case the path comes back.
  void again_later(const std::shared_ptr<ConnCore>& conn);
  // A signal from `from` (a relay stand-in when it came through a relay).
  void on_signal(const sockaddr* from, std::span<const std::uint8_t> datagram);
  void close();

 private:
  struct Session {
    std::weak_ptr<ConnCore> conn;
    bool dialler = false;
    signal::Nonce nonce{};
    std::vector<asio::ip::udp::endpoint> targets;
    std::size_t round = 0;
    std::size_t attempt = 0;  // the dialler's calls so far
    std::unique_ptr<asio::steady_timer> timer;
  };
  using Key = std::uint64_t;
  static Key key_of(const signal::Nonce& nonce);
  // The addresses of `addresses` a probe can go to from our socket, at most `kMostCandidates`.
  std::vector<asio::ip::udp::endpoint> probe_targets(const std::vector<asio::ip::udp::endpoint>& addresses) const;

  // The dialler's call: a fresh nonce through the relay, then the probes.
  void call(const std::shared_ptr<Session>& session);
  void begin(std::shared_ptr<Session> session);
  void next_round(const std::shared_ptr<Session>& session);
  // The probes are over; a dialler still on the relay calls again later while it has tries left.
  void end(const std::shared_ptr<Session>& session);
  void retry(const std::shared_ptr<Session>& session);
  void wait_to_call(const std::shared_ptr<Session>& session, std::chrono::milliseconds wait);
  void after(const std::shared_ptr<Session>& session, std::chrono::milliseconds wait,
             void (Traversal::*then)(const std::shared_ptr<Session>&));
  void send(const asio::ip::udp::endpoint& to, const std::vector<std::uint8_t>& datagram);
  // A probe of `session` answered from `from`: the dialler moves there unless a move is already
  // being checked.
  void heard(Session& session, const asio::ip::udp::endpoint& from);
  // The session still worth running: its connection lives and is on the relay.
  std::shared_ptr<ConnCore> live(const Session& session) const;

  EndpointCore& ep_;
  std::map<Key, std::shared_ptr<Session>> sessions_;
  // Diallers' sessions waiting to call again.
  std::set<std::shared_ptr<Session>> waiting_;
  bool closed_ = false;
};

}  // namespace kavor::p2p
