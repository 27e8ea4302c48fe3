#include "tunnel.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <optional>
#include <string>

#include "log.h"
#include "weights.h"
#include "within.h"

namespace kavor::tunnel {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using asio::use_awaitable;
using asio::ip::tcp;

namespace {

// Every awaitable that takes more than references is named before it is awaited: g++ 12 destroys
// non-trivial temporaries inside a co_await expression twice.

constexpr const char* kUnknownProtocol = "unknown protocol";
constexpr const char* kNotAStage = "not a stage right now";
constexpr const char* kNotThisHead = "not this stage's head";
constexpr const char* kNoLongerServes = "this stage no longer serves that head";
constexpr const char* kNotTheCoordinator = "chats are taken from the coordinator only";
constexpr const char* kNoChats = "this node serves no model right now";
constexpr std::uint64_t kRefused = 1;
// A stream reset with this code: the stage's RPC server did not take the connection.
constexpr std::uint64_t kEngineNotListening = 2;

void log_error(const Error& error) { tracing_line("tunnel: " + error.message()); }

// A line a peer can cause at will (by failing handshakes, say), limited per kind.
void log_peer_error(std::string_view kind, const Error& error) {
  static LogLimiter limiter;
  limiter.line(kind, "tunnel: " + error.message());
}

// The head this stage serves; read by every connection task, written by the supervisor.
class HeadCell {
 public:
  std::optional<p2p::EndpointId> get() const {
    std::lock_guard lock(mutex_);
    return head_;
  }
  void set(std::optional<p2p::EndpointId> head) {
    std::lock_guard lock(mutex_);
    head_ = head;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<p2p::EndpointId> head_;
};

// Who may send chats and where they go; read by chat connection tasks, written by the supervisor.
class ChatCell {
 public:
  struct Settings {
    std::optional<p2p::EndpointId> coordinator;
    std::optional<std::uint16_t> port;
  };
  Settings get() const {
    std::lock_guard lock(mutex_);
    return settings_;
  }
  void set_coordinator(std::optional<p2p::EndpointId> coordinator) {
    std::lock_guard lock(mutex_);
    settings_.coordinator = coordinator;
  }
  void set_port(std::optional<std::uint16_t> port) {
    std::lock_guard lock(mutex_);
    settings_.port = port;
  }

 private:
  mutable std::mutex mutex_;
  Settings settings_;
};

// What the accept loop and its connection tasks share; they outlive the `Tunnel` only until
// their connections end.
struct Shared {
  asio::any_io_executor executor;
  // The endpoint's strand, where bridged streams run.
  asio::any_io_executor endpoint_executor;
  std::filesystem::path cache_dir;
  Limits limits;
  HeadCell head;
  ChatCell chat;
  // File reads of the weight server; the pool joins its threads when the last task lets go.
  std::shared_ptr<asio::thread_pool> blocking = std::make_shared<asio::thread_pool>(2);
};

// A head-side listener. Its acceptor is only touched under `mutex`, so `close` may come from the
// supervisor's thread while an accept is pending, and the port is free once `close` returns.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(tcp::acceptor acceptor, p2p::Endpoint endpoint, p2p::EndpointAddr stage)
      : acceptor_(std::move(acceptor)), endpoint_(std::move(endpoint)), stage_(std::move(stage)) {}

