// One QUIC connection of the endpoint: its ngtcp2 state, its streams and the state machine from
// handshake to removal. Internal to the p2p module.
//
// Thread-safety: none; everything here runs on the endpoint's strand. A `ConnCore` lives while
// the endpoint's tables or a user handle hold it; its ngtcp2 and TLS state go at `remove`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include "p2p/detail/completion.h"
#include "p2p/detail/stream_buffer.h"
#include "p2p/endpoint.h"

namespace kavor::p2p {

struct ConnCore;

// ngtcp2's clock: nanoseconds of the steady clock.
ngtcp2_tstamp now_ts();
void random_bytes(std::uint8_t* out, std::size_t len);
// The key under which the endpoint finds a connection by one of its connection ids.
std::string cid_key(const std::uint8_t* data, std::size_t len);

// Both directions of one bidirectional stream, with what the connection needs to schedule them.
struct StreamCore {
  StreamCore(ConnCore& c, ChunkPool& pool, std::int64_t stream_id, bool is_remote)
      : conn(&c), id(stream_id), remote(is_remote), out(pool), in(pool) {}

  ConnCore* conn;  // the connection outlives its streams (handles keep it)
  std::int64_t id;
  bool remote;                                        // the peer opened it
  bool closed = false;                                // QUIC has closed both directions
  bool credited = false;                              // the peer has been allowed one more stream in its place
  bool send_released = false, recv_released = false;  // the application dropped that half

  SendBuffer out;
  bool queued = false;   // in the connection's send queue
  bool blocked = false;  // waiting for flow-control credit from the peer
  OpPtr<void> writer;    // a `write_all` waiting for room in `out`

  RecvBuffer in;
  OpPtr<std::size_t> reader;     // a `read` waiting for bytes
  bool delivery_queued = false;  // listed in the endpoint's `arrived`

  bool has_pending_send() const { return out.has_pending(); }
  // Nothing this side queued is still on its way.
  bool delivered() const { return out.done || closed || out.all_acked(); }
};

enum class State { handshaking, established, closing, draining, gone };

// Where a connection's datagrams go now: written on the strand when its path changes, read by
// the public handles from any thread.
class LivePath {
 public:
  void set(const asio::ip::udp::endpoint& remote);
  asio::ip::udp::endpoint remote() const;
  Path path() const { return relayed_.load(std::memory_order_relaxed) ? Path::relay : Path::direct; }

 private:
  mutable std::mutex mutex_;
  asio::ip::udp::endpoint remote_;
  std::atomic<bool> relayed_ = false;
};

struct ConnCore : std::enable_shared_from_this<ConnCore> {
  ConnCore(std::shared_ptr<EndpointCore> endpoint, bool is_server);
  ~ConnCore() { release_quic(); }

  std::shared_ptr<EndpointCore> ep;
  bool server;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  State state = State::handshaking;
  EndpointId expected;  // a client's: the id that was dialled
  EndpointId remote_id;
  std::string alpn;
  std::string failure;  // why this side refused the peer, for the close reason
  // The peer's address on the current path (a relay stand-in for a relayed one); change it with
  // `set_remote`, which keeps `live_path` in step.
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  LivePath live_path;
  std::vector<std::string> cids;  // keys of this connection in the endpoint's `by_cid`
  std::string pending_source;     // a server's, while its handshake counts against its source
  std::optional<CloseInfo> close_info;
  std::vector<std::function<void()>> handshake_waiters;
  std::vector<OpPtr<CloseInfo>> closed_waiters;

