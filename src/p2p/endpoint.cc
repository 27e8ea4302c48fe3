/*
 * Turns calls on the public handles into work on the endpoint's strand, where the connection and
 * stream state is changed. A call that returns a result wraps it in an operation that the strand
 * completes, now or later from a waiter queue; calls such as `close`, `reset` and `stop` just post
 * a turn and return. Handles are shared, and destroying the last copy posts the release of what it
 * stood for. Incoming connections take two steps: `Endpoint::accept` takes one from the queue,
 * then `Incoming::accept` waits for its handshake.
 */
#include "p2p/endpoint.h"

#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>
#include <ngtcp2/ngtcp2.h>

#include "log.h"
#include "p2p/detail/completion.h"
#include "p2p/detail/connection.h"
#include "p2p/detail/dial.h"
#include "p2p/detail/handles.h"
#include "p2p/detail/socket.h"
#include "p2p/tls.h"
#include "p2p/udp.h"

namespace kavor::p2p {

namespace {

// A peer can make connections at will, so their lines are limited per kind.
void log_connection(std::string_view kind, std::string_view verb, const Connection& c) {
  // Static, so all endpoints in the process share one limiter.
  static LogLimiter limiter;
  limiter.line(kind, "p2p: " + std::string(verb) + " " + c.remote_id().short_text() + " via " +
                         std::string(name(c.path())) + " (" + c.alpn() + ")");
}

}  // namespace

// Handles hand their release to the strand.

EndpointOwner::~EndpointOwner() {
  // The lambda holds the core, which therefore outlives its owner until the turn has run. Handles
  // from `Endpoint::accept` and accepts still waiting hold the owner too, so the endpoint is not
  // closed under them.
  post_turn(core->strand, [c = core] { c->close_all(); });
}

ConnectionHandle::~ConnectionHandle() {
  post_turn(core->ep->strand, [c = core] { c->on_user_gone(); });
}

SendHalf::~SendHalf() {
  // Capturing the connection handle as well as the stream keeps the order right: the handle's
  // destructor, which posts `on_user_gone`, cannot run before this release has.
  post_turn(conn->core->ep->strand, [c = conn, s = stream] { c->core->release_send(s); });
}

RecvHalf::~RecvHalf() {
  post_turn(conn->core->ep->strand, [c = conn, s = stream] { c->core->release_recv(s); });
}

BiStream Access::bi(std::shared_ptr<ConnectionHandle> handle, std::shared_ptr<StreamCore> stream) {
  BiStream out;
  // Built in place: a temporary's destructor would release the stream.
  out.send.half_ = std::make_shared<SendHalf>();
  // Both halves share one handle and one stream, but each releases only its own direction, so
  // either may be dropped while the other stays in use.
  out.send.half_->conn = handle;
  out.send.half_->stream = stream;
  out.recv.half_ = std::make_shared<RecvHalf>();
  out.recv.half_->conn = handle;
  out.recv.half_->stream = stream;
  return out;
}

Connection Access::connection(std::shared_ptr<ConnectionHandle> handle) {
  Connection c;
  c.handle_ = std::move(handle);
  return c;
}

Incoming Access::incoming(std::shared_ptr<ConnectionHandle> handle) {
  Incoming i;
  i.handle_ = std::move(handle);
  return i;
}

Endpoint Access::endpoint(std::shared_ptr<EndpointOwner> owner) {
  Endpoint e;
  e.owner_ = std::move(owner);
  return e;
}

namespace {

// Closes the endpoints of an execution context that is going away. A connection, its streams and
// the coroutines parked on them hold one another, and the endpoint, until a turn on the strand
// lets them go; a context that was stopped with endpoints open runs no such turn, and without
// this they would outlive it.
class ContextEndpoints final : public asio::execution_context::service {
 public:
  // Asio finds a service by this id, so `use_service` in `bind` makes one instance per context and
  // returns the same one afterwards.
  static inline asio::execution_context::id id;
  explicit ContextEndpoints(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<EndpointCore>& core) {
    std::lock_guard lock(mutex_);
    // Dropping dead entries on each add keeps the list from growing in a process that opens and
    // closes many endpoints.
    std::erase_if(cores_, [](const auto& weak) { return weak.expired(); });
    cores_.push_back(core);
  }

