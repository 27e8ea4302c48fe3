#include "p2p/endpoint.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "p2p/tls.h"
#include "p2p/udp.h"

namespace kavor::p2p {

using Strand = asio::strand<asio::any_io_executor>;

namespace {

constexpr std::size_t kCidLength = 16;
constexpr std::size_t kChunk = 64 * 1024;
// Bytes a writer may have queued on one stream before `write_all` waits for acknowledgements.
constexpr std::uint64_t kSendBuffer = 4 * 1024 * 1024;
constexpr std::uint64_t kStreamWindow = 1 * 1024 * 1024;
constexpr std::uint64_t kMaxStreamWindow = 16 * 1024 * 1024;
constexpr std::uint64_t kConnectionWindow = 4 * 1024 * 1024;
constexpr std::uint64_t kMaxConnectionWindow = 24 * 1024 * 1024;
constexpr std::size_t kMaxConnections = 4096;
// Datagram payload towards a peer on this machine (an IPv4 datagram holds at most 65507).
constexpr std::size_t kLoopbackPayload = 65000;
constexpr std::size_t kHandshakePayload = 1452;
// An unanswered request of at most this many bytes has its ACK held for up to kAckHold, well
// within the 25 ms acknowledgement delay the transport parameters allow.
constexpr std::size_t kLoneRequest = 4096;
constexpr ngtcp2_tstamp kAckHold = 500'000;
// Data arriving through a relay comes a packet per turn (the relay link reads one message at a
// time), and an ACK for each would double the relay's traffic; one ACK for whatever arrives within
// this hold serves as well. Far below the time a window's worth of data takes to arrive.
constexpr ngtcp2_tstamp kRelayedAckHold = 150'000;
// Relayed datagrams waiting for the strand.
constexpr std::size_t kRelayInbox = 4096;
// How long a dropped connection may keep delivering what it already queued before it closes.
constexpr auto kLinger = std::chrono::seconds(10);

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void random_bytes(std::uint8_t* out, std::size_t len) { gnutls_rnd(GNUTLS_RND_NONCE, out, len); }

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

asio::ip::udp::endpoint to_endpoint(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return {asio::ip::address_v4(b), ntohs(in->sin_port)};
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &in6->sin6_addr, 16);
  asio::ip::address_v6 v6(b, in6->sin6_scope_id);
  if (v6.is_v4_mapped()) return {asio::ip::make_address_v4(asio::ip::v4_mapped, v6), ntohs(in6->sin6_port)};
  return {v6, ntohs(in6->sin6_port)};
}

// The destination in the socket's own family (v4-mapped on a dual-stack IPv6 socket).
std::optional<std::pair<sockaddr_storage, socklen_t>> to_sockaddr(const asio::ip::udp::endpoint& ep, int family) {
  sockaddr_storage out{};
  asio::ip::address addr = ep.address();
  if (family == AF_INET) {
    if (!addr.is_v4()) return std::nullopt;
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(ep.port());
    auto b = addr.to_v4().to_bytes();
    std::memcpy(&in->sin_addr, b.data(), 4);
    return std::pair{out, static_cast<socklen_t>(sizeof(sockaddr_in))};
  }
  auto v6 = addr.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, addr.to_v4()) : addr.to_v6();
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(ep.port());
  in6->sin6_scope_id = v6.scope_id();
  auto b = v6.to_bytes();
  std::memcpy(&in6->sin6_addr, b.data(), 16);
  return std::pair{out, static_cast<socklen_t>(sizeof(sockaddr_in6))};
}

std::string describe_transport(std::uint64_t code) {
  if ((code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
    const auto alert = static_cast<gnutls_alert_description_t>(code & 0xff);
    const char* name = gnutls_alert_get_name(alert);
    return "TLS alert " + std::to_string(code & 0xff) + (name ? std::string(" (") + name + ")" : "");
  }
  return {};
}

// Completions of awaited operations are collected while the strand works and handed out when its
// turn ends, never from inside the QUIC engine. Handing out dispatches: a coroutine on an idle
// executor resumes right here, on the thread that just read its packet, and whatever it writes
// next leaves in the same turn (its packet carries the ACK that would otherwise go alone). Inside
// an operation's own initiation they are posted instead, so a coroutine never resumes within its
// own suspension.
struct Turn {
  using Completion = std::move_only_function<void(bool may_dispatch)>;
  static inline thread_local int depth = 0;
  static inline thread_local int initiating = 0;
  static inline thread_local bool draining = false;
  static inline thread_local std::deque<Completion> queue;

  Turn() { ++depth; }
  ~Turn() {
    if (--depth == 0 && !draining) drain();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  static void add(Completion c) {
    queue.push_back(std::move(c));
    if (depth == 0 && !draining) drain();
  }
  static void drain() {
    draining = true;
    while (!queue.empty()) {
      auto c = std::move(queue.front());
      queue.pop_front();
      c(initiating == 0);
    }
    draining = false;
  }
};

// Posts `fn` to the strand as a turn of its own.
template <typename Fn>
void post_turn(const Strand& strand, Fn fn) {
  asio::post(strand, [fn = std::move(fn)]() mutable {
    Turn turn;
    fn();
  });
}

// An operation parked on the strand until the QUIC state can answer it. `complete` runs on the
// strand and hands the result to the waiting coroutine; it takes effect once.
template <typename T>
struct Op {
  explicit Op(Strand s) : strand(std::move(s)) {}
  Strand strand;
  std::move_only_function<void(Result<T>)> deliver;
  // Runs on the strand before a cancellation completes the operation.
  std::function<void()> on_cancel;

  bool pending() const { return static_cast<bool>(deliver); }

  void complete(Result<T> result) {
    if (!deliver) return;
    auto d = std::move(deliver);
    deliver = nullptr;
    d(std::move(result));
  }
};
template <typename T>
using OpPtr = std::shared_ptr<Op<T>>;

// Hands `op`'s result to `handler` when the current turn ends, and lets the awaiting coroutine
// cancel it.
template <typename T, typename Handler>
void park(const OpPtr<T>& op, Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto ex = asio::get_associated_executor(handler, op->strand);
  op->deliver = [h = std::move(handler), ex](Result<T> result) mutable {
    Turn::add([h = std::move(h), ex, result = std::move(result)](bool may_dispatch) mutable {
      if (may_dispatch) {
        asio::dispatch(ex, asio::append(std::move(h), std::move(result)));
      } else {
        asio::post(ex, asio::append(std::move(h), std::move(result)));
      }
    });
  };
  // The cancellation handler stays in the slot until the coroutine's next operation replaces
  // it; by then it only finds a completed op and does nothing.
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<Op<T>>(op), strand = op->strand](asio::cancellation_type) {
      post_turn(strand, [weak] {
        auto op = weak.lock();
        if (!op || !op->pending()) return;
        if (op->on_cancel) op->on_cancel();
        op->complete(fail("cancelled"));
      });
    });
  }
}

// Runs `start(op)` on the strand; completes when something completes `op`, or with "cancelled"
// when the awaiting coroutine is cancelled. A coroutine already running inside the strand (one
// resumed at the end of a turn) gets an immediate answer without suspending.
template <typename T, typename Start>
asio::awaitable<Result<T>> on_strand(Strand strand, Start start) {
  if (strand.running_in_this_thread()) {
    auto op = std::make_shared<Op<T>>(strand);
    std::optional<Result<T>> now;
    op->deliver = [&now](Result<T> result) { now = std::move(result); };
    {
      Turn turn;
      start(op);
    }
    if (now) co_return std::move(*now);
    // Still on the strand until the initiation below has run: nothing can complete `op` first.
    auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<T>)>(
        [op](auto handler) { park<T>(op, std::move(handler)); }, asio::use_awaitable);
    co_return co_await std::move(waiting);
  }
  auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<T>)>(
      [strand](auto handler, Start start) {
        auto op = std::make_shared<Op<T>>(strand);
        park<T>(op, std::move(handler));
        // Runs at once when the strand is idle: the operation starts without a thread hop.
        ++Turn::initiating;
        asio::dispatch(strand, [op, start = std::move(start)]() mutable {
          Turn turn;
          start(op);
        });
        --Turn::initiating;
      },
      asio::use_awaitable, std::move(start));
  co_return co_await std::move(waiting);
}

}  // namespace

struct ConnCore;

// Reuses stream buffers: a transfer would otherwise allocate and fault in a fresh 64 KiB
// block for every 64 KiB it moves. Strand-only; keeps at most kSpare blocks.
struct ChunkPool {
  static constexpr std::size_t kSpare = 128;
  std::vector<std::vector<std::uint8_t>> spare;