  void accept_next() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Each carried connection runs on the endpoint's strand: its two directions share the socket,
    // and stream reads and writes are answered there without a thread hop.
    acceptor_.async_accept(endpoint_.executor(),
                           [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
                             if (ec) {
                               self->close();
                               return;
                             }
                             boost::system::error_code ignored;
                             socket.set_option(tcp::no_delay(true), ignored);
                             auto ex = socket.get_executor();
                             asio::co_spawn(ex, carry_to_stage(std::move(socket), self->endpoint_, self->stage_),
                                            [](std::exception_ptr, Result<void> carried) {
                                              if (!carried) log_error(carried.error());
                                            });
                             self->accept_next();
                           });
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  std::mutex mutex_;
  tcp::acceptor acceptor_;
  bool closed_ = false;
  p2p::Endpoint endpoint_;
  p2p::EndpointAddr stage_;
};

asio::awaitable<void> tcp_to_stream(tcp::socket& tcp, p2p::SendStream& send) {
  std::vector<char> buffer(kSpliceBuffer);
  for (;;) {
    auto [ec, n] = co_await tcp.async_read_some(asio::buffer(buffer), asio::as_tuple(use_awaitable));
    if (ec) break;
    if (!co_await send.write_all(asio::buffer(buffer.data(), n))) break;
  }
  (void)co_await send.finish();
}

asio::awaitable<void> stream_to_tcp(p2p::RecvStream& receive, tcp::socket& tcp) {
  std::vector<char> buffer(kSpliceBuffer);
  // A write the socket takes whole is done at once: an asynchronous write that completes at once
  // still posts its completion, which costs the thread a round through its reactor.
  boost::system::error_code mode;
  tcp.non_blocking(true, mode);
  const bool write_at_once = !mode;
  for (;;) {
    auto n = co_await receive.read(asio::buffer(buffer));
    if (!n || *n == 0) break;
    std::size_t done = 0;
    if (write_at_once) {
      boost::system::error_code ec;
      done = tcp.write_some(asio::buffer(buffer.data(), *n), ec);
      if (ec && ec != asio::error::would_block) break;
      if (done == *n) continue;
    }
    auto [ec, written] =
        co_await asio::async_write(tcp, asio::buffer(buffer.data() + done, *n - done), asio::as_tuple(use_awaitable));
    if (ec) break;
  }
  boost::system::error_code ignored;
  tcp.shutdown(tcp::socket::shutdown_send, ignored);
}

// Closes its connection with the refusal once the last stream bridged on it has ended, so that
// refusing a new stream never cuts the ones already running.
struct Bridged {
  explicit Bridged(p2p::Connection c) : connection(std::move(c)) {}
  ~Bridged() {
    if (refused) connection.close(kRefused, kNoLongerServes);
  }
  p2p::Connection connection;
  std::atomic<bool> refused = false;
};

// Splices `stream` with a new connection to 127.0.0.1:`port`. `bridged` (may be null) is held, not
// used: the connection's refusal waits until this stream has ended.
asio::awaitable<void> bridge_stream(p2p::BiStream stream, std::uint16_t port, std::string what,
                                    [[maybe_unused]] std::shared_ptr<Bridged> bridged) {
  tcp::socket socket(co_await asio::this_coro::executor);
  const tcp::endpoint engine(asio::ip::address_v4::loopback(), port);
  // A local connect is answered at once, or refused.
  auto [ec] = co_await socket.async_connect(engine, asio::as_tuple(use_awaitable));
  if (ec) {
    log_peer_error("tunnel: engine not listening", Error(ec.message()).context(what + " is not listening"));
    // A reset, not the end of the stream, so that the head can tell "nothing listens" from a
    // connection its RPC server took and closed.
    stream.send.reset(kEngineNotListening);
    stream.recv.stop(kEngineNotListening);
    co_return;
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto splicing = splice(std::move(socket), std::move(stream.send), std::move(stream.recv));
  co_await std::move(splicing);
}

// Stage side: bridges every stream of the head's connection while that head is still served.
asio::awaitable<void> accept_from_head(p2p::Connection connection, std::shared_ptr<Shared> shared) {
  auto bridged = std::make_shared<Bridged>(connection);
  std::weak_ptr<Bridged> running = bridged;
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    if (bridged && shared->head.get() == connection.remote_id()) {
      asio::co_spawn(shared->endpoint_executor,
                     bridge_stream(std::move(*stream), shared->limits.stage_rpc_port, "this stage's engine", bridged),
                     asio::detached);
      continue;
    }
    stream->send.reset(kRefused);
    stream->recv.stop(kRefused);
    if (bridged) {
      bridged->refused = true;
      bridged.reset();
    }
    if (running.expired()) {
      connection.close(kRefused, kNoLongerServes);
      co_return;
    }
  }
}

void refuse_chat(p2p::Connection& connection, const char* reason, const std::string& detail) {
  connection.close(kRefused, reason);
  log_peer_error("tunnel: refused a chat",
                 Error("refused a chat connection from " + connection.remote_id().short_text() + ": " + detail));
}

// Bridges each chat stream of the coordinator's connection to the engine's HTTP port. The endpoint
// bounds the streams a peer has open at once on one connection (`max_streams_per_connection`).
asio::awaitable<void> accept_chats(p2p::Connection connection, std::shared_ptr<Shared> shared) {
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    const auto chat = shared->chat.get();
    if (chat.coordinator != connection.remote_id()) {
      stream->send.reset(kRefused);
      stream->recv.stop(kRefused);
      refuse_chat(connection, kNotTheCoordinator, "the coordinator's endpoint changed");
      co_return;
    }
    if (!chat.port) {
      // The connection stays: the coordinator reuses it once this node serves again.
      stream->send.reset(kRefused);
      stream->recv.stop(kRefused);
      continue;
    }
    asio::co_spawn(shared->endpoint_executor,
                   bridge_stream(std::move(*stream), *chat.port, "the engine's HTTP server", nullptr), asio::detached);
  }
}

asio::awaitable<void> handle_connection(p2p::Incoming incoming, std::shared_ptr<Shared> shared) {
  auto accepted = co_await incoming.accept();
  if (!accepted) {
    log_peer_error("tunnel: accepting", accepted.error().context("accepting"));
    co_return;
  }
  p2p::Connection connection = std::move(*accepted);
  if (connection.alpn() == weights::kAlpn) {
    auto serving =
        weights::serve_one(connection, shared->cache_dir, shared->blocking->get_executor(), shared->limits.serve);
    auto served = co_await std::move(serving);
    if (!served) log_peer_error("tunnel: serving weights", served.error());
    co_return;
  }
  if (connection.alpn() == kChatAlpn) {
    const auto chat = shared->chat.get();
    if (!chat.coordinator) {
      refuse_chat(connection, kNotTheCoordinator, "no coordinator endpoint is known");
      co_return;
    }
    if (*chat.coordinator != connection.remote_id()) {
      refuse_chat(connection, kNotTheCoordinator, "the coordinator is " + chat.coordinator->short_text());
      co_return;
    }
    if (!chat.port) {
      connection.close(kRefused, kNoChats);
      co_return;
    }
    auto chatting = accept_chats(std::move(connection), std::move(shared));
    co_await std::move(chatting);
    co_return;
  }
  if (connection.alpn() != kRpcAlpn) {
    connection.close(kRefused, kUnknownProtocol);
    co_return;
  }
  const auto head = shared->head.get();
  if (!head) {
    connection.close(kRefused, kNotAStage);
    co_return;
  }
  if (*head != connection.remote_id()) {
    connection.close(kRefused, kNotThisHead);
    log_peer_error("tunnel: refused a connection",
                   Error("refused a tunnel connection from " + connection.remote_id().short_text() +
                         " — this stage serves " + head->short_text()));
    co_return;
  }
  auto bridging = accept_from_head(std::move(connection), std::move(shared));
  co_await std::move(bridging);
}

asio::awaitable<void> accept_loop(p2p::Endpoint endpoint, std::shared_ptr<Shared> shared) {
  for (;;) {
    auto incoming = co_await endpoint.accept();
    if (!incoming) co_return;
    asio::co_spawn(shared->executor, handle_connection(std::move(*incoming), shared), asio::detached);
  }
}

}  // namespace

