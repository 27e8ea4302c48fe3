// The peer-to-peer endpoint: QUIC connections between endpoints named by their Ed25519 public
// key (the `EndpointId`).
//
// An `Endpoint` owns one UDP socket (IPv4 and IPv6) and every QUIC connection made through it.
// A connection carries one application protocol, chosen by ALPN, and both sides authenticate in
// TLS 1.3 with raw public keys: a dialled endpoint must hold the key of the id that was dialled,
// and the dialling side's key becomes the connection's `remote_id()`. A connection counts as
// established only once the handshake is confirmed, that is after the server has checked the
// client's key.
//
// Paths: peers are reached at the direct UDP addresses of an `EndpointAddr`. With a `Discovery`
// in the options, an address with no direct addresses is looked up by id, and datagrams can also
// go through a relay: `connect` then tries each direct address and the relay (happy eyeballs,
// staggered by `dial_stagger`) and keeps the first handshake that completes. A relayed
// connection reports a stand-in `remote_addr` for which `is_relay_path` holds, and its `path()`
// says so. A live connection can move between the relay and a direct path (QUIC migration,
// started by the dialling side): `remote_addr()` and `path()` always tell the current one. With
// `log_connections`, each connection made is logged with its path ("p2p: connected to 1a2b3c4d5e
// via relay (kavor/rpc/0)", "p2p: accepted ... via direct ..."), and the dialling side logs each
// switch ("p2p: path to 1a2b3c4d5e: direct after 180 ms", "... back on the relay"), at most a
// few lines of each kind in a burst.
//
// Thread-safety: every handle (`Endpoint`, `Incoming`, `Connection`, `SendStream`,
// `RecvStream`) may be used from any thread of the executor the endpoint was bound on; all QUIC
// state lives behind one strand. Do not start a second operation on one stream half before the
// first has completed (as with a socket). Every awaitable honours Asio cancellation, so
// `co_await (stream.read(buf) || timer.async_wait(use_awaitable))` works as a time limit.
//
// Lifetimes: dropping the last handle to a connection (streams count) closes it with code 0; a
// connection keeps its endpoint open; dropping a `SendStream` finishes it; dropping a
// `RecvStream` before its end asks the peer to stop sending. Drop every handle before the
// io_context behind the executor is destroyed: releases are posted to it.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>

#include "error.h"

namespace kavor::p2p {

namespace asio = boost::asio;

// A 32-byte Ed25519 public key naming an endpoint. Plain value; its text form is 64 lower-case
// hexadecimal digits.
class EndpointId {
 public:
  EndpointId() = default;

  // The public key of a 32-byte secret seed (RFC 8032).
  static EndpointId from_seed(std::span<const std::uint8_t, 32> seed);

  // 32 bytes that must be a valid Ed25519 public key (a point on the curve).
  static Result<EndpointId> from_bytes(std::span<const std::uint8_t> bytes);

  // 64 hexadecimal digits in either case, naming a valid key. Errors read
  // "iroh id \"...\" is not 32 bytes of hex: expected 64 hex characters, got N",
  // "iroh id \"...\" is not 32 bytes of hex: invalid digit ..." or
  // "iroh id is not a valid public key: ...".
  static Result<EndpointId> parse(std::string_view text);

  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

  // 64 lower-case hexadecimal digits.
  std::string to_string() const;

  // The first `digits` hexadecimal digits of the text form, for log lines.
  std::string short_text(std::size_t digits = 10) const { return to_string().substr(0, digits); }