  std::vector<std::uint8_t> take() {
    if (spare.empty()) {
      std::vector<std::uint8_t> fresh;
      fresh.reserve(kChunk);
      return fresh;
    }
    auto chunk = std::move(spare.back());
    spare.pop_back();
    return chunk;
  }
  void give(std::vector<std::uint8_t>&& chunk) {
    if (spare.size() >= kSpare || chunk.capacity() != kChunk) return;
    chunk.clear();
    spare.push_back(std::move(chunk));
  }
  template <typename Deque>
  void give_all(Deque& chunks) {
    for (auto& c : chunks) give(std::move(c));
    chunks.clear();
  }
};

struct StreamCore {
  ConnCore* conn = nullptr;  // the connection outlives its streams (handles keep it)
  ChunkPool* pool = nullptr;  // the endpoint's, which outlives the connection
  std::int64_t id = -1;
  bool remote = false;
  bool closed = false;  // QUIC has closed both directions
  bool credited = false;
  bool send_released = false, recv_released = false;

  // Sending: full chunks of kChunk bytes but the last, kept until acknowledged.
  std::deque<std::vector<std::uint8_t>> chunks;
  std::uint64_t base = 0, sent = 0, end = 0, acked = 0;
  bool fin_wanted = false, fin_sent = false, send_done = false;
  bool queued = false, blocked = false;
  OpPtr<void> writer;
  const std::uint8_t* write_data = nullptr;
  std::size_t write_left = 0;

  // Receiving: bytes not yet read; QUIC flow control bounds them.
  std::deque<std::vector<std::uint8_t>> received;
  std::size_t read_pos = 0;
  std::uint64_t buffered = 0;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;
  OpPtr<std::size_t> reader;
  bool delivery_queued = false;
  std::uint8_t* read_into = nullptr;
  std::size_t read_capacity = 0;
  // Bytes written straight into the waiting reader's buffer, not yet handed over.
  std::size_t read_filled = 0;

  bool has_pending_send() const { return !send_done && (sent < end || (fin_wanted && !fin_sent)); }
  bool delivered() const { return send_done || closed || (fin_sent && acked >= end); }

  std::size_t pending_vecs(std::array<ngtcp2_vec, 4>& vec) const {
    std::size_t n = 0;
    std::size_t idx = static_cast<std::size_t>((sent - base) / kChunk);
    std::size_t inner = static_cast<std::size_t>((sent - base) % kChunk);
    for (; idx < chunks.size() && n < vec.size(); ++idx, inner = 0) {
      if (chunks[idx].size() > inner) vec[n++] = {const_cast<std::uint8_t*>(chunks[idx].data() + inner), chunks[idx].size() - inner};
    }
    return n;
  }

  // Copies as much of the parked write as the send buffer takes.
  void take_from_writer() {
    while (write_left > 0 && end - base < kSendBuffer) {
      if (chunks.empty() || chunks.back().size() == kChunk) chunks.push_back(pool->take());
      auto& last = chunks.back();
      const std::size_t n = std::min({write_left, kChunk - last.size(), static_cast<std::size_t>(kSendBuffer - (end - base))});
      last.insert(last.end(), write_data, write_data + n);
      write_data += n;
      write_left -= n;
      end += n;
    }
  }

  void on_acked(std::uint64_t upto) {
    acked = std::max(acked, upto);
    while (!chunks.empty() && chunks.front().size() == kChunk && base + kChunk <= acked) {
      pool->give(std::move(chunks.front()));
      chunks.pop_front();
      base += kChunk;
    }
  }
};

enum class State { handshaking, established, closing, draining, gone };

struct ConnectionHandle;
BiStream make_bi(const std::shared_ptr<ConnectionHandle>& handle, const std::shared_ptr<StreamCore>& stream);

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  explicit EndpointCore(asio::any_io_executor ex) : strand(asio::make_strand(ex)), socket(strand) {}

  Strand strand;
  asio::ip::udp::socket socket;
  EndpointOptions options;
  EndpointId id;
  std::vector<std::string> alpns;
  std::optional<tls::Credentials> credentials;
  std::optional<tls::Credentials> keyless;
  sockaddr_storage local{};
  socklen_t local_len = 0;
  int family = AF_INET6;
  udp::Offload offload;
  udp::Receiver receiver;
  ChunkPool pool;
  std::array<std::uint8_t, 32> reset_secret{};

  std::unordered_map<std::string, std::shared_ptr<ConnCore>> by_cid;
  std::unordered_set<std::shared_ptr<ConnCore>> conns;
  std::deque<std::shared_ptr<ConnCore>> incoming;
  std::deque<std::function<void()>> accept_waiters;
  bool closed = false;

  std::vector<std::uint8_t> tx;
  std::vector<std::shared_ptr<ConnCore>> dirty;
  // Streams that received data in the batch being read; their readers get it all at once when
  // the batch is done, not one packet's worth each.
  std::vector<std::shared_ptr<StreamCore>> arrived;
  bool flush_posted = false;
  bool send_blocked = false;
  struct Held {
    std::vector<std::uint8_t> data;
    sockaddr_storage to;
    socklen_t to_len;
    std::size_t segment;
  };
  std::optional<Held> held;

  // Relayed peers appear to QUIC as stand-in addresses 240.0.0.0 + n, port 1.
  std::mutex relay_mutex;
  std::vector<EndpointId> relayed_ids;
  std::map<EndpointId, std::uint32_t> relayed_index;
  asio::ip::udp::endpoint relay_address(const EndpointId& id);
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
    {
      Turn turn;
      feed();
      deliver_arrived();
    }
    Turn turn;
    hold_lone_acks();
    flush_dirty();
  }
  void mark_dirty(const std::shared_ptr<ConnCore>& conn);
  void flush_dirty();
  bool transmit(const sockaddr_storage& to, socklen_t to_len, const std::uint8_t* data, std::size_t len,
                std::size_t segment);
  void wait_writable();
  void close_all();
  void wake_acceptors();
};

struct ConnCore : std::enable_shared_from_this<ConnCore> {
  ConnCore(std::shared_ptr<EndpointCore> endpoint, bool is_server)
      : ep(std::move(endpoint)), server(is_server), timer(ep->strand), linger(ep->strand) {}
  ~ConnCore() { release_quic(); }

  std::shared_ptr<EndpointCore> ep;
  bool server;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  State state = State::handshaking;
  EndpointId expected;
  EndpointId remote_id;
  std::string alpn;
  std::string failure;
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  std::vector<std::string> cids;
  std::optional<CloseInfo> close_info;
  std::vector<std::function<void()>> handshake_waiters;
  std::vector<OpPtr<CloseInfo>> closed_waiters;

  std::unordered_map<std::int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::shared_ptr<StreamCore>> accept_queue;
  std::deque<std::pair<OpPtr<BiStream>, std::shared_ptr<ConnectionHandle>>> accept_waiters;
  std::deque<std::pair<OpPtr<BiStream>, std::shared_ptr<ConnectionHandle>>> open_waiters;
  std::deque<std::shared_ptr<StreamCore>> send_queue;
  std::vector<std::shared_ptr<StreamCore>> blocked;
  std::vector<std::uint8_t> close_packet;
  bool dirty = false;
  bool user_gone = false;
  bool closing_when_delivered = false;
  // Bytes of packets read in the current receive batch.
  std::size_t batch_bytes = 0;
  // Flushed since it was established (so the server's HANDSHAKE_DONE has gone out).
  bool settled = false;

  asio::steady_timer timer;
  asio::steady_timer linger;
  ngtcp2_tstamp armed = UINT64_MAX;
  std::uint64_t timer_generation = 0;

  ngtcp2_path path() {
    return {{reinterpret_cast<ngtcp2_sockaddr*>(&ep->local), ep->local_len},
            {reinterpret_cast<ngtcp2_sockaddr*>(&remote), remote_len},
            nullptr};
  }

  bool live() const { return state == State::handshaking || state == State::established; }

  Error lost() const {
    return Error(close_info ? close_info->message() : std::string("closed")).context("connection lost");
  }

  void release_quic() {
    if (conn) ngtcp2_conn_del(conn);
    conn = nullptr;
    if (session) gnutls_deinit(session);
    session = nullptr;
  }

  static ngtcp2_callbacks callbacks(bool server);
  Result<void> setup(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, std::uint32_t version,
                     const ngtcp2_cid* original_dcid);