struct Tunnel::State {
  p2p::Endpoint endpoint;
  std::shared_ptr<Shared> shared;
  std::mutex mutex;
  std::vector<std::shared_ptr<Listener>> listeners;
};

Tunnel::Tunnel(std::shared_ptr<State> state) : state_(std::move(state)) {}

Tunnel::~Tunnel() {
  shut_down();
  state_->endpoint.close();
}

Result<std::unique_ptr<Tunnel>> Tunnel::bind(asio::any_io_executor executor,
                                             std::span<const std::uint8_t, 32> secret_key,
                                             std::filesystem::path cache_dir, p2p::EndpointOptions options,
                                             Limits limits) {
  auto endpoint = p2p::Endpoint::bind(
      executor, secret_key, {std::string(kRpcAlpn), std::string(weights::kAlpn), std::string(kChatAlpn)}, options);
  if (!endpoint) return fail(std::move(endpoint.error()).context("binding the iroh endpoint"));
  return accepting_on(std::move(executor), std::move(*endpoint), std::move(cache_dir), limits);
}

std::unique_ptr<Tunnel> Tunnel::accepting_on(asio::any_io_executor executor, p2p::Endpoint endpoint,
                                             std::filesystem::path cache_dir, Limits limits) {
  auto shared = std::make_shared<Shared>();
  shared->executor = executor;
  shared->endpoint_executor = endpoint.executor();
  shared->cache_dir = std::move(cache_dir);
  shared->limits = limits;
  asio::co_spawn(executor, accept_loop(endpoint, shared), asio::detached);
  auto state = std::make_shared<State>();
  state->endpoint = std::move(endpoint);
  state->shared = std::move(shared);
  return std::unique_ptr<Tunnel>(new Tunnel(std::move(state)));
}