  std::unordered_map<std::int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::shared_ptr<StreamCore>> accept_queue;
  std::deque<std::pair<OpPtr<BiStream>, std::shared_ptr<ConnectionHandle>>> accept_waiters;
  std::deque<std::pair<OpPtr<BiStream>, std::shared_ptr<ConnectionHandle>>> open_waiters;
  std::deque<std::shared_ptr<StreamCore>> send_queue;  // streams with bytes or a FIN to send, in turn
  std::vector<std::shared_ptr<StreamCore>> blocked;    // streams waiting for flow-control credit
  std::vector<std::uint8_t> close_packet;              // sent again to a peer still talking while closing
  bool dirty = false;                                  // listed in the endpoint's `dirty`
  bool user_gone = false;
  bool closing_when_delivered = false;
  // Bytes of packets read in the current receive batch.
  std::size_t batch_bytes = 0;
  // Flushed since it was established (so the server's HANDSHAKE_DONE has gone out).
  bool settled = false;
  std::chrono::steady_clock::time_point established_at;
  // A dialler's: the peer's address on the path being validated (`probing_len` 0: none).
  sockaddr_storage probing{};
  socklen_t probing_len = 0;
  // Came up through a relay, so the relay is the way back when a direct path falls silent.
  bool began_relayed = false;
  ngtcp2_tstamp last_heard = 0;         // when a packet last arrived
  ngtcp2_tstamp outstanding_since = 0;  // when data last began to wait for an answer
  // A dialler's: the peer's own addresses, where probes go to open a direct path.
  std::vector<asio::ip::udp::endpoint> punch_to;

  asio::steady_timer linger;
  ngtcp2_tstamp armed = UINT64_MAX;    // when the endpoint's `deadlines` wake it; UINT64_MAX: never
  std::uint64_t timer_generation = 0;  // bumped to orphan a wake-up already on its way

  ngtcp2_path path();
  // The local address ngtcp2 is told for a path to `to`: the endpoint's, or for a relayed path the
  // relay label. Relay and direct share one socket, and ngtcp2 migrates only between paths whose
  // local addresses differ; nothing is ever sent from the label.
  ngtcp2_addr local_for(const sockaddr* to);
  void set_remote(const sockaddr* to, socklen_t len);
  // Takes ngtcp2's current path as `remote` when it has changed, logging a dialler's switch.
  void follow_path();
  // Starts moving to `to`, which becomes the path once the peer answers there (the dialler only).
  Result<void> try_path(const asio::ip::udp::endpoint& to);
  // A dialler whose direct path stopped answering moves back to the relay it began on.
  void fall_back_if_silent(ngtcp2_tstamp now);
  // A dialler that began on the relay and is on a direct path: its silence is watched.
  bool watches_silence() const;
  // When the data in flight counts as unanswered; nothing when none is or silence is not watched.
  std::optional<ngtcp2_tstamp> silent_at() const;
  std::uint64_t bytes_in_flight() const;
  bool live() const { return state == State::handshaking || state == State::established; }
  Error lost() const;
  void release_quic();

  static ngtcp2_callbacks callbacks(bool server);
  Result<void> setup(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, std::uint32_t version,
                     const ngtcp2_cid* original_dcid);

  std::shared_ptr<StreamCore> find_stream(std::int64_t id);
  std::shared_ptr<StreamCore> add_stream(std::int64_t id, bool is_remote);

  void on_packet(const sockaddr* from, socklen_t from_len, const std::uint8_t* data, std::size_t len);
  void flush();
  void service();
  void arm_timer();
  void arm_at(ngtcp2_tstamp at);
  void on_timer();
  // The endpoint's `deadlines` found `armed` reached.
  void on_deadline();
  void on_established();
  void close_app(std::uint64_t code, const std::string& reason, CloseInfo::Kind kind);
  void close_transport(int liberr);
  void send_close(const ngtcp2_connection_close_error& cc);
  void enter_draining();
  void finish_close(CloseInfo info);
  void start_closing_period();
  void remove();
  void on_user_gone();
  void check_delivered();
  void enqueue(const std::shared_ptr<StreamCore>& s);
  void dequeue(const std::shared_ptr<StreamCore>& s);
  void consumed(StreamCore& s, std::size_t n);
  void deliver(StreamCore& s);
  void pump_writer(const std::shared_ptr<StreamCore>& s);
  void maybe_credit(StreamCore& s);
  void serve_open_waiters();
  // The application dropped a stream's half: finish it, or stop the peer and drop what it sent.
  void release_send(const std::shared_ptr<StreamCore>& s);
  void release_recv(const std::shared_ptr<StreamCore>& s);
};

}  // namespace kavor::p2p