  std::shared_ptr<StreamCore> find_stream(std::int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  std::shared_ptr<StreamCore> add_stream(std::int64_t id, bool is_remote) {
    auto s = std::make_shared<StreamCore>();
    s->conn = this;
    s->pool = &ep->pool;
    s->id = id;
    s->remote = is_remote;
    streams[id] = s;
    return s;
  }

  void on_packet(const sockaddr* from, socklen_t from_len, const std::uint8_t* data, std::size_t len);
  void flush();
  void service();
  void arm_timer();
  void arm_at(ngtcp2_tstamp at);
  void on_timer();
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
};

// User-side handles. Their destructors hand the release to the strand.
struct EndpointOwner {
  std::shared_ptr<EndpointCore> core;
  ~EndpointOwner() {
    post_turn(core->strand, [c = core] { c->close_all(); });
  }
};

struct ConnectionHandle {
  std::shared_ptr<EndpointOwner> owner;
  std::shared_ptr<ConnCore> core;
  // Written on the strand before any `Connection` copy exists; read-only afterwards.
  EndpointId remote_id;
  std::string alpn;
  asio::ip::udp::endpoint remote_addr;
  ~ConnectionHandle() {
    post_turn(core->ep->strand, [c = core] { c->on_user_gone(); });
  }
};

struct SendHalf {
  std::shared_ptr<ConnectionHandle> conn;
  std::shared_ptr<StreamCore> stream;
  ~SendHalf() {
    post_turn(conn->core->ep->strand, [c = conn, s = stream] {
      s->send_released = true;
      if (!s->fin_wanted && !s->send_done && c->core->live()) {
        s->fin_wanted = true;
        c->core->enqueue(s);
        c->core->ep->mark_dirty(c->core);
      }
      c->core->maybe_credit(*s);
    });
  }
};

struct RecvHalf {
  std::shared_ptr<ConnectionHandle> conn;
  std::shared_ptr<StreamCore> stream;
  ~RecvHalf() {
    post_turn(conn->core->ep->strand, [c = conn, s = stream] {
      s->recv_released = true;
      auto& core = *c->core;
      const bool at_end = s->fin_received && s->buffered == 0;
      if (s->buffered > 0) {
        const auto n = s->buffered;
        s->pool->give_all(s->received);
        s->read_pos = 0;
        s->buffered = 0;
        if (core.conn && core.live()) ngtcp2_conn_extend_max_offset(core.conn, n);
      }
      if (!at_end && !s->reset_code && !s->closed && core.conn && core.live()) {
        ngtcp2_conn_shutdown_stream_read(core.conn, s->id, 0);
        core.ep->mark_dirty(c->core);
      }
      core.maybe_credit(*s);
    });
  }
};

struct Access {
  static BiStream bi(std::shared_ptr<ConnectionHandle> handle, std::shared_ptr<StreamCore> stream) {
    BiStream out;
    // Built in place: a temporary's destructor would release the stream.
    out.send.half_ = std::make_shared<SendHalf>();
    out.send.half_->conn = handle;
    out.send.half_->stream = stream;
    out.recv.half_ = std::make_shared<RecvHalf>();
    out.recv.half_->conn = handle;
    out.recv.half_->stream = stream;
    return out;
  }
  static Connection connection(std::shared_ptr<ConnectionHandle> handle) {
    Connection c;
    c.handle_ = std::move(handle);
    return c;
  }
  static Incoming incoming(std::shared_ptr<ConnectionHandle> handle) {
    Incoming i;
    i.handle_ = std::move(handle);
    return i;
  }
  static Endpoint endpoint(std::shared_ptr<EndpointOwner> owner) {
    Endpoint e;
    e.owner_ = std::move(owner);
    return e;
  }
};

BiStream make_bi(const std::shared_ptr<ConnectionHandle>& handle, const std::shared_ptr<StreamCore>& stream) {
  return Access::bi(handle, stream);
}

namespace {

ConnCore* core_of(void* user_data) { return static_cast<ConnCore*>(user_data); }

int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<ConnCore*>(ref->user_data);
  auto key = tls::peer_key(session);
  if (!key) {
    c->failure = "the peer presented no Ed25519 key";
    return -1;
  }
  if (!c->server && *key != c->expected) {
    c->failure = "the peer's key " + key->short_text() + " is not the dialled id " + c->expected.short_text();
    return -1;
  }
  c->remote_id = *key;
  return 0;
}

ngtcp2_conn* conn_from_ref(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnCore*>(ref->user_data)->conn; }

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

int cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user_data) {
  auto* c = core_of(user_data);
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes;
  do {
    random_bytes(bytes.data(), cidlen);
  } while (c->ep->by_cid.contains(cid_key(bytes.data(), cidlen)));
  ngtcp2_cid_init(cid, bytes.data(), cidlen);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep->reset_secret.data(), c->ep->reset_secret.size(),
                                                   cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  auto key = cid_key(cid->data, cid->datalen);
  c->ep->by_cid[key] = c->shared_from_this();
  c->cids.push_back(std::move(key));
  return 0;
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto* c = core_of(user_data);
  auto key = cid_key(cid->data, cid->datalen);
  auto it = c->ep->by_cid.find(key);
  if (it != c->ep->by_cid.end() && it->second.get() == c) c->ep->by_cid.erase(it);
  std::erase(c->cids, key);
  return 0;
}

int cb_handshake_completed(ngtcp2_conn*, void* user_data) {
  auto* c = core_of(user_data);
  // A server's handshake completes only after it has checked the client's key.
  if (c->server) c->on_established();
  return 0;
}

int cb_handshake_confirmed(ngtcp2_conn*, void* user_data) {
  auto* c = core_of(user_data);
  if (!c->server) c->on_established();
  return 0;
}

int cb_stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
  auto* c = core_of(user_data);
  if (!ngtcp2_is_bidi_stream(stream_id)) return 0;
  auto s = c->add_stream(stream_id, true);
  while (!c->accept_waiters.empty()) {
    auto [op, handle] = std::move(c->accept_waiters.front());
    c->accept_waiters.pop_front();
    if (op->pending()) {
      op->complete(make_bi(handle, s));
      return 0;
    }
  }
  c->accept_queue.push_back(s);
  return 0;
}

int cb_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* user_data, void*) {
  auto* c = core_of(user_data);
  auto s = c->find_stream(stream_id);
  if (!s) {
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  if (s->recv_released) {
    ngtcp2_conn_extend_max_offset(conn, len);
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, len);
  } else if (len > 0) {
    // A waiting reader takes the bytes straight into its buffer; the rest is kept.
    if (s->reader && s->reader->pending() && s->received.empty() && s->read_filled < s->read_capacity) {
      const std::size_t direct = std::min(len, s->read_capacity - s->read_filled);
      std::memcpy(s->read_into + s->read_filled, data, direct);
      s->read_filled += direct;
      data += direct;
      len -= direct;
    }
  }
  if (len > 0 && !s->recv_released) {
    if (s->received.empty() || s->received.back().size() + len > kChunk) {
      if (len <= kChunk) {
        s->received.push_back(s->pool->take());
      } else {
        s->received.emplace_back();
        s->received.back().reserve(len);
      }
    }
    auto& last = s->received.back();
    last.insert(last.end(), data, data + len);
    s->buffered += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  if (!s->delivery_queued && s->reader) {
    s->delivery_queued = true;
    c->ep->arrived.push_back(std::move(s));
  }
  return 0;
}

int cb_acked(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t len, void* user_data, void*) {
  auto* c = core_of(user_data);
  auto s = c->find_stream(stream_id);
  if (!s) return 0;
  s->on_acked(offset + len);
  c->pump_writer(s);
  if (c->closing_when_delivered) c->check_delivered();
  return 0;
}

int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t code, void* user_data,
                    void*) {
  auto* c = core_of(user_data);
  auto s = c->find_stream(stream_id);
  if (!s) return 0;
  s->closed = true;
  if (s->has_pending_send() || s->write_left > 0) {
    s->send_done = true;
    if (s->writer) {
      s->writer->complete(fail("the peer stopped the stream with code " + std::to_string(code)));
      s->writer.reset();
      s->write_left = 0;
    }
  }
  s->pool->give_all(s->chunks);
  if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !s->fin_received && !s->reset_code) {
    s->reset_code = code;
  }
  c->deliver(*s);
  c->dequeue(s);
  c->maybe_credit(*s);
  if (c->closing_when_delivered) c->check_delivered();
  return 0;
}

int cb_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code, void* user_data, void*) {
  auto* c = core_of(user_data);
  if (auto s = c->find_stream(stream_id); s && !s->fin_received) {
    s->reset_code = code;
    c->deliver(*s);
  }
  return 0;
}

int cb_stream_stop_sending(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; }

int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data, void*) {
  core_of(user_data)->service();
  return 0;
}

int cb_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
  auto* c = core_of(user_data);
  // Opening streams inside a callback is not allowed; the next flush serves the waiters.
  if (!c->open_waiters.empty()) c->ep->mark_dirty(c->shared_from_this());
  return 0;
}

}  // namespace

ngtcp2_callbacks ConnCore::callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.handshake_completed = cb_handshake_completed;
  cb.handshake_confirmed = cb_handshake_confirmed;
  cb.stream_open = cb_stream_open;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.stream_stop_sending = cb_stream_stop_sending;
  cb.extend_max_stream_data = cb_extend_max_stream_data;
  cb.extend_max_local_streams_bidi = cb_extend_max_local_streams_bidi;
  return cb;
}

