// The endpoint's side of the wire: one UDP socket and the relays, shared by every connection.
// Datagrams from either are routed to their connection by connection id (or start a new one);
// what the connections have to send leaves in batches once a turn's input has been taken in.
// Also decides when an ACK may wait for a reply to carry it. Internal to the p2p module.
//
// Thread-safety: `relayed_arrived` may be called from any thread; everything else runs on the
// strand.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <sys/socket.h>

#include "p2p/detail/completion.h"
#include "p2p/detail/deadlines.h"
#include "p2p/detail/stream_buffer.h"
#include "p2p/detail/traversal.h"
#include "p2p/endpoint.h"
#include "p2p/tls.h"
#include "p2p/udp.h"

namespace kavor::p2p {

struct ConnCore;
struct StreamCore;

// Length of the connection ids this endpoint issues.
inline constexpr std::size_t kCidLength = 16;

asio::ip::udp::endpoint to_endpoint(const sockaddr* sa);
// The destination in the socket's own family (v4-mapped on a dual-stack IPv6 socket).
std::optional<std::pair<sockaddr_storage, socklen_t>> to_sockaddr(const asio::ip::udp::endpoint& ep, int family);

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  explicit EndpointCore(asio::any_io_executor ex) : strand(asio::make_strand(ex)), socket(strand), deadlines(strand) {}

  Strand strand;
  asio::ip::udp::socket socket;
  Deadlines deadlines;  // the connections' timers
  EndpointOptions options;
  EndpointId id;
  std::vector<std::string> alpns;
  std::optional<tls::Credentials> credentials;
  std::optional<tls::Credentials> keyless;  // for `dial_without_key`
  sockaddr_storage local{};
  socklen_t local_len = 0;
  // The local address of relayed paths as ngtcp2 sees them (see `ConnCore::local_for`).
  sockaddr_storage relay_label{};
  socklen_t relay_label_len = 0;
  int family = AF_INET6;
  udp::Offload offload;
  udp::Receiver receiver;
  ChunkPool pool;
  std::array<std::uint8_t, 32> reset_secret{};

  std::unordered_map<std::string, std::shared_ptr<ConnCore>> by_cid;
  std::unordered_set<std::shared_ptr<ConnCore>> conns;
  std::deque<std::shared_ptr<ConnCore>> incoming;  // handshakes waiting for `accept()`
  std::deque<std::function<void()>> accept_waiters;
  bool closed = false;

  // Incoming handshakes not yet complete, oldest first, under their source's key (see
  // `handshake_source`); a connection's own key is its `pending_source`.
  std::unordered_map<std::string, std::deque<std::shared_ptr<ConnCore>>> pending;
  std::size_t pending_count = 0;
  std::uint64_t dropped_initials = 0;
  std::uint64_t evictions = 0;
  // The key a handshake from `from` counts under: its IPv4 address, its IPv6 /64 or the relayed
  // peer's id.
  std::string handshake_source(const sockaddr* from);
  enum class Room { none, free, by_eviction };
  // Whether a new handshake from `source` may start, and whether another must make way for it.
  Room room_for_handshake(const std::string& source) const;
  // Closes the oldest handshake of the source holding the most.
  void evict_pending();
  void list_pending(const std::shared_ptr<ConnCore>& conn, std::string source);
  // No longer pending (complete, failed or gone); harmless when it was not.
  void unlist_pending(ConnCore& conn);

  std::vector<std::uint8_t> tx;                  // packets being written, shared by every connection's flush
  std::vector<std::shared_ptr<ConnCore>> dirty;  // connections with something to send
  // Streams that received data in the batch being read; their readers get it all at once when
  // the batch is done, not one packet's worth each.
  std::vector<std::shared_ptr<StreamCore>> arrived;
  bool flush_posted = false;
  bool send_blocked = false;  // the socket buffer is full; `held` waits for room
  struct Held {
    std::vector<std::uint8_t> data;
    sockaddr_storage to;
    socklen_t to_len;
    std::size_t segment;
  };
  std::optional<Held> held;
  // Opens direct paths under relayed connections.
  Traversal traversal{*this};
  // Datagram bytes handed to the socket and to the relays (a held batch counts once).
  std::uint64_t bytes_direct = 0, bytes_relayed = 0;

  // Relayed peers appear to QUIC as stand-in addresses 240.0.0.0 + n, port 1. At most
  // `max_relay_stand_ins` of them: a new peer then takes the slot of the one least recently heard
  // from or dialled (a connection still open to that one would reach the new peer instead, whose
  // endpoint drops packets it has no connection for).
  std::mutex relay_mutex;
  std::vector<EndpointId> relayed_ids;  // index n: the peer behind 240.0.0.0 + n + 1
  std::map<EndpointId, std::uint32_t> relayed_index;
  std::list<std::uint32_t> relayed_use;                            // slots, least recently used first
  std::vector<std::list<std::uint32_t>::iterator> relayed_use_at;  // index n: slot n in `relayed_use`
  asio::ip::udp::endpoint relay_address(const EndpointId& id);
  std::size_t stand_ins();
  std::optional<EndpointId> relayed_id(const sockaddr* sa);
  // Datagrams from relays wait here for the strand, which takes all that came meanwhile (a
  // relay frame carries many) in one turn and flushes once, as after a socket read.
  struct Relayed {
    EndpointId from;
    std::vector<std::uint8_t> data;
  };
  std::mutex inbox_mutex;
  std::vector<Relayed> inbox, inbox_spare;
  void relayed_arrived(const EndpointId& from, std::span<const std::uint8_t> datagram);
  void on_relayed();

  void start_reading();
  void on_readable();
  void on_datagram(const sockaddr* from, socklen_t from_len, const std::uint8_t* data, std::size_t len);
  void deliver_arrived();
  void hold_lone_acks();
  // Hands what `feed` passes to on_datagram to QUIC the one way the socket and the relays share:
  // readers resume as the first turn ends, before the flush, so that a reply written at once
  // carries the ACK; then lone ACKs are held and the connections written to are flushed.
  template <typename Feed>
  void take_in(Feed feed) {
    struct TakingIn {
      bool& flag;
      explicit TakingIn(bool& f) : flag(f) { flag = true; }
      ~TakingIn() { flag = false; }
    } taking(taking_in);
    {
      Turn turn;
      feed();
      deliver_arrived();
    }
    Turn turn;
    hold_lone_acks();
    flush_dirty();
  }
  // Inside `take_in`, which flushes what was marked once its readers have answered.
  bool taking_in = false;
  void mark_dirty(const std::shared_ptr<ConnCore>& conn);
  void flush_dirty();
  // Sends `len` bytes to `to` as datagrams of `segment` bytes, through the relay for a stand-in
  // address. False when the socket is full: the batch is held and the flush resumes later.
  bool transmit(const sockaddr_storage& to, socklen_t to_len, const std::uint8_t* data, std::size_t len,
                std::size_t segment);
  void wait_writable();
  void close_all();
  void wake_acceptors();
};

}  // namespace kavor::p2p