Result<std::vector<tcp::endpoint>> Tunnel::forward_to_stages(
    const std::vector<std::pair<p2p::EndpointAddr, std::uint16_t>>& stages) {
  std::vector<tcp::endpoint> bound;
  for (const auto& [stage, port] : stages) {
    tcp::acceptor acceptor(state_->shared->executor);
    const tcp::endpoint where(asio::ip::address_v4::loopback(), port);
    boost::system::error_code ec;
    acceptor.open(where.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(where, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    const auto local = ec ? tcp::endpoint{} : acceptor.local_endpoint(ec);
    if (ec) return fail(Error(ec.message()).context("binding the tunnel port " + std::to_string(port)));
    bound.push_back(local);
    auto listener = std::make_shared<Listener>(std::move(acceptor), state_->endpoint, stage);
    {
      std::lock_guard lock(state_->mutex);
      state_->listeners.push_back(listener);
    }
    listener->accept_next();
  }
  return bound;
}

void Tunnel::serve_as_stage(const p2p::EndpointId& head) { state_->shared->head.set(head); }

void Tunnel::shut_down() {
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lock(state_->mutex);
    listeners.swap(state_->listeners);
  }
  for (auto& listener : listeners) listener->close();
  state_->shared->head.set(std::nullopt);
}

void Tunnel::serve_chats(std::optional<std::uint16_t> engine_http_port) {
  state_->shared->chat.set_port(engine_http_port);
}

void Tunnel::trust_coordinator(std::optional<p2p::EndpointId> coordinator) {
  state_->shared->chat.set_coordinator(coordinator);
}

const p2p::Endpoint& Tunnel::endpoint() const { return state_->endpoint; }

asio::awaitable<Result<void>> carry_to_stage(tcp::socket tcp, p2p::Endpoint endpoint, p2p::EndpointAddr stage) {
  auto dialling = endpoint.connect(stage, std::string(kRpcAlpn));
  auto connection = co_await std::move(dialling);
  if (!connection) co_return fail(connection.error().context("dialling stage " + stage.id.short_text()));
  auto stream = co_await connection->open_bi();
  if (!stream) co_return fail(stream.error().context("opening a stream"));
  auto splicing = splice(std::move(tcp), std::move(stream->send), std::move(stream->recv));
  co_await std::move(splicing);
  co_return Result<void>{};
}

asio::awaitable<void> splice(tcp::socket tcp, p2p::SendStream send, p2p::RecvStream receive) {
  auto both = tcp_to_stream(tcp, send) && stream_to_tcp(receive, tcp);
  co_await std::move(both);
}

namespace {

asio::awaitable<Result<void>> carry_nothing(p2p::Endpoint endpoint, p2p::EndpointAddr stage) {
  auto dialling = endpoint.connect(stage, std::string(kRpcAlpn));
  auto connection = co_await std::move(dialling);
  if (!connection) co_return fail(connection.error().context("dialling stage " + stage.id.short_text()));
  auto opening = connection->open_bi();
  auto stream = co_await std::move(opening);
  if (!stream) co_return fail(stream.error().context("opening a stream"));
  auto finishing = stream->send.finish();
  if (auto finished = co_await std::move(finishing); !finished) co_return fail(finished.error());
  // The RPC server sees the end of its input at once and closes; what it might send is not kept.
  auto reading = stream->recv.read_to_end(kSpliceBuffer);
  auto answer = co_await std::move(reading);
  connection->close(0, "done");
  if (!answer) co_return fail(answer.error().context("its RPC server did not take the connection"));
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> stage_accepts(p2p::Endpoint endpoint, p2p::EndpointAddr stage,
                                            std::chrono::milliseconds limit) {
  const std::string who = stage.id.short_text();
  auto probing = within(limit, carry_nothing(std::move(endpoint), std::move(stage)));
  auto answered = co_await std::move(probing);
  if (!answered) co_return fail("stage " + who + " did not answer within " + std::to_string(limit.count()) + "ms");
  co_return std::move(*answered);
}

}  // namespace kavor::tunnel