Result<void> ConnCore::setup(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, std::uint32_t version,
                             const ngtcp2_cid* original_dcid) {
  const auto& opt = ep->options;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.initial_rtt = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(opt.initial_rtt).count());
  settings.handshake_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(opt.handshake_timeout).count());
  const auto peer = to_endpoint(reinterpret_cast<const sockaddr*>(&remote));
  if (peer.address().is_loopback() || is_relay_path(peer)) {
    // The loopback interface carries 64 KiB datagrams and never needs path MTU discovery, nor
    // does a relay (its TCP connections carry datagrams of any size): large packets cut the
    // per-packet work (headers, AEAD calls, system calls) many times over.
    settings.max_tx_udp_payload_size = kLoopbackPayload;
    settings.no_tx_udp_payload_size_shaping = 1;
  }
  settings.max_window = kMaxConnectionWindow;
  settings.max_stream_window = kMaxStreamWindow;
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // Acknowledge at once: the ACK then rides on a reply written in the same turn instead of
  // leaving alone a few microseconds later (ngtcp2 delays it by an eighth of the RTT).
  settings.ack_thresh = 1;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = kConnectionWindow;
  params.initial_max_streams_bidi = opt.max_streams_per_connection;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(opt.idle_timeout).count());
  params.disable_active_migration = 1;
  params.active_connection_id_limit = 4;
  if (server) {
    params.original_dcid = *original_dcid;
    params.stateless_reset_token_present = 1;
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep->reset_secret.data(),
                                                     ep->reset_secret.size(), &scid) != 0) {
      return fail("making a stateless reset token");
    }
  }

  const auto cb = callbacks(server);
  auto p = path();
  int rv = server ? ngtcp2_conn_server_new(&conn, &dcid, &scid, &p, version, &cb, &settings, &params, nullptr, this)
                  : ngtcp2_conn_client_new(&conn, &dcid, &scid, &p, version, &cb, &settings, &params, nullptr, this);
  if (rv != 0) {
    conn = nullptr;
    return fail(std::string("creating the QUIC connection: ") + ngtcp2_strerror(rv));
  }
  ref.get_conn = conn_from_ref;
  ref.user_data = this;
  tls::SessionSetup tls_setup;
  tls_setup.server = server;
  tls_setup.credentials = (!server && opt.dial_without_key) ? &*ep->keyless : &*ep->credentials;
  tls_setup.alpns = server ? ep->alpns : std::vector<std::string>{alpn};
  tls_setup.conn_ref = &ref;
  tls_setup.verify = verify_peer;
  auto s = tls::new_session(tls_setup);
  if (!s) return fail(s.error());
  session = *s;
  ngtcp2_conn_set_tls_native_handle(conn, session);

  auto self = shared_from_this();
  auto register_cid = [&](const ngtcp2_cid& cid) {
    auto key = cid_key(cid.data, cid.datalen);
    ep->by_cid[key] = self;
    cids.push_back(std::move(key));
  };
  register_cid(scid);
  if (original_dcid) register_cid(*original_dcid);
  ep->conns.insert(self);
  return {};
}

void ConnCore::on_packet(const sockaddr* from, socklen_t from_len, const std::uint8_t* data, std::size_t len) {
  if (state == State::closing) {
    // Our close may have been lost; answer with it again.
    if (!close_packet.empty()) ep->transmit(remote, remote_len, close_packet.data(), close_packet.size(), close_packet.size());
    return;
  }
  if (!live() || !conn) return;
  auto self = shared_from_this();
  ngtcp2_path p{{reinterpret_cast<ngtcp2_sockaddr*>(&ep->local), ep->local_len},
                {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(from)), from_len},
                nullptr};
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, data, len, now_ts());
  if (rv == 0) {
    batch_bytes += len;
    ep->mark_dirty(self);
    return;
  }
  switch (rv) {
    case NGTCP2_ERR_DRAINING: enter_draining(); return;
    case NGTCP2_ERR_DROP_CONN:
      finish_close({CloseInfo::Kind::transport_error, 0, failure.empty() ? "dropped" : failure});
      remove();
      return;
    default: close_transport(rv); return;
  }
}

void ConnCore::on_established() {
  if (state != State::handshaking) return;
  state = State::established;
  alpn = tls::selected_alpn(session);
  const auto keep_alive = std::chrono::duration_cast<std::chrono::nanoseconds>(ep->options.keep_alive).count();
  if (keep_alive > 0) ngtcp2_conn_set_keep_alive_timeout(conn, static_cast<ngtcp2_duration>(keep_alive));
  auto waiters = std::move(handshake_waiters);
  handshake_waiters.clear();
  for (auto& w : waiters) w();
}

void ConnCore::enqueue(const std::shared_ptr<StreamCore>& s) {
  if (s->queued || s->blocked || !s->has_pending_send()) return;
  s->queued = true;
  send_queue.push_back(s);
}

void ConnCore::dequeue(const std::shared_ptr<StreamCore>& s) {
  if (!s->queued) return;
  s->queued = false;
  std::erase(send_queue, s);
}

void ConnCore::consumed(StreamCore& s, std::size_t n) {
  if (!conn || !live() || n == 0) return;
  ngtcp2_conn_extend_max_offset(conn, n);
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
  ep->mark_dirty(shared_from_this());
}

void ConnCore::deliver(StreamCore& s) {
  if (!s.reader || !s.reader->pending()) return;
  if (s.buffered > 0 || s.read_filled > 0) {
    const std::size_t direct = s.read_filled;
    std::size_t copied = direct;
    s.read_filled = 0;
    while (copied < s.read_capacity && !s.received.empty()) {
      auto& front = s.received.front();
      const std::size_t n = std::min(s.read_capacity - copied, front.size() - s.read_pos);
      std::memcpy(s.read_into + copied, front.data() + s.read_pos, n);
      copied += n;
      s.read_pos += n;
      if (s.read_pos == front.size()) {
        s.pool->give(std::move(front));
        s.received.pop_front();
        s.read_pos = 0;
      }
    }
    s.buffered -= copied - direct;
    auto reader = std::move(s.reader);
    consumed(s, copied);
    reader->complete(copied);
  } else if (s.fin_received) {
    s.reader->complete(std::size_t{0});
  } else if (s.reset_code) {
    s.reader->complete(fail("the peer reset the stream with code " + std::to_string(*s.reset_code)));
  } else if (!live()) {
    s.reader->complete(fail(lost()));
  } else {
    return;
  }
  s.reader.reset();
}

void ConnCore::pump_writer(const std::shared_ptr<StreamCore>& s) {
  if (s->writer && !s->writer->pending()) {
    s->writer.reset();
    s->write_left = 0;
  }
  if (s->write_left > 0) {
    s->take_from_writer();
    if (s->write_left == 0 && s->writer) {
      s->writer->complete({});
      s->writer.reset();
    }
  }
  enqueue(s);
  if (!send_queue.empty()) ep->mark_dirty(shared_from_this());
}

void ConnCore::maybe_credit(StreamCore& s) {
  if (!s.remote || s.credited || !s.closed || !s.send_released || !s.recv_released) return;
  s.credited = true;
  streams.erase(s.id);
  if (conn && live()) {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    ep->mark_dirty(shared_from_this());
  }
}

void ConnCore::service() {
  if (!conn || !live()) return;
  if (!blocked.empty() && ngtcp2_conn_get_max_data_left(conn) > 0) {
    auto list = std::move(blocked);
    blocked.clear();
    for (auto& s : list) {
      if (s->send_done || s->closed) continue;
      if (ngtcp2_conn_get_max_stream_data_left(conn, s->id) > 0) {
        s->blocked = false;
        enqueue(s);
      } else {
        blocked.push_back(s);
      }
    }
  }
}

void ConnCore::serve_open_waiters() {
  while (!open_waiters.empty() && state == State::established) {
    auto& [op, handle] = open_waiters.front();
    if (!op->pending()) {
      open_waiters.pop_front();
      continue;
    }
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;
    if (rv != 0) {
      op->complete(fail(std::string("opening a stream: ") + ngtcp2_strerror(rv)));
    } else {
      op->complete(make_bi(handle, add_stream(id, false)));
    }
    open_waiters.pop_front();
  }
}