 private:
  // Called once no thread runs the context, so the strands' state is ours to touch; what the
  // closing completes is posted and destroyed with the context's other handlers.
  void shutdown() override {
    // Taken out under the lock and closed after it, so `close_all` never runs with the mutex held.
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

Result<Endpoint> Endpoint::bind(asio::any_io_executor executor, std::span<const std::uint8_t, 32> seed,
                                std::vector<std::string> alpns, EndpointOptions options) {
  auto core = std::make_shared<EndpointCore>(executor);
  core->options = options;
  core->alpns = std::move(alpns);
  core->id = EndpointId::from_seed(seed);
  auto credentials = tls::Credentials::from_seed(seed);
  if (!credentials) return fail(std::move(credentials.error()).context("preparing the endpoint's key"));
  core->credentials = std::move(*credentials);
  // A second set of credentials, prepared only when the options ask for dialling without a key.
  if (options.dial_without_key) {
    auto keyless = tls::Credentials::without_key();
    if (!keyless) return fail(keyless.error());
    core->keyless = std::move(*keyless);
  }
  random_bytes(core->reset_secret.data(), core->reset_secret.size());

  // Each step below runs only if the ones before it succeeded, so `ec` keeps the first failure and
  // the single check at the end reports it.
  boost::system::error_code ec;
  const auto protocol = options.bind_addr.protocol();
  core->socket.open(protocol, ec);
  // Set before `tune`, which takes the family as an argument.
  if (!ec) core->family = options.bind_addr.address().is_v4() ? AF_INET : AF_INET6;
  if (!ec) core->offload = udp::tune(core->socket.native_handle(), core->family, options.segmentation_offload);
  if (!ec) core->socket.bind(options.bind_addr, ec);
  if (!ec) core->socket.non_blocking(true, ec);
  if (ec) {
    return fail(Error(ec.message())
                    .context("binding UDP " + options.bind_addr.address().to_string() + " port " +
                             std::to_string(options.bind_addr.port())));
  }
  if (auto timer = core->deadlines.open(core); !timer) return fail(std::move(timer.error()));
  if (auto label = to_sockaddr({asio::ip::address_v4(0xF0000000u), 0}, core->family)) {
    core->relay_label = label->first;
    core->relay_label_len = label->second;
  }
  core->local_len = sizeof core->local;
  // Read back after the bind because the options may ask for port 0: this is where the port the
  // system chose becomes known, for `local_addrs` and for discovery.
  getsockname(core->socket.native_handle(), reinterpret_cast<sockaddr*>(&core->local), &core->local_len);
  asio::use_service<ContextEndpoints>(asio::query(executor, asio::execution::context)).add(core);
  post_turn(core->strand, [core] { core->start_reading(); });
  if (options.discovery) {
    // The callback holds the core weakly. The core holds the discovery through its options, and
    // the discovery keeps the callback, so a strong pointer would close a cycle and neither would
    // be freed.
    options.discovery->attach(
        core->id, {to_endpoint(reinterpret_cast<const sockaddr*>(&core->local))},
        [weak = std::weak_ptr<EndpointCore>(core)](const EndpointId& from, std::span<const std::uint8_t> datagram) {
          auto c = weak.lock();
          if (!c) return;
          c->relayed_arrived(from, datagram);
        });
  }
  // Made last: the owner's destructor posts `close_all`, and the failures above return before
  // there is anything to close that way.
  auto owner = std::make_shared<EndpointOwner>();
  owner->core = core;
  return Access::endpoint(std::move(owner));
}

const EndpointId& Endpoint::id() const { return owner_->core->id; }

// This is the strand, not the executor given to `bind`, so work run on it is serialized with the
// endpoint's own.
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

std::string_view name(Path path) { return path == Path::relay ? "relay" : "direct"; }

asio::awaitable<Result<Connection>> Endpoint::connect(EndpointAddr addr, std::string alpn) {
  auto dialling = dial(owner_, std::move(addr), std::move(alpn));
  auto dialled = co_await std::move(dialling);
  if (dialled && owner_->core->options.log_connections) log_connection("p2p: connected", "connected to", *dialled);
  co_return dialled;
}

asio::awaitable<Result<Incoming>> Endpoint::accept() {
  auto owner = owner_;
  auto core = owner->core;
  return on_strand<Incoming>(core->strand, [owner, core](OpPtr<Incoming> op) {
    auto serve = [owner, core, op] {
      // The caller may have given up while this waited; the queue is then left untouched, so no
      // connection is lost with it.
      if (!op->pending()) return false;
      if (core->incoming.empty()) {
        op->complete(fail("the endpoint is closed"));
        return true;
      }
      auto c = core->incoming.front();
      core->incoming.pop_front();
      // From here the connection has a user: dropping the `Incoming` without accepting it posts
      // `on_user_gone`.
      auto handle = std::make_shared<ConnectionHandle>();
      handle->owner = owner;
      handle->core = c;
      op->complete(Access::incoming(handle));
      return true;
    };
    // `serve` looks at the queue before it reports a close, so a connection still queued is handed
    // out first.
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
  // Returns before anything is closed; the work happens in a later turn and affects every copy of
  // this endpoint.
  post_turn(core->strand, [core] { core->close_all(); });
}

asio::awaitable<EndpointStats> Endpoint::stats() const {
  auto core = owner_->core;
  // Counted on the strand, so the numbers belong to one moment.
  auto counting = on_strand<EndpointStats>(core->strand, [core](OpPtr<EndpointStats> op) {
    EndpointStats stats;
    stats.connections = core->conns.size();
    stats.pending_handshakes = core->pending_count;
    stats.dropped_initials = core->dropped_initials;
    stats.evictions = core->evictions;
    stats.stand_ins = core->stand_ins();
    stats.bytes_sent_direct = core->bytes_direct;
    stats.bytes_sent_relayed = core->bytes_relayed;
    op->complete(stats);
  });
  auto counted = co_await std::move(counting);
  // If the operation fails, the caller gets default statistics rather than an error.
  co_return counted ? *counted : EndpointStats{};
}

asio::ip::udp::endpoint Incoming::remote_addr() const { return handle_->core->live_path.remote(); }

asio::awaitable<Result<Connection>> Incoming::accept() {
  auto handle = handle_;
  auto accepting = on_strand<Connection>(handle->core->ep->strand, [handle](OpPtr<Connection> op) {
    // Shared by both ways in: called at once when the handshake's outcome is known, otherwise kept
    // as a waiter. The captured handle keeps the core alive for the raw pointer inside.
    auto finish = [op, handle] {
      auto* c = handle->core.get();
      // A recorded close outweighs the state, so a connection that was established and then closed
      // before this ran counts as failed.
      if (c->state == State::established && !c->close_info) {
        // Copied into the handle once the handshake has settled them, so `remote_id` and `alpn`
        // can return references without a turn on the strand.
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
  auto accepted = co_await std::move(accepting);
  if (accepted && handle->core->ep->options.log_connections) log_connection("p2p: accepted", "accepted", *accepted);
  co_return accepted;
}

const EndpointId& Connection::remote_id() const { return handle_->remote_id; }
const std::string& Connection::alpn() const { return handle_->alpn; }
asio::ip::udp::endpoint Connection::remote_addr() const { return handle_->core->live_path.remote(); }
Path Connection::path() const { return handle_->core->live_path.path(); }

asio::awaitable<Result<void>> Connection::try_path(asio::ip::udp::endpoint remote) {
  auto handle = handle_;
  return on_strand<void>(handle->core->ep->strand, [handle, remote](OpPtr<void> op) {
    auto c = handle->core;
    // The result only tells whether the attempt could begin. The operation completes in this same
    // turn, before the peer could have answered on the new path.
    auto tried = c->try_path(remote);
    c->ep->mark_dirty(c);
    op->complete(std::move(tried));
  });
}

asio::awaitable<Result<BiStream>> Connection::open_bi() {
  auto handle = handle_;
  return on_strand<BiStream>(handle->core->ep->strand, [handle](OpPtr<BiStream> op) {
    auto c = handle->core;
    if (!c->live() || c->close_info) return op->complete(fail(c->lost()));
    // Joins the queue before the queue is served, so a new call does not bypass those already
    // waiting. The handle stored with it keeps the connection in use meanwhile.
    c->open_waiters.emplace_back(op, handle);
    c->serve_open_waiters();
  });
}

asio::awaitable<Result<BiStream>> Connection::accept_bi() {
  auto handle = handle_;
  return on_strand<BiStream>(handle->core->ep->strand, [handle](OpPtr<BiStream> op) {
    auto c = handle->core;
    // Checked before the connection's health, so streams that arrived before a loss can still be
    // accepted afterwards.
    if (!c->accept_queue.empty()) {
      auto s = c->accept_queue.front();
      c->accept_queue.pop_front();
      return op->complete(Access::bi(handle, s));
    }
    if (!c->live() || c->close_info) return op->complete(fail(c->lost()));
    c->accept_waiters.emplace_back(op, handle);
  });
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  auto c = handle_->core;
  // The reason is copied because the caller's text may be gone by the time the turn runs.
  post_turn(c->ep->strand,
            [c, code, reason = std::string(reason)] { c->close_app(code, reason, CloseInfo::Kind::closed_here); });
}

asio::awaitable<CloseInfo> Connection::closed() {
  auto handle = handle_;
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto waiting = on_strand<CloseInfo>(handle->core->ep->strand, [handle](OpPtr<CloseInfo> op) {
    auto c = handle->core;
    // A connection that has already closed answers at once, and asking again gives the same
    // answer.
    if (c->close_info) return op->complete(*c->close_info);
    c->closed_waiters.push_back(op);
  });
  auto r = co_await std::move(waiting);
  // The return type has no room for an error, so a failed wait is reported as a local close with
  // code 0 and the error's text.
  if (!r) co_return CloseInfo{CloseInfo::Kind::closed_here, 0, r.error().message()};
  co_return *r;
}

std::int64_t SendStream::id() const { return half_->stream->id; }
std::int64_t RecvStream::id() const { return half_->stream->id; }

asio::awaitable<Result<void>> SendStream::write_all(asio::const_buffer data) {
  auto half = half_;
  // Only the view is captured, not the bytes: the caller must keep them in place until the await
  // finishes.
  return on_strand<void>(half->conn->core->ep->strand, [half, data](OpPtr<void> op) {
    auto c = half->conn->core;
    auto s = half->stream;
    if (!c->live() || c->close_info) return op->complete(fail(c->lost()));
    if (s->out.done || s->closed) return op->complete(fail("the peer stopped the stream"));
    if (s->out.fin_wanted) return op->complete(fail("the stream is already finished"));
    // Comes after the checks above, so even an empty write reports a lost connection or a finished
    // stream.
    if (data.size() == 0) return op->complete({});
    s->out.start_write({static_cast<const std::uint8_t*>(data.data()), data.size()});
    // There is one writer slot per stream, so a write has to end before the next begins.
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
    if (s->out.done || s->closed) return op->complete(fail("the peer stopped the stream"));
    // Only marks the end as wanted. Calling it again before the stream is done is harmless, while
    // later writes are refused.
    s->out.fin_wanted = true;
    c->enqueue(s);
    c->flush();
    // Completes once the flush has been tried, without waiting for the peer to acknowledge the end
    // of the stream.
    op->complete({});
  });
}

void SendStream::reset(std::uint64_t code) {
  auto half = half_;
  post_turn(half->conn->core->ep->strand, [half, code] {
    auto c = half->conn->core;
    auto s = half->stream;
    // Checked inside the turn, since the connection or stream may have ended between the call and
    // now. A stream that is finished but not yet done can still be reset.
    if (!c->conn || !c->live() || s->out.done || s->closed) return;
    ngtcp2_conn_shutdown_stream_write(c->conn, s->id, code);
    // Marked done and taken off the send queue, so no later flush offers more of its data after
    // the reset.
    s->out.done = true;
    c->dequeue(s);
    // ngtcp2 only records the reset; the connection must be flushed for the frame to go out.
    c->ep->mark_dirty(c);
  });
}

asio::awaitable<Result<std::size_t>> RecvStream::read(asio::mutable_buffer into) {
  auto half = half_;
  return on_strand<std::size_t>(half->conn->core->ep->strand, [half, into](OpPtr<std::size_t> op) {
    auto c = half->conn->core;
    auto s = half->stream;
    // Zero normally means the end of the stream, as `read_to_end` takes it, so a caller with an
    // empty buffer cannot tell the two apart.
    if (into.size() == 0) return op->complete(std::size_t{0});
    // One reader at a time, like the writer. Liveness is not checked here as it is in `write_all`;
    // the operation is left to `deliver`.
    s->reader = op;
    s->in.start_read({static_cast<std::uint8_t*>(into.data()), into.size()});
    // Bytes already copied into the caller's buffer go back in front of the kept ones, for the
    // next read: a cancelled read (one that lost a race with a timer) returns nothing.
    op->on_cancel = [weak = std::weak_ptr<StreamCore>(s)] {
      // Held weakly because the stream holds this operation as its reader; a strong pointer back
      // would keep both alive.
      auto s = weak.lock();
      if (s) s->in.unfill();
    };
    // Last, because it may complete the read from bytes already kept, and the buffer and cancel
    // hook must be in place by then.
    c->deliver(*s);
  });
}

asio::awaitable<Result<std::vector<std::uint8_t>>> RecvStream::read_to_end(std::size_t limit) {
  std::vector<std::uint8_t> out;
  // One byte more than the limit, so a read can reveal that the stream is too long: a limit of
  // 1000 gives 1001 bytes, and a limit of 0 still gives 1. Large limits are read in pieces of at
  // most 256 KiB.
  std::vector<std::uint8_t> buf(std::min<std::size_t>(limit + 1, 256 * 1024));
  for (;;) {
    auto n = co_await read(asio::buffer(buf));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    // Tested before appending, so `out` never exceeds the limit. With a limit of 10 and 8 bytes
    // held, a read of 3 makes 11 and fails; a read of 2 still fits.
    if (out.size() + *n > limit) {
      // Asks the peer to send no more; the bytes gathered so far are discarded with the error.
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
    // Once the peer's end of stream has arrived there is nothing left to stop. As in `reset`, the
    // state is checked in the turn because it may have changed since the call.
    if (!c->conn || !c->live() || s->closed || s->in.fin_received) return;
    ngtcp2_conn_shutdown_stream_read(c->conn, s->id, code);
    c->ep->mark_dirty(c);
  });
}

}  // namespace kavor::p2p