  friend bool operator==(const EndpointId&, const EndpointId&) = default;
  friend auto operator<=>(const EndpointId&, const EndpointId&) = default;

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// Where an endpoint can be reached: its id and the UDP addresses to try, in order.
struct EndpointAddr {
  EndpointId id;
  std::vector<asio::ip::udp::endpoint> direct_addresses;
};

// Hands the endpoint a datagram that reached it through a relay from `from`.
using RelayDeliver = std::function<void(const EndpointId& from, std::span<const std::uint8_t> datagram)>;

// Finds endpoints by id and carries datagrams through relays (p2p/discovery.h has the node's).
// The endpoint calls it from its strand, so no method may block.
class Discovery {
 public:
  virtual ~Discovery() = default;
  // The endpoint is bound as `self` at `local`; `deliver` may be called from any thread until
  // `detach`.
  virtual void attach(const EndpointId& self, std::vector<asio::ip::udp::endpoint> local, RelayDeliver deliver) = 0;
  // The endpoint closed: `deliver` is not to be called any more.
  virtual void detach() = 0;
  // Direct addresses to try for `id`, best first; empty when none are known.
  virtual asio::awaitable<std::vector<asio::ip::udp::endpoint>> resolve(EndpointId id) = 0;
  // True when datagrams to `id` can go through a relay now.
  virtual bool can_relay(const EndpointId& id) = 0;
  // Sends one datagram to `id` through a relay; it may be lost like any datagram.
  virtual void send_relayed(const EndpointId& to, std::span<const std::uint8_t> datagram) = 0;
  // The addresses a peer may reach this endpoint at, as it publishes them; a peer behind a router
  // sends to them to open a direct path.
  virtual std::vector<asio::ip::udp::endpoint> own_addresses() { return {}; }
};

// True for the stand-in address that a connection carried through a relay reports as its
// `remote_addr` (240.0.0.0/8, which is never routed).
bool is_relay_path(const asio::ip::udp::endpoint& address);

// The way a connection's datagrams go: straight to the peer's UDP address, or through a relay.
enum class Path { direct, relay };

// "direct" or "relay".
std::string_view name(Path path);

struct EndpointOptions {
  // The socket's address; the default [::]:0 takes IPv4 and IPv6 on a port the system picks.
  asio::ip::udp::endpoint bind_addr{asio::ip::address_v6::any(), 0};
  // A connection with no packet from its peer for this long ends ("timed out").
  std::chrono::milliseconds idle_timeout{30'000};
  // An idle connection sends a ping this often so that it does not time out while both peers live.
  std::chrono::milliseconds keep_alive{5'000};
  // A handshake that has not completed by then fails.
  std::chrono::milliseconds handshake_timeout{10'000};
  // Starting round-trip estimate; a low value keeps the first flights from being paced out.
  std::chrono::microseconds initial_rtt{2'000};
  // Bidirectional streams a peer may have open at once on one connection.
  std::uint64_t max_streams_per_connection = 128;
  // Incoming handshakes waiting for `accept()`; more are dropped.
  std::size_t max_pending_incoming = 64;
  // Incoming handshakes not yet complete, in all and from one source (an IPv4 address, an IPv6
  // /64 or a relayed endpoint id). An Initial past its source's share is dropped before any state
  // is made for it. At the total, a newcomer takes the place of the oldest handshake of the source
  // holding the most, unless that is its own source (then it is dropped): one source cannot keep
  // the others out.
  std::size_t max_pending_handshakes = 256;
  std::size_t max_pending_handshakes_per_source = 16;
  // Relayed peers given a stand-in address at once; a new one takes the stand-in of the peer
  // heard from least recently.
  std::size_t max_relay_stand_ins = 16384;
  // Use GSO/GRO when the kernel offers them (off: one datagram per system call slot).
  bool segmentation_offload = true;
  // Writes a log line for each connection made, saying its path (the node's endpoint does).
  bool log_connections = false;
  // Only for tests of the refusal path: dial without presenting this endpoint's key.
  bool dial_without_key = false;
  // Looks ids up and relays datagrams; none: direct addresses only.
  std::shared_ptr<Discovery> discovery;
  // Happy eyeballs: each further direct address is tried this much later, the relay after them
  // (at least three steps in, so that a working direct path wins).
  std::chrono::milliseconds dial_stagger{100};
};

// Counts of an endpoint's tables, for tests and benchmarks.
struct EndpointStats {
  std::size_t connections = 0;           // connections held, closing ones included
  std::size_t pending_handshakes = 0;    // incoming handshakes not yet complete
  std::uint64_t dropped_initials = 0;    // new connections turned away for lack of room
  std::uint64_t evictions = 0;           // pending handshakes closed to make room for another source's
  std::size_t stand_ins = 0;             // relayed peers holding a stand-in address
  std::uint64_t bytes_sent_direct = 0;   // datagram bytes sent on the UDP socket, by every connection
  std::uint64_t bytes_sent_relayed = 0;  // datagram bytes sent through relays
};

// How a connection ended.
struct CloseInfo {
  enum class Kind {
    closed_here,      // this side called `close` (or dropped the connection)
    closed_by_peer,   // the peer closed it with an application code
    transport_error,  // a QUIC or TLS failure, on either side (code is the QUIC error code)
    timed_out,        // idle time-out or handshake time-out
    endpoint_closed,  // this endpoint was closed
  };
  Kind kind = Kind::closed_here;
  std::uint64_t code = 0;
  std::string reason;

  // One sentence for logs, e.g. "closed by peer with code 1: not this stage's head".
  std::string message() const;
};

struct ConnectionHandle;
struct SendHalf;
struct RecvHalf;
struct EndpointCore;
struct EndpointOwner;

// The sending half of a bidirectional stream.
class SendStream {
 public:
  // Queues every byte (copied; at most a few MiB are buffered per stream, so a slow reader
  // slows the writer). Fails when the connection ends or the peer stops the stream.
  asio::awaitable<Result<void>> write_all(asio::const_buffer data);
  // Marks the end of the data; the peer's reads return 0 after the last byte.
  asio::awaitable<Result<void>> finish();
  // Abandons the stream with an application code; unsent data is dropped.
  void reset(std::uint64_t code);

  std::int64_t id() const;

 private:
  friend struct Access;
  std::shared_ptr<SendHalf> half_;
};

// The receiving half of a bidirectional stream.
class RecvStream {
 public:
  // Reads at least one byte into `into` and returns how many; 0 at the peer's finish. Bytes
  // that arrived before the connection ended can still be read.
  asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer into);
  // Everything up to the peer's finish; fails once more than `limit` bytes arrive.
  asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(std::size_t limit);
  // Tells the peer to stop sending, with an application code.
  void stop(std::uint64_t code);

  std::int64_t id() const;

 private:
  friend struct Access;
  std::shared_ptr<RecvHalf> half_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

// An established connection. Cheap to copy; all copies name the same connection.
class Connection {
 public:
  const EndpointId& remote_id() const;
  const std::string& alpn() const;
  // The peer's address on the connection's current path (a stand-in while relayed).
  asio::ip::udp::endpoint remote_addr() const;
  // Whether the connection runs through a relay or directly to `remote_addr` now.
  Path path() const;

  // Opens a stream; waits while the peer's stream limit is reached.
  asio::awaitable<Result<BiStream>> open_bi();
  // The next stream the peer opened.
  asio::awaitable<Result<BiStream>> accept_bi();
  // Closes at once with an application code and reason the peer will see; unsent data is lost.
  void close(std::uint64_t code, std::string_view reason);
  // Waits until the connection has ended, by either side, and says how.
  asio::awaitable<CloseInfo> closed();
  // For tests: the dialling side starts moving the connection to `remote`, a direct address or
  // the stand-in `remote_addr` it reported while relayed. It stays on its path until the peer
  // has answered on the new one (QUIC path validation), then switches; streams carry on.
  asio::awaitable<Result<void>> try_path(asio::ip::udp::endpoint remote);

 private:
  friend struct Access;
  std::shared_ptr<ConnectionHandle> handle_;
};

// A connection attempt that reached this endpoint; `accept()` completes its handshake.
class Incoming {
 public:
  asio::ip::udp::endpoint remote_addr() const;
  // The established connection, or why the handshake failed (wrong key, no key, unknown ALPN).
  asio::awaitable<Result<Connection>> accept();

 private:
  friend struct Access;
  std::shared_ptr<ConnectionHandle> handle_;
};

class Endpoint {
 public:
  // Binds a UDP socket on `executor` with the identity of `seed` (wiped after use here), accepting
  // the application protocols `alpns` from dialling peers.
  static Result<Endpoint> bind(asio::any_io_executor executor, std::span<const std::uint8_t, 32> seed,
                               std::vector<std::string> alpns, EndpointOptions options = {});

  const EndpointId& id() const;
  // The strand that runs this endpoint's QUIC state. A coroutine running on it (sockets it
  // copies to and from included) has reads and writes answered at once, without a thread hop.
  asio::any_io_executor executor() const;
  // The socket's bound addresses (a wildcard address is listed as bound).
  std::vector<asio::ip::udp::endpoint> local_addrs() const;
  // This endpoint's id with its loopback-reachable direct addresses; for tests and local peers.
  EndpointAddr local_endpoint_addr() const;

  // Dials `addr` with one application protocol; completes when the handshake is confirmed.
  asio::awaitable<Result<Connection>> connect(EndpointAddr addr, std::string alpn);
  // The next connection attempt; fails once the endpoint is closed.
  asio::awaitable<Result<Incoming>> accept();
  // Closes every connection (code 0) and the socket; pending accepts fail.
  void close();
  // The endpoint's counts as of now.
  asio::awaitable<EndpointStats> stats() const;

 private:
  friend struct Access;
  std::shared_ptr<EndpointOwner> owner_;
};

}  // namespace kavor::p2p