void ConnCore::flush() {
  dirty = false;
  if (!conn || !live()) return;
  auto self = shared_from_this();
  if (ep->send_blocked) {
    ep->mark_dirty(self);
    return;
  }
  serve_open_waiters();
  service();
  const ngtcp2_tstamp ts = now_ts();
  // Handshake packets are padded to the buffer they are written into: keep those to the size
  // any path carries.
  const std::size_t max_packet = state == State::handshaking
                                     ? std::min<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), kHandshakePayload)
                                     : ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  const std::size_t quantum = std::max<std::size_t>(ngtcp2_conn_get_send_quantum(conn), max_packet);
  const std::size_t max_batch = std::clamp<std::size_t>(60000 / max_packet, 1, 64);
  if (ep->tx.size() < max_batch * max_packet) ep->tx.resize(max_batch * max_packet);
  std::uint8_t* buf = ep->tx.data();
  std::size_t off = 0, packets = 0, total = 0;
  ngtcp2_pkt_info pi{};
  bool stalled = false;

  for (;;) {
    std::shared_ptr<StreamCore> s = send_queue.empty() ? nullptr : send_queue.front();
    std::array<ngtcp2_vec, 4> vec;
    std::size_t nvec = 0;
    std::int64_t sid = -1;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      sid = s->id;
      nvec = s->pending_vecs(vec);
      if (s->fin_wanted && !s->fin_sent) {
        std::uint64_t covered = 0;
        for (std::size_t i = 0; i < nvec; ++i) covered += vec[i].len;
        if (s->sent + covered == s->end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    ngtcp2_ssize accepted = -1;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, nullptr, &pi, buf + off, max_packet, &accepted, flags, sid,
                                                     vec.data(), nvec, ts);
    if (s && accepted >= 0) {
      s->sent += static_cast<std::uint64_t>(accepted);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->end) s->fin_sent = true;
      if (!s->has_pending_send()) {
        dequeue(s);
      } else if (send_queue.size() > 1) {
        send_queue.pop_front();
        send_queue.push_back(s);
      }
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (s && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        dequeue(s);
        s->blocked = true;
        blocked.push_back(s);
        continue;
      }
      if (s && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        dequeue(s);
        s->send_done = true;
        continue;
      }
      if (off > 0) ep->transmit(remote, remote_len, buf, off, max_packet);
      close_transport(static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    off += static_cast<std::size_t>(n);
    total += static_cast<std::size_t>(n);
    ++packets;
    // GSO needs equal segments: a short packet ends the batch.
    if (static_cast<std::size_t>(n) < max_packet || packets == max_batch) {
      const bool ok = ep->transmit(remote, remote_len, buf, off, max_packet);
      off = 0;
      packets = 0;
      if (!ok) {
        stalled = true;
        break;
      }
    }
    if (total >= quantum) break;
  }
  if (off > 0 && !ep->transmit(remote, remote_len, buf, off, max_packet)) stalled = true;
  if (state == State::established && !stalled) settled = true;
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  if (stalled) ep->mark_dirty(self);
  arm_timer();
  // Data is waiting on pacing or the congestion window: look again shortly even if no timer of
  // ngtcp2's is due, rather than waiting for the peer's next packet.
  constexpr ngtcp2_tstamp kRetry = 200'000;
  if (!stalled && !send_queue.empty() && (armed == UINT64_MAX || armed > ts + kRetry)) arm_at(ts + kRetry);
}

void ConnCore::arm_timer() {
  if (!conn) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  // An earlier wake-up is already set and re-arms as needed; one at most 100 us later than
  // needed is kept too, since moving the timer costs a system call every time.
  constexpr ngtcp2_tstamp kSlack = 100'000;
  if (expiry >= armed || (armed != UINT64_MAX && armed - expiry <= kSlack)) return;
  arm_at(expiry);
}

void ConnCore::arm_at(ngtcp2_tstamp at) {
  armed = at;
  const auto generation = ++timer_generation;
  if (at <= now_ts()) {
    // Already due (often pacing's next send time): a posted handler skips the timer's system calls.
    post_turn(ep->strand, [self = shared_from_this(), generation] {
      if (generation != self->timer_generation) return;
      self->armed = UINT64_MAX;
      self->on_timer();
    });
    return;
  }
  timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
  timer.async_wait([self = shared_from_this(), generation](boost::system::error_code ec) {
    if (ec || generation != self->timer_generation) return;
    Turn turn;
    self->armed = UINT64_MAX;
    self->on_timer();
  });
}

void ConnCore::on_timer() {
  if (state == State::closing || state == State::draining) {
    remove();
    return;
  }
  if (!live() || !conn) return;
  auto self = shared_from_this();
  const int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    finish_close({CloseInfo::Kind::timed_out, 0, "no packet from the peer within the idle time-out"});
    remove();
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    finish_close({CloseInfo::Kind::timed_out, 0, "the handshake did not complete in time"});
    remove();
    return;
  }
  if (rv != 0) {
    close_transport(rv);
    return;
  }
  flush();
}

void ConnCore::send_close(const ngtcp2_connection_close_error& cc) {
  close_packet.assign(NGTCP2_MAX_UDP_PAYLOAD_SIZE, 0);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn, nullptr, &pi, close_packet.data(), close_packet.size(),
                                                    &cc, now_ts());
  if (n <= 0) {
    close_packet.clear();
    return;
  }
  close_packet.resize(static_cast<std::size_t>(n));
  if (!ep->send_blocked) {
    ep->transmit(remote, remote_len, close_packet.data(), close_packet.size(), close_packet.size());
  } else {
    // The held batch goes first; this one is tried directly and may be lost like any datagram.
    udp::send(ep->socket.native_handle(), reinterpret_cast<const sockaddr*>(&remote), remote_len,
              close_packet.data(), close_packet.size(), close_packet.size(), ep->offload);
  }
}

void ConnCore::close_app(std::uint64_t code, const std::string& reason, CloseInfo::Kind kind) {
  if (!live() || !conn) return;
  auto self = shared_from_this();
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_application_error(&cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  send_close(cc);
  finish_close({kind, code, reason});
  start_closing_period();
}

void ConnCore::close_transport(int liberr) {
  if (!live() || !conn) return;
  auto self = shared_from_this();
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
  }
  send_close(cc);
  std::string reason = failure;
  if (reason.empty()) reason = describe_transport(cc.error_code);
  if (reason.empty()) reason = ngtcp2_strerror(liberr);
  finish_close({CloseInfo::Kind::transport_error, cc.error_code, reason});
  start_closing_period();
}

void ConnCore::enter_draining() {
  ngtcp2_connection_close_error cc;
  ngtcp2_conn_get_connection_close_error(conn, &cc);
  CloseInfo info;
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION: info = {CloseInfo::Kind::closed_by_peer, cc.error_code, reason}; break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE: info = {CloseInfo::Kind::timed_out, 0, reason}; break;
    default:
      if (reason.empty()) reason = describe_transport(cc.error_code);
      if (!failure.empty()) reason = failure;
      info = {CloseInfo::Kind::transport_error, cc.error_code, reason};
  }
  finish_close(std::move(info));
  state = State::draining;
  start_closing_period();
}

void ConnCore::start_closing_period() {
  if (state == State::gone) return;
  if (state != State::draining) state = State::closing;
  const ngtcp2_duration pto = conn ? ngtcp2_conn_get_pto(conn) : 0;
  arm_at(now_ts() + 3 * pto);
}

void ConnCore::finish_close(CloseInfo info) {
  if (close_info) return;
  close_info = std::move(info);
  const State before = state;
  state = State::closing;  // nothing below may send
  auto waiters = std::move(handshake_waiters);
  handshake_waiters.clear();
  for (auto& w : waiters) w();
  for (auto& [op, handle] : accept_waiters) op->complete(fail(lost()));
  accept_waiters.clear();
  for (auto& [op, handle] : open_waiters) op->complete(fail(lost()));
  open_waiters.clear();
  for (auto& [id, s] : streams) {
    deliver(*s);
    if (s->writer) {
      s->writer->complete(fail(lost()));
      s->writer.reset();
      s->write_left = 0;
    }
  }
  for (auto& op : closed_waiters) op->complete(*close_info);
  closed_waiters.clear();
  send_queue.clear();
  blocked.clear();
  state = before;
  linger.cancel();
}

void ConnCore::remove() {
  if (state == State::gone) return;
  auto self = shared_from_this();
  if (!close_info) finish_close({CloseInfo::Kind::endpoint_closed, 0, ""});
  state = State::gone;
  for (auto& key : cids) {
    auto it = ep->by_cid.find(key);
    if (it != ep->by_cid.end() && it->second == self) ep->by_cid.erase(it);
  }
  cids.clear();
  ep->conns.erase(self);
  std::erase(ep->incoming, self);
  ++timer_generation;
  timer.cancel();
  linger.cancel();
  accept_queue.clear();
  streams.clear();
  release_quic();
}

void ConnCore::check_delivered() {
  for (auto& [id, s] : streams) {
    if (!s->delivered()) return;
  }
  closing_when_delivered = false;
  // Not from inside an ngtcp2 callback: post the close.
  post_turn(ep->strand, [self = shared_from_this()] { self->close_app(0, "", CloseInfo::Kind::closed_here); });
}

void ConnCore::on_user_gone() {
  user_gone = true;
  if (!live()) return;
  if (state == State::handshaking) {
    close_app(0, "", CloseInfo::Kind::closed_here);
    return;
  }
  // Let what the streams already queued reach the peer first, within limits.
  closing_when_delivered = true;
  check_delivered();
  linger.expires_after(kLinger);
  linger.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    Turn turn;
    if (!ec) self->close_app(0, "", CloseInfo::Kind::closed_here);
  });
}

// ---- endpoint

void EndpointCore::start_reading() {
  socket.async_wait(asio::ip::udp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->closed) return;
    self->on_readable();
  });
}

void EndpointCore::on_readable() {
  const int fd = socket.native_handle();
  for (int round = 0; round < 8 && !closed; ++round) {
    int n = 0;
    take_in([&] {
      n = receiver.receive(fd);
      if (n <= 0) return;
      receiver.for_each([&](const sockaddr* from, socklen_t len, const std::uint8_t* data, std::size_t size) {
        on_datagram(from, len, data, size);
      });
    });
    if (n == -EAGAIN || n == -EWOULDBLOCK) break;
    // A short batch emptied the queue; the wait below re-arms the socket (epoll_ctl), which
    // reports anything that arrived since, so no further read just to see EAGAIN.
    if (n >= 0 && n < static_cast<int>(udp::Receiver::kMessages)) break;
  }
  if (!closed) start_reading();
}

void EndpointCore::on_datagram(const sockaddr* from, socklen_t from_len, const std::uint8_t* data, std::size_t len) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLength) != 0) return;
  if (auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
    auto conn = it->second;
    conn->on_packet(from, from_len, data, len);
    return;
  }
  if (closed) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  if (incoming.size() >= options.max_pending_incoming || conns.size() >= kMaxConnections) return;

  auto c = std::make_shared<ConnCore>(shared_from_this(), true);
  std::memcpy(&c->remote, from, from_len);
  c->remote_len = from_len;
  ngtcp2_cid scid;
  std::array<std::uint8_t, kCidLength> bytes;
  random_bytes(bytes.data(), bytes.size());
  ngtcp2_cid_init(&scid, bytes.data(), bytes.size());
  if (!c->setup(hd.scid, scid, hd.version, &hd.dcid)) {
    c->remove();
    return;
  }
  c->on_packet(from, from_len, data, len);
  if (c->state == State::gone || c->close_info) {
    c->remove();
    return;
  }
  incoming.push_back(c);
  wake_acceptors();
}

void EndpointCore::wake_acceptors() {
  while (!accept_waiters.empty() && (!incoming.empty() || closed)) {
    auto w = std::move(accept_waiters.front());
    accept_waiters.pop_front();
    w();
  }
}

void EndpointCore::mark_dirty(const std::shared_ptr<ConnCore>& conn) {
  if (!conn->dirty) {
    conn->dirty = true;
    dirty.push_back(conn);
  }
  if (!flush_posted && !send_blocked) {
    flush_posted = true;
    post_turn(strand, [self = shared_from_this()] {
      self->flush_posted = false;
      self->flush_dirty();
    });
  }
}

void EndpointCore::flush_dirty() {
  if (send_blocked) return;
  auto list = std::move(dirty);
  dirty.clear();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (send_blocked) {
      // Keep the rest for when the socket drains.
      for (; i < list.size(); ++i) dirty.push_back(list[i]);
      return;
    }
    // Skipped when it has been flushed since it was marked (a reply written in the same turn).
    if (!list[i]->dirty) continue;
    list[i]->flush();
  }
}

asio::ip::udp::endpoint EndpointCore::relay_address(const EndpointId& id) {
  std::lock_guard lock(relay_mutex);
  auto [it, added] = relayed_index.try_emplace(id, static_cast<std::uint32_t>(relayed_ids.size()));
  if (added) relayed_ids.push_back(id);
  return {asio::ip::address_v4(0xF0000001u + it->second), 1};
}

std::optional<EndpointId> EndpointCore::relayed_id(const sockaddr* sa) {
  const auto ep = to_endpoint(sa);
  if (!is_relay_path(ep)) return std::nullopt;
  const auto index = ep.address().to_v4().to_uint() - 0xF0000001u;
  std::lock_guard lock(relay_mutex);
  if (index >= relayed_ids.size()) return std::nullopt;
  return relayed_ids[index];
}

void EndpointCore::relayed_arrived(const EndpointId& from, std::span<const std::uint8_t> datagram) {
  bool first = false;
  {
    std::lock_guard lock(inbox_mutex);
    // A strand that falls this far behind loses datagrams, as a full socket buffer would.
    if (inbox.size() >= kRelayInbox) return;
    first = inbox.empty();
    if (!inbox_spare.empty()) {
      inbox.push_back(std::move(inbox_spare.back()));
      inbox_spare.pop_back();
      inbox.back().from = from;
      inbox.back().data.assign(datagram.begin(), datagram.end());
    } else {
      inbox.push_back({from, {datagram.begin(), datagram.end()}});
    }
  }
  // Not a turn of its own: on_relayed ends its turns where a socket read does.
  if (first) asio::post(strand, [self = shared_from_this()] { self->on_relayed(); });
}

void EndpointCore::on_relayed() {
  std::vector<Relayed> batch;
  {
    std::lock_guard lock(inbox_mutex);
    batch.swap(inbox);
  }
  if (!closed) {
    take_in([&] {
      for (const auto& r : batch) {
        auto from_addr = to_sockaddr(relay_address(r.from), family);
        if (!from_addr) continue;
        on_datagram(reinterpret_cast<const sockaddr*>(&from_addr->first), from_addr->second, r.data.data(),
                    r.data.size());
      }
    });
  }
  std::lock_guard lock(inbox_mutex);
  for (auto& r : batch) {
    if (inbox_spare.size() >= 64) break;
    inbox_spare.push_back(std::move(r));
  }
}

void EndpointCore::hold_lone_acks() {
  for (auto& c : dirty) {
    const std::size_t received = std::exchange(c->batch_bytes, 0);
    // A small request that was not answered within the turn: its reply is likely on the way
    // (through a local TCP hop, say), and the ACK can ride on it rather than go alone. Only
    // when nothing of ours is in flight or waiting, so no retransmission or window update waits.
    // Bulk through a relay is held briefly whatever is in flight: the timer sends all that waits.
    if (!c->dirty || received == 0 || c->state != State::established || !c->settled || !c->conn ||
        !c->send_queue.empty() || !c->blocked.empty() || !c->open_waiters.empty() || c->closing_when_delivered) {
      continue;
    }
    ngtcp2_tstamp hold = kAckHold;
    if (received > kLoneRequest) {
      if (!is_relay_path(to_endpoint(reinterpret_cast<const sockaddr*>(&c->remote)))) continue;
      hold = kRelayedAckHold;
    } else {
      ngtcp2_conn_stat stat;
      ngtcp2_conn_get_conn_stat(c->conn, &stat);
      if (stat.bytes_in_flight > 0) continue;
    }
    c->dirty = false;
    const ngtcp2_tstamp at = now_ts() + hold;
    if (c->armed == UINT64_MAX || c->armed > at) c->arm_at(at);
  }
}

void EndpointCore::deliver_arrived() {
  auto list = std::move(arrived);
  arrived.clear();
  for (auto& s : list) {
    s->delivery_queued = false;
    // Queued only while a read is pending, whose handle keeps the connection alive.
    s->conn->deliver(*s);
  }
}

bool EndpointCore::transmit(const sockaddr_storage& to, socklen_t to_len, const std::uint8_t* data, std::size_t len,
                            std::size_t segment) {
  if (options.discovery) {
    if (auto id = relayed_id(reinterpret_cast<const sockaddr*>(&to))) {
      for (std::size_t off = 0; off < len; off += segment) {
        options.discovery->send_relayed(*id, {data + off, std::min(segment, len - off)});
      }
      return true;
    }
  }
  if (closed && !socket.is_open()) return true;
  const int rv = udp::send(socket.native_handle(), reinterpret_cast<const sockaddr*>(&to), to_len, data, len, segment,
                           offload);
  if (rv == -EAGAIN || rv == -EWOULDBLOCK || rv == -ENOBUFS) {
    held = Held{std::vector<std::uint8_t>(data, data + len), to, to_len, segment};
    send_blocked = true;
    wait_writable();
    return false;
  }
  return true;  // other failures count as loss; QUIC recovers or times out
}

void EndpointCore::wait_writable() {
  socket.async_wait(asio::ip::udp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
    Turn turn;
    if (ec || !self->held) {
      self->send_blocked = false;
      self->held.reset();
      return;
    }
    auto& h = *self->held;
    const int rv = udp::send(self->socket.native_handle(), reinterpret_cast<const sockaddr*>(&h.to), h.to_len,
                             h.data.data(), h.data.size(), h.segment, self->offload);
    if (rv == -EAGAIN || rv == -EWOULDBLOCK || rv == -ENOBUFS) {
      self->wait_writable();
      return;
    }
    self->held.reset();
    self->send_blocked = false;
    self->flush_dirty();
  });
}

void EndpointCore::close_all() {
  if (closed) return;
  closed = true;
  if (options.discovery) options.discovery->detach();
  auto all = std::vector<std::shared_ptr<ConnCore>>(conns.begin(), conns.end());
  for (auto& c : all) {
    c->close_app(0, "", CloseInfo::Kind::endpoint_closed);
    c->remove();
  }
  incoming.clear();
  wake_acceptors();
  boost::system::error_code ignored;
  socket.close(ignored);
}

namespace {

// Closes the endpoints of an execution context that is going away. A connection, its streams and
// the coroutines parked on them hold one another, and the endpoint, until a turn on the strand
// lets them go; a context that was stopped with endpoints open runs no such turn, and without
// this they would outlive it.
class ContextEndpoints final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ContextEndpoints(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<EndpointCore>& core) {
    std::lock_guard lock(mutex_);
    std::erase_if(cores_, [](const auto& weak) { return weak.expired(); });
    cores_.push_back(core);
  }

 private:
  // Called once no thread runs the context, so the strands' state is ours to touch; what the
  // closing completes is posted and destroyed with the context's other handlers.
  void shutdown() override {
    std::vector<std::weak_ptr<EndpointCore>> cores;
    {
      std::lock_guard lock(mutex_);
      cores.swap(cores_);
    }
    for (auto& weak : cores) {
      if (auto core = weak.lock()) {
        Turn turn;
        core->close_all();
      }
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<EndpointCore>> cores_;
};

}  // namespace

// ---- public handles

Result<Endpoint> Endpoint::bind(asio::any_io_executor executor, std::span<const std::uint8_t, 32> seed,
                                std::vector<std::string> alpns, EndpointOptions options) {
  auto core = std::make_shared<EndpointCore>(executor);
  core->options = options;
  core->alpns = std::move(alpns);
  core->id = EndpointId::from_seed(seed);
  auto credentials = tls::Credentials::from_seed(seed);
  if (!credentials) return fail(std::move(credentials.error()).context("preparing the endpoint's key"));
  core->credentials = std::move(*credentials);
  if (options.dial_without_key) {
    auto keyless = tls::Credentials::without_key();
    if (!keyless) return fail(keyless.error());
    core->keyless = std::move(*keyless);
  }
  random_bytes(core->reset_secret.data(), core->reset_secret.size());

  boost::system::error_code ec;
  const auto protocol = options.bind_addr.protocol();
  core->socket.open(protocol, ec);
  if (!ec) core->family = options.bind_addr.address().is_v4() ? AF_INET : AF_INET6;
  if (!ec) core->offload = udp::tune(core->socket.native_handle(), core->family, options.segmentation_offload);
  if (!ec) core->socket.bind(options.bind_addr, ec);
  if (!ec) core->socket.non_blocking(true, ec);
  if (ec) {
    return fail(Error(ec.message()).context("binding UDP " + options.bind_addr.address().to_string() + " port " +
                                            std::to_string(options.bind_addr.port())));
  }
  core->local_len = sizeof core->local;
  getsockname(core->socket.native_handle(), reinterpret_cast<sockaddr*>(&core->local), &core->local_len);
  asio::use_service<ContextEndpoints>(asio::query(executor, asio::execution::context)).add(core);
  post_turn(core->strand, [core] { core->start_reading(); });
  if (options.discovery) {
    options.discovery->attach(
        core->id, {to_endpoint(reinterpret_cast<const sockaddr*>(&core->local))},
        [weak = std::weak_ptr<EndpointCore>(core)](const EndpointId& from, std::span<const std::uint8_t> datagram) {
          auto c = weak.lock();
          if (!c) return;
          c->relayed_arrived(from, datagram);
        });
  }
  auto owner = std::make_shared<EndpointOwner>();
  owner->core = core;
  return Access::endpoint(std::move(owner));
}

const EndpointId& Endpoint::id() const { return owner_->core->id; }

asio::any_io_executor Endpoint::executor() const { return owner_->core->strand; }

std::vector<asio::ip::udp::endpoint> Endpoint::local_addrs() const {
  return {to_endpoint(reinterpret_cast<const sockaddr*>(&owner_->core->local))};
}

EndpointAddr Endpoint::local_endpoint_addr() const {
  EndpointAddr addr{id(), {}};
  for (auto ep : local_addrs()) {
    if (!ep.address().is_unspecified()) {
      addr.direct_addresses.push_back(ep);
    } else if (ep.address().is_v4()) {
      addr.direct_addresses.emplace_back(asio::ip::address_v4::loopback(), ep.port());
    } else {
      addr.direct_addresses.emplace_back(asio::ip::address_v6::loopback(), ep.port());
      addr.direct_addresses.emplace_back(asio::ip::address_v4::loopback(), ep.port());
    }
  }
  return addr;
}

bool is_relay_path(const asio::ip::udp::endpoint& address) {
  return address.address().is_v4() && (address.address().to_v4().to_uint() >> 24) == 240;
}

namespace {

// One handshake, to the first usable address of `addr`.
asio::awaitable<Result<Connection>> dial_one(std::shared_ptr<EndpointOwner> owner, EndpointAddr addr, std::string alpn) {
  auto core = owner->core;
  return on_strand<Connection>(core->strand, [owner, core, addr = std::move(addr),
                                              alpn = std::move(alpn)](OpPtr<Connection> op) {
    if (core->closed) return op->complete(fail("the endpoint is closed"));
    std::optional<std::pair<sockaddr_storage, socklen_t>> target;
    for (const auto& a : addr.direct_addresses) {
      if ((target = to_sockaddr(a, core->family))) break;
    }
    if (!target) return op->complete(fail("no usable address for " + addr.id.short_text()));
    auto c = std::make_shared<ConnCore>(core, false);
    c->expected = addr.id;
    c->alpn = alpn;
    c->remote = target->first;
    c->remote_len = target->second;
    std::array<std::uint8_t, 18> dcid_bytes;
    std::array<std::uint8_t, kCidLength> scid_bytes;
    random_bytes(dcid_bytes.data(), dcid_bytes.size());
    random_bytes(scid_bytes.data(), scid_bytes.size());
    ngtcp2_cid dcid, scid;
    ngtcp2_cid_init(&dcid, dcid_bytes.data(), dcid_bytes.size());
    ngtcp2_cid_init(&scid, scid_bytes.data(), scid_bytes.size());
    if (auto r = c->setup(dcid, scid, NGTCP2_PROTO_VER_V1, nullptr); !r) {
      c->remove();
      return op->complete(fail(r.error()));
    }
    auto handle = std::make_shared<ConnectionHandle>();
    handle->owner = owner;
    handle->core = c;
    c->handshake_waiters.push_back([op, handle, c = c.get()] {
      if (c->state == State::established && !c->close_info) {
        handle->remote_id = c->remote_id;
        handle->alpn = c->alpn;
        handle->remote_addr = to_endpoint(reinterpret_cast<const sockaddr*>(&c->remote));
        op->complete(Access::connection(handle));
      } else {
        op->complete(fail(Error(c->close_info ? c->close_info->message() : "closed").context("handshake failed")));
      }
    });
    c->flush();
  });
}

}  // namespace

asio::awaitable<Result<Connection>> Endpoint::connect(EndpointAddr addr, std::string alpn) {
  auto owner = owner_;
  auto core = owner->core;
  auto discovery = core->options.discovery;
  if (!discovery) {
    auto only = dial_one(owner, std::move(addr), std::move(alpn));
    co_return co_await std::move(only);
  }
  std::vector<asio::ip::udp::endpoint> direct = addr.direct_addresses;
  if (direct.empty()) {
    auto looking = discovery->resolve(addr.id);
    direct = co_await std::move(looking);
  }
  std::vector<asio::ip::udp::endpoint> candidates;
  for (const auto& a : direct) {
    if (!is_relay_path(a) && to_sockaddr(a, core->family)) candidates.push_back(a);
  }
  const std::size_t direct_count = candidates.size();
  if (discovery->can_relay(addr.id)) candidates.push_back(core->relay_address(addr.id));
  if (candidates.empty()) co_return fail("no address or relay known for " + addr.id.short_text());
  if (candidates.size() == 1) {
    auto only = dial_one(owner, EndpointAddr{addr.id, candidates}, std::move(alpn));
    co_return co_await std::move(only);
  }

  // Every path races; the first handshake to complete wins and later winners are dropped
  // (which closes them).
  auto ex = co_await asio::this_coro::executor;
  using Results = asio::experimental::concurrent_channel<void(boost::system::error_code, Result<Connection>)>;
  auto results = std::make_shared<Results>(ex, candidates.size());
  auto won = std::make_shared<std::atomic<bool>>(false);
  const auto stagger = core->options.dial_stagger;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto steps = i < direct_count ? i : (direct_count == 0 ? 0 : std::max<std::size_t>(direct_count, 3));
    const auto delay = stagger * static_cast<long>(steps);
    EndpointAddr one{addr.id, {candidates[i]}};
    asio::co_spawn(
        ex,
        [owner, results, won, delay, one, alpn, ex]() -> asio::awaitable<void> {
          if (delay.count() > 0) {
            asio::steady_timer wait(ex);
            wait.expires_after(delay);
            co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          if (won->load()) {
            results->try_send(boost::system::error_code{}, fail("another path won"));
            co_return;
          }
          auto attempt = dial_one(owner, one, alpn);
          auto r = co_await std::move(attempt);
          if (r && won->load()) co_return;  // a later finisher: dropping it closes it at once
          results->try_send(boost::system::error_code{}, std::move(r));
        },
        asio::detached);
  }
  std::optional<Error> last;
  for (std::size_t got = 0; got < candidates.size(); ++got) {
    auto [ec, r] = co_await results->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (r) {
      won->store(true);
      co_return std::move(*r);
    }
    last = r.error();
  }
  co_return fail(last ? *last : Error("no path answered"));
}

asio::awaitable<Result<Incoming>> Endpoint::accept() {
  auto owner = owner_;
  auto core = owner->core;
  return on_strand<Incoming>(core->strand, [owner, core](OpPtr<Incoming> op) {
    auto serve = [owner, core, op] {
      if (!op->pending()) return false;
      if (core->incoming.empty()) {
        op->complete(fail("the endpoint is closed"));
        return true;
      }
      auto c = core->incoming.front();
      core->incoming.pop_front();
      auto handle = std::make_shared<ConnectionHandle>();
      handle->owner = owner;
      handle->core = c;
      handle->remote_addr = to_endpoint(reinterpret_cast<const sockaddr*>(&c->remote));
      op->complete(Access::incoming(handle));
      return true;
    };
    if (!core->incoming.empty() || core->closed) {
      serve();
      return;
    }
    // A cancelled accept returns false and leaves the connection to the next waiter.
    core->accept_waiters.push_back([serve] { serve(); });
  });
}

void Endpoint::close() {
  auto core = owner_->core;
  post_turn(core->strand, [core] { core->close_all(); });
}

asio::ip::udp::endpoint Incoming::remote_addr() const { return handle_->remote_addr; }

asio::awaitable<Result<Connection>> Incoming::accept() {
  auto handle = handle_;
  return on_strand<Connection>(handle->core->ep->strand, [handle](OpPtr<Connection> op) {
    auto finish = [op, handle] {
      auto* c = handle->core.get();
      if (c->state == State::established && !c->close_info) {
        handle->remote_id = c->remote_id;
        handle->alpn = c->alpn;
        op->complete(Access::connection(handle));
      } else {
        op->complete(fail(Error(c->close_info ? c->close_info->message() : "closed").context("handshake failed")));
      }
    };
    auto* c = handle->core.get();
    if (c->state == State::handshaking && !c->close_info) {
      c->handshake_waiters.push_back(finish);
    } else {
      finish();
    }
  });
}

const EndpointId& Connection::remote_id() const { return handle_->remote_id; }
const std::string& Connection::alpn() const { return handle_->alpn; }
asio::ip::udp::endpoint Connection::remote_addr() const { return handle_->remote_addr; }

asio::awaitable<Result<BiStream>> Connection::open_bi() {
  auto handle = handle_;
  return on_strand<BiStream>(handle->core->ep->strand, [handle](OpPtr<BiStream> op) {
    auto c = handle->core;
    if (!c->live() || c->close_info) return op->complete(fail(c->lost()));
    c->open_waiters.emplace_back(op, handle);
    c->serve_open_waiters();
  });
}

asio::awaitable<Result<BiStream>> Connection::accept_bi() {
  auto handle = handle_;
  return on_strand<BiStream>(handle->core->ep->strand, [handle](OpPtr<BiStream> op) {
    auto c = handle->core;
    if (!c->accept_queue.empty()) {
      auto s = c->accept_queue.front();
      c->accept_queue.pop_front();
      return op->complete(make_bi(handle, s));
    }
    if (!c->live() || c->close_info) return op->complete(fail(c->lost()));
    c->accept_waiters.emplace_back(op, handle);
  });
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  auto c = handle_->core;
  post_turn(c->ep->strand, [c, code, reason = std::string(reason)] {
    c->close_app(code, reason, CloseInfo::Kind::closed_here);
  });
}

asio::awaitable<CloseInfo> Connection::closed() {
  auto handle = handle_;
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto waiting = on_strand<CloseInfo>(handle->core->ep->strand, [handle](OpPtr<CloseInfo> op) {
    auto c = handle->core;
    if (c->close_info) return op->complete(*c->close_info);
    c->closed_waiters.push_back(op);
  });
  auto r = co_await std::move(waiting);
  if (!r) co_return CloseInfo{CloseInfo::Kind::closed_here, 0, r.error().message()};
  co_return *r;
}

std::int64_t SendStream::id() const { return half_->stream->id; }
std::int64_t RecvStream::id() const { return half_->stream->id; }

asio::awaitable<Result<void>> SendStream::write_all(asio::const_buffer data) {
  auto half = half_;
  return on_strand<void>(half->conn->core->ep->strand, [half, data](OpPtr<void> op) {
    auto c = half->conn->core;
    auto s = half->stream;
    if (!c->live() || c->close_info) return op->complete(fail(c->lost()));
    if (s->send_done || s->closed) return op->complete(fail("the peer stopped the stream"));
    if (s->fin_wanted) return op->complete(fail("the stream is already finished"));
    if (data.size() == 0) return op->complete({});
    s->write_data = static_cast<const std::uint8_t*>(data.data());
    s->write_left = data.size();
    s->writer = op;
    c->pump_writer(s);
    c->flush();
  });
}

asio::awaitable<Result<void>> SendStream::finish() {
  auto half = half_;
  return on_strand<void>(half->conn->core->ep->strand, [half](OpPtr<void> op) {
    auto c = half->conn->core;
    auto s = half->stream;
    if (!c->live() || c->close_info) return op->complete(fail(c->lost()));
    if (s->send_done || s->closed) return op->complete(fail("the peer stopped the stream"));
    s->fin_wanted = true;
    c->enqueue(s);
    c->flush();
    op->complete({});
  });
}

void SendStream::reset(std::uint64_t code) {
  auto half = half_;
  post_turn(half->conn->core->ep->strand, [half, code] {
    auto c = half->conn->core;
    auto s = half->stream;
    if (!c->conn || !c->live() || s->send_done || s->closed) return;
    ngtcp2_conn_shutdown_stream_write(c->conn, s->id, code);
    s->send_done = true;
    c->dequeue(s);
    c->ep->mark_dirty(c);
  });
}

asio::awaitable<Result<std::size_t>> RecvStream::read(asio::mutable_buffer into) {
  auto half = half_;
  return on_strand<std::size_t>(half->conn->core->ep->strand, [half, into](OpPtr<std::size_t> op) {
    auto c = half->conn->core;
    auto s = half->stream;
    if (into.size() == 0) return op->complete(std::size_t{0});
    s->reader = op;
    s->read_into = static_cast<std::uint8_t*>(into.data());
    s->read_capacity = into.size();
    s->read_filled = 0;
    // Bytes already copied into the caller's buffer go back in front of the kept ones, for the
    // next read: a cancelled read (one that lost a race with a timer) returns nothing.
    op->on_cancel = [weak = std::weak_ptr<StreamCore>(s)] {
      auto s = weak.lock();
      if (!s || s->read_filled == 0) return;
      s->received.emplace_front(s->read_into, s->read_into + s->read_filled);
      s->read_pos = 0;
      s->buffered += s->read_filled;
      s->read_filled = 0;
    };
    c->deliver(*s);
  });
}

asio::awaitable<Result<std::vector<std::uint8_t>>> RecvStream::read_to_end(std::size_t limit) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(std::min<std::size_t>(limit + 1, 256 * 1024));
  for (;;) {
    auto n = co_await read(asio::buffer(buf));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    if (out.size() + *n > limit) {
      stop(0);
      co_return fail("the stream is longer than the limit of " + std::to_string(limit) + " bytes");
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

void RecvStream::stop(std::uint64_t code) {
  auto half = half_;
  post_turn(half->conn->core->ep->strand, [half, code] {
    auto c = half->conn->core;
    auto s = half->stream;
    if (!c->conn || !c->live() || s->closed || s->fin_received) return;
    ngtcp2_conn_shutdown_stream_read(c->conn, s->id, code);
    c->ep->mark_dirty(c);
  });
}

}  // namespace kavor::p2p
