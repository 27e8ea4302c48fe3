// All of the coordinator's Beast code lives here: it is slow to compile.
#include "tools/coordinator/server.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <array>
#include <csignal>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <set>
#include <sstream>
#include <stdexcept>

#include "log.h"
#include "p2p/discovery.h"
#include "p2p/endpoint.h"
#include "tools/relay/embed.h"
#include "tunnel.h"
#include "within.h"

namespace kavor::coordinator {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using proto::Json;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBodyLimit = 8 * 1024 * 1024;
constexpr auto kChatLimit = std::chrono::seconds(600);
// Nodes tried for one chat before it fails, when their chat streams cannot be opened.
constexpr int kChatAttempts = 3;
constexpr auto kDrainLimit = std::chrono::seconds(10);
// How long accepting waits after it failed (out of descriptors, say) before it tries again.
constexpr auto kAcceptPause = std::chrono::milliseconds(250);
// The least time between two log lines about a shortage.
constexpr auto kAcceptNoticeGap = std::chrono::seconds(10);
// Finding a node by id (up to 5 s) and its handshake (up to 10 s), then room for a new stream.
constexpr auto kDialLimit = std::chrono::seconds(20);
constexpr auto kStreamLimit = std::chrono::seconds(10);
// Chat connections held at once, one per node; past it the least recently used one is closed.
constexpr std::size_t kMostPeerConnections = 1024;

// The coordinator's endpoint key: made at start, held in memory only, wiped at the end.
struct PeerKey {
  std::array<std::uint8_t, 32> seed{};
  PeerKey() {
    if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) throw std::runtime_error("no random bytes");
  }
  ~PeerKey() { OPENSSL_cleanse(seed.data(), seed.size()); }
  PeerKey(const PeerKey&) = delete;
  PeerKey& operator=(const PeerKey&) = delete;
};

// Reads more of an engine's answer into the buffer: an error, or http::error::end_of_stream at its end.
using ReadMore = std::function<asio::awaitable<boost::system::error_code>(beast::flat_buffer&)>;

// The one connection held to a node for its chats, one stream per chat.
struct PeerConnection {
  p2p::Connection connection;
  std::uint64_t generation = 0;  // tells a replaced connection from the one held now
  Clock::time_point last_used;
};

struct NodeSession {
  explicit NodeSession(beast::tcp_stream stream) : ws(std::move(stream)), wake(ws.get_executor()) {}
  websocket::stream<beast::tcp_stream> ws;
  std::deque<std::string> queue;
  asio::steady_timer wake;
  std::optional<websocket::close_reason> close_with;
};

// A close frame carries at most 123 bytes of reason; longer ones would fail the close itself.
std::string close_text(std::string text) {
  if (text.size() <= 123) return text;
  std::size_t cut = 120;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...";
}

std::string error_body(const std::string& message, const std::string& type) {
  return proto::dump(Json{{"error", {{"message", message}, {"type", type}}}});
}

// Kept out of the coroutines below: g++ 12 cannot build initializer lists inside one.
bool known_route(const std::string& path) {
  static const std::set<std::string> known{"/v1/models", "/internal/catalogue", "/internal/capacity",
                                           "/v1/chat/completions"};
  return known.contains(path);
}

std::string health_body(std::size_t nodes) { return proto::dump(Json{{"status", "ok"}, {"nodes", nodes}}); }

class Server {
 public:
  Server(asio::io_context& ioc, ServerOptions options, NetworkOptions network)
      : ioc_(ioc),
        options_(std::move(options)),
        network_(std::move(network)),
        acceptor_(ioc),
        relay_(ioc.get_executor()) {}

  ~Server() { close_endpoint(); }

  Result<void> open() {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(options_.host, ec);
    if (ec) return fail("listen address " + options_.host + " is not a numeric IP address");
    tcp::endpoint endpoint(address, options_.port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      return fail("cannot listen on " + options_.host + ":" + std::to_string(options_.port) + ": " + ec.message());
    auto bound = acceptor_.local_endpoint();
    std::string host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
    tracing_line("listening on http://" + host + ":" + std::to_string(bound.port()) + " (nodes dial ws://" + host +
                 ":" + std::to_string(bound.port()) + "/internal/node)");
    if (auto bound_endpoint = bind_endpoint(bound); !bound_endpoint)
      tracing_line("no peer-to-peer endpoint (" + bound_endpoint.error().message() +
                   "); chats go only to nodes whose serve_url this coordinator can reach");
    return {};
  }

  void start() {
    if (endpoint_) asio::co_spawn(ioc_, drop_incoming(*endpoint_), asio::detached);
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    asio::co_spawn(ioc_, expire_loop(), asio::detached);
    asio::co_spawn(ioc_, stop_on_signal(), asio::detached);
  }

 private:
  // The endpoint that dials nodes for chats, finding them through the relay on our own port (over
  // loopback: it needs no access headers, whatever gate stands in front of the public address).
  // Nodes learn its id from their register reply.
  Result<void> bind_endpoint(const tcp::endpoint& bound) {
    std::string relay_host =
        bound.address().is_unspecified()
            ? (bound.address().is_v6() ? "[::1]" : "127.0.0.1")
            : (bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string());
    std::vector<std::string> relays{"ws://" + relay_host + ":" + std::to_string(bound.port()) + "/relay"};
    discovery_ = std::make_shared<p2p::RelayDiscovery>(ioc_.get_executor(), key_.seed, std::move(relays));
    p2p::EndpointOptions options;
    options.discovery = discovery_;
    options.log_connections = true;
    // It only dials, so it offers no protocol to peers.
    auto endpoint = p2p::Endpoint::bind(ioc_.get_executor(), key_.seed, {}, options);
    if (!endpoint) {
      discovery_.reset();
      return fail(std::move(endpoint.error()).context("binding the coordinator's endpoint"));
    }
    endpoint_ = std::move(*endpoint);
    network_.set_coordinator_iroh_id(endpoint_->id().to_string());
    tracing_line("peer-to-peer endpoint " + endpoint_->id().short_text(12) +
                 ": chats reach serving nodes through the relay when their serve_url cannot be reached");
    return {};
  }

  void close_endpoint() {
    for (auto& [id, held] : peers_) held.connection.close(0, "the coordinator is stopping");
    peers_.clear();
    if (endpoint_) endpoint_->close();
    endpoint_.reset();
    discovery_.reset();
  }

  // Nobody may dial the coordinator: each attempt is dropped unanswered.
  static asio::awaitable<void> drop_incoming(p2p::Endpoint endpoint) {
    for (;;) {
      auto incoming = co_await endpoint.accept();
      if (!incoming) co_return;
    }
  }

  // Forgets a held connection once it ends, unless another has taken its place meanwhile.
  asio::awaitable<void> forget_when_closed(std::string iroh_id, p2p::Connection connection, std::uint64_t generation) {
    auto info = co_await connection.closed();
    auto held = peers_.find(iroh_id);
    if (held != peers_.end() && held->second.generation == generation) {
      tracing_line("chat connection to " + iroh_id.substr(0, 10) + " ended: " + info.message());
      peers_.erase(held);
    }
  }

  // The connection held to the node `id`, dialled first when there is none.
  asio::awaitable<Result<p2p::Connection>> chat_connection(p2p::EndpointId id) {
    const std::string key = id.to_string();
    if (auto held = peers_.find(key); held != peers_.end()) {
      held->second.last_used = Clock::now();
      co_return held->second.connection;
    }
    auto endpoint = *endpoint_;
    auto dialling = within(kDialLimit, endpoint.connect(p2p::EndpointAddr{id, {}}, std::string(tunnel::kChatAlpn)));
    auto dialled = co_await std::move(dialling);
    if (!dialled) co_return fail("no connection within " + std::to_string(kDialLimit.count()) + " s");
    if (!*dialled) co_return fail(std::move(dialled->error()).context("dialling " + id.short_text()));
    p2p::Connection connection = std::move(**dialled);
    if (!endpoint_) co_return fail("the coordinator is stopping");
    // Another chat dialled meanwhile: one connection per node is enough.
    if (auto held = peers_.find(key); held != peers_.end()) {
      connection.close(0, "one connection per node");
      co_return held->second.connection;
    }
    if (peers_.size() >= kMostPeerConnections) {
      auto oldest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
        return a.second.last_used < b.second.last_used;
      });
      oldest->second.connection.close(0, "making room");
      peers_.erase(oldest);
    }
    const std::uint64_t generation = ++peer_generation_;
    peers_[key] = PeerConnection{connection, generation, Clock::now()};
    asio::co_spawn(ioc_, forget_when_closed(key, connection, generation), asio::detached);
    co_return connection;
  }

  // A stream for one chat to the node `iroh_id`. A held connection that can no longer open one
  // is dropped and the node dialled once more.
  asio::awaitable<Result<p2p::BiStream>> chat_stream(std::string iroh_id) {
    auto id = p2p::EndpointId::parse(iroh_id);
    if (!id) co_return fail(id.error());
    Error last("no attempt");
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!endpoint_) co_return fail("this coordinator has no peer-to-peer endpoint");
      auto connecting = chat_connection(*id);
      auto connection = co_await std::move(connecting);
      if (!connection) co_return fail(connection.error());
      auto opening = within(kStreamLimit, connection->open_bi());
      auto opened = co_await std::move(opening);
      if (opened && *opened) co_return std::move(**opened);
      last = opened ? std::move(opened->error()).context("opening a chat stream")
                    : Error("no chat stream within " + std::to_string(kStreamLimit.count()) + " s");
      if (auto held = peers_.find(iroh_id); held != peers_.end()) peers_.erase(held);
      connection->close(0, "no stream");
    }
    co_return fail(std::move(last));
  }

  // Held chat connections to nodes no longer admitted are closed.
  void prune_peers() {
    for (auto it = peers_.begin(); it != peers_.end();) {
      if (network_.admits_iroh_id(it->first)) {
        ++it;
        continue;
      }
      it->second.connection.close(0, "the node left");
      it = peers_.erase(it);
    }
  }

  void flush() {
    for (auto& line : network_.take_log()) tracing_line(line);
    for (auto& out : network_.take_outbox()) {
      auto it = sessions_.find(out.connection);
      if (it == sessions_.end() || it->second->close_with) continue;
      auto& session = *it->second;
      if (out.close) {
        session.close_with = websocket::close_reason(websocket::close_code::normal, close_text(out.close_reason));
      } else {
        session.queue.push_back(std::move(out.text));
      }
      session.wake.cancel();
    }
  }

  asio::awaitable<void> accept_loop() {
    asio::steady_timer pause(ioc_);
    bool failing = false;    // since the last accept that worked
    bool announced = false;  // the shortage was logged and its end not yet
    // A shortage that ends and comes back at once (a backlog accepted faster than its connections
    // close) is one shortage to the reader of the log.
    std::optional<std::chrono::steady_clock::time_point> last_announced;
    while (!stopping_) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (stopping_ || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors passes when connections end; trying again at once would only spin.
        const auto now = std::chrono::steady_clock::now();
        if (!failing && (!last_announced || now - *last_announced >= kAcceptNoticeGap)) {
          tracing_line("cannot accept connections: " + ec.message() + "; trying again shortly");
          announced = true;
          last_announced = now;
        }
        failing = true;
        pause.expires_after(kAcceptPause);
        co_await pause.async_wait(kTuple);
        continue;
      }
      if (failing && announced) {
        tracing_line("accepting connections again");
        announced = false;
      }
      failing = false;
      if (open_connections_ >= options_.max_connections && !make_room()) {
        refuse(socket);
        continue;
      }
      ++open_connections_;
      asio::co_spawn(ioc_, connection(std::move(socket)), asio::detached);
    }
  }

  // Closes the HTTP connection that has waited longest for a request; false when none waits.
  bool make_room() {
    if (idle_http_.empty()) return false;
    auto oldest = idle_http_.begin();
    boost::system::error_code ignored;
    oldest->second->socket().close(ignored);
    idle_http_.erase(oldest);
    return true;
  }

  // Every place is taken by work in progress: say so and close. The socket is new, so the short
  // answer fits its send buffer and the write cannot block.
  static void refuse(tcp::socket& socket) {
    static constexpr std::string_view busy =
        "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
    socket.write_some(asio::buffer(busy), ignored);
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
  }

  asio::awaitable<void> expire_loop() {
    asio::steady_timer tick(ioc_);
    while (!stopping_) {
      tick.expires_after(std::chrono::milliseconds(500));
      co_await tick.async_wait(kTuple);
      network_.expire(Clock::now());
      flush();
      prune_peers();
    }
  }

  asio::awaitable<void> stop_on_signal() {
    asio::signal_set signals(ioc_, SIGINT, SIGTERM);
    auto [ec, signo] = co_await signals.async_wait(kTuple);
    if (ec) co_return;
    tracing_line(signo == SIGINT ? "draining on interrupt" : "draining on terminate");
    stopping_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& [id, session] : sessions_) {
      if (!session->close_with)
        session->close_with = websocket::close_reason(websocket::close_code::going_away, "the coordinator is stopping");
      session->wake.cancel();
    }
    for (auto& [since, idle] : idle_http_) idle->socket().close(ignored);
    asio::steady_timer wait(ioc_);
    auto deadline = Clock::now() + kDrainLimit;
    while ((!sessions_.empty() || http_connections_ > 0) && Clock::now() < deadline) {
      wait.expires_after(std::chrono::milliseconds(50));
      co_await wait.async_wait(kTuple);
    }
    if (!sessions_.empty() || http_connections_ > 0) tracing_line("stopping with work still in flight");
    // Connection handles are released on this context: let them go while it still runs.
    close_endpoint();
    wait.expires_after(std::chrono::milliseconds(50));
    co_await wait.async_wait(kTuple);
    tracing_line("stopped");
    ioc_.stop();
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    boost::system::error_code ec;
    auto remote = socket.remote_endpoint(ec).address();
    if (remote.is_v6() && remote.to_v6().is_v4_mapped())
      remote = asio::ip::make_address_v4(asio::ip::v4_mapped, remote.to_v6());
    std::string peer = ec ? "unknown" : remote.to_string();
    struct Open {
      std::size_t& n;
      ~Open() { --n; }
    } open{open_connections_};
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    ++http_connections_;
    struct Count {
      int& n;
      ~Count() { --n; }
    } count{http_connections_};
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      stream.expires_after(std::chrono::seconds(60));
      std::uint64_t waiting = next_waiting_++;
      idle_http_[waiting] = &stream;
      auto [head_error, head_bytes] = co_await http::async_read_header(stream, buffer, parser, kTuple);
      if (head_error) {
        idle_http_.erase(waiting);
        co_return;
      }
      // The body's room is taken before it is read, so that many large bodies arriving at once
      // cannot hold more than the budget between them.
      const std::size_t declared = parser.content_length() ? static_cast<std::size_t>(*parser.content_length())
                                   : parser.chunked()      ? kBodyLimit
                                                           : 0;
      if (declared > options_.body_budget - std::min(body_bytes_, options_.body_budget)) {
        idle_http_.erase(waiting);
        auto head = parser.release();
        co_await reply(stream, head, http::status::service_unavailable,
                       error_body("too many requests are arriving at once; try again", "overloaded"));
        co_return;
      }
      struct Held {
        std::size_t& total;
        std::size_t bytes;
        ~Held() { total -= bytes; }
      } held{body_bytes_, declared};
      body_bytes_ += declared;
      if (!parser.is_done()) {
        auto [read_error, n] = co_await http::async_read(stream, buffer, parser, kTuple);
        if (read_error) {
          idle_http_.erase(waiting);
          co_return;
        }
      }
      idle_http_.erase(waiting);
      auto request = parser.release();
      std::string path(request.target().substr(0, request.target().find('?')));
      // The peer-to-peer relay shares this port, so nodes find each other by id alone.
      if (kavor::relay::is_relay_request(request) && !stopping_) {
        stream.expires_never();
        --http_connections_;
        auto relaying = kavor::relay::serve_upgrade(relay_, std::move(stream), std::move(request));
        co_await std::move(relaying);
        ++http_connections_;
        co_return;
      }
      if (websocket::is_upgrade(request)) {
        if (path != "/internal/node" || stopping_) {
          co_await reply(stream, request, http::status::not_found, error_body("no WebSocket here", "not_found"));
          co_return;
        }
        stream.expires_never();
        --http_connections_;
        co_await node_session(std::move(stream), std::move(request), peer);
        ++http_connections_;
        co_return;
      }
      bool keep = co_await route(stream, request, path);
      if (!keep || stopping_) {
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        co_return;
      }
    }
  }

  asio::awaitable<bool> reply(beast::tcp_stream& stream, const http::request<http::string_body>& request,
                              http::status status, std::string body) {
    http::response<http::string_body> response{status, 11};
    response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    response.prepare_payload();
    stream.expires_after(std::chrono::seconds(30));
    auto [ec, n] = co_await http::async_write(stream, response, kTuple);
    co_return !ec && response.keep_alive();
  }

  asio::awaitable<bool> route(beast::tcp_stream& stream, http::request<http::string_body>& request,
                              const std::string& path) {
    const bool get = request.method() == http::verb::get || request.method() == http::verb::head;
    if (path == "/healthz") {
      co_return co_await reply(stream, request, http::status::ok, health_body(network_.node_count()));
    }
    if (!known_route(path))
      co_return co_await reply(stream, request, http::status::not_found, error_body("no such route", "not_found"));
    if (options_.require_api_key) {
      std::string authorization(request[http::field::authorization]);
      std::string key = authorization.starts_with("Bearer ") ? authorization.substr(7) : "";
      if (!network_.api_key_valid(key))
        co_return co_await reply(stream, request, http::status::unauthorized,
                                 error_body("this coordinator needs an API key it issued to a node", "unauthorized"));
    }
    if (path == "/v1/chat/completions") {
      if (request.method() != http::verb::post)
        co_return co_await reply(stream, request, http::status::method_not_allowed,
                                 error_body("use POST", "invalid_request_error"));
      co_return co_await chat(stream, request);
    }
    if (!get)
      co_return co_await reply(stream, request, http::status::method_not_allowed,
                               error_body("use GET", "invalid_request_error"));
    Json document = path == "/v1/models"            ? network_.models()
                    : path == "/internal/catalogue" ? network_.catalogue()
                                                    : network_.capacity();
    co_return co_await reply(stream, request, http::status::ok, proto::dump(document));
  }

  // Relays the completion from a serving engine as it arrives, chunk by chunk.
  asio::awaitable<bool> chat(beast::tcp_stream& stream, http::request<http::string_body>& request) {
    Json body = Json::parse(request.body(), nullptr, false);
    if (body.is_discarded() || !body.is_object())
      co_return co_await reply(stream, request, http::status::bad_request,
                               error_body("the body must be a JSON object", "invalid_request_error"));
    std::string model = body.contains("model") && body["model"].is_string() ? body["model"].get<std::string>() : "";
    // A node reached over the peer-to-peer layer that cannot open a chat stream (one that does
    // not take chats that way, say) is passed over, and the chat goes to the next one.
    std::optional<ChatRoute> route;
    std::optional<p2p::BiStream> opened;
    for (int attempt = 1;; ++attempt) {
      route = network_.route_chat(model);
      if (!route) {
        std::string why = model.empty() ? "no model is being served on this network yet"
                                        : "nobody on this network is serving " + model + " right now";
        co_return co_await reply(stream, request, http::status::service_unavailable, error_body(why, "unavailable"));
      }
      if (!route->host.empty()) break;
      auto opening = chat_stream(route->iroh_id);
      auto stream_opened = co_await std::move(opening);
      if (stream_opened) {
        opened = std::move(*stream_opened);
        break;
      }
      tracing_line("chat to " + route->node_id + " failed: " + stream_opened.error().message());
      network_.chat_stream_failed(route->node_id, Clock::now());
      if (attempt == kChatAttempts) {
        co_return co_await reply(
            stream, request, http::status::bad_gateway,
            error_body("the serving node did not answer: " + stream_opened.error().message(), "upstream_error"));
      }
    }
    network_.chat_started(route->node_id);
    struct Ended {
      Network& network;
      std::string node;
      ~Ended() { network.chat_ended(node); }
    } ended{network_, route->node_id};
    tracing_line("chat for " + route->entry_name + " goes to " + route->node_id);

    http::request<http::string_body> forward{http::verb::post, "/v1/chat/completions", 11};
    forward.set(http::field::host, route->host.empty() ? std::string("127.0.0.1") : route->host + ":" + route->port);
    forward.set(http::field::content_type, "application/json");
    if (auto accept = request[http::field::accept]; !accept.empty()) forward.set(http::field::accept, accept);
    forward.keep_alive(false);
    forward.body() = std::move(request.body());
    forward.prepare_payload();
    stream.expires_after(kChatLimit);
    const auto deadline = Clock::now() + kChatLimit;
    if (opened) {
      // No serve_url to reach: the same request goes over a stream of the node's chat connection.
      auto peer = std::make_shared<p2p::BiStream>(std::move(*opened));
      std::ostringstream text;
      text << forward;
      const std::string wire = text.str();
      auto writing = within(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                            peer->send.write_all(asio::buffer(wire)));
      auto written = co_await std::move(writing);
      std::optional<std::string> failure;
      if (!written)
        failure = "no room to send the request in time";
      else if (!*written)
        failure = written->error().message();
      // The request's end is not signalled: an HTTP server may take a half-closed connection for
      // a client gone and cut a streamed answer short. The send half finishes when `peer` goes.
      ReadMore read_more = [peer, deadline](beast::flat_buffer& into) -> asio::awaitable<boost::system::error_code> {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto reading = within(std::max(left, std::chrono::milliseconds(0)), peer->recv.read(into.prepare(16384)));
        auto got = co_await std::move(reading);
        if (!got) co_return asio::error::timed_out;
        if (!*got) co_return asio::error::connection_reset;
        if (**got == 0) co_return http::error::end_of_stream;
        into.commit(**got);
        co_return boost::system::error_code{};
      };
      auto relaying = relay_answer(stream, request, *route, std::move(read_more), std::move(failure));
      co_return co_await std::move(relaying);
    }

    auto upstream = std::make_shared<beast::tcp_stream>(ioc_);
    upstream->expires_after(kChatLimit);
    tcp::resolver resolver(ioc_);
    auto [resolve_error, found] = co_await resolver.async_resolve(route->host, route->port, kTuple);
    boost::system::error_code ec = resolve_error;
    if (!ec) std::tie(ec, std::ignore) = co_await upstream->async_connect(found, kTuple);
    if (!ec) std::tie(ec, std::ignore) = co_await http::async_write(*upstream, forward, kTuple);
    std::optional<std::string> failure;
    if (ec) failure = ec.message();
    ReadMore read_more = [upstream](beast::flat_buffer& into) -> asio::awaitable<boost::system::error_code> {
      auto [read_error, n] = co_await upstream->async_read_some(into.prepare(16384), kTuple);
      if (read_error == asio::error::eof) co_return http::error::end_of_stream;
      if (read_error) co_return read_error;
      into.commit(n);
      co_return boost::system::error_code{};
    };
    auto relaying = relay_answer(stream, request, *route, std::move(read_more), std::move(failure));
    co_return co_await std::move(relaying);
  }

  // Relays an engine's answer to the client as it arrives, chunk by chunk, whichever way it comes;
  // `failure` says the request could not be sent.
  asio::awaitable<bool> relay_answer(beast::tcp_stream& stream, http::request<http::string_body>& request,
                                     ChatRoute route, ReadMore read_more, std::optional<std::string> failure) {
    beast::flat_buffer upstream_buffer;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    if (failure) ec = asio::error::broken_pipe;
    // The head: the parser takes nothing until it has all of it.
    bool want_more = true;
    while (!ec && !parser.is_header_done()) {
      if (want_more) {
        auto reading = read_more(upstream_buffer);
        ec = co_await std::move(reading);
        if (ec) break;
      }
      const std::size_t used = parser.put(upstream_buffer.data(), ec);
      upstream_buffer.consume(used);
      want_more = ec == http::error::need_more;
      if (want_more) ec = {};
    }
    if (ec) {
      std::string why = failure ? *failure : ec.message();
      tracing_line("chat to " + route.node_id + " failed: " + why);
      co_return co_await reply(stream, request, http::status::bad_gateway,
                               error_body("the serving node did not answer: " + why, "upstream_error"));
    }

    http::response<http::empty_body> head{parser.get().result(), 11};
    auto type = parser.get()[http::field::content_type];
    head.set(http::field::content_type, type.empty() ? "application/json" : type);
    head.set(http::field::cache_control, "no-cache");
    head.chunked(true);
    head.keep_alive(false);
    http::response_serializer<http::empty_body> serializer{head};
    std::tie(ec, std::ignore) = co_await http::async_write_header(stream, serializer, kTuple);
    if (ec) co_return false;
    char piece[16384];
    want_more = upstream_buffer.size() == 0;
    while (!parser.is_done()) {
      parser.get().body().data = piece;
      parser.get().body().size = sizeof piece;
      if (want_more) {
        auto reading = read_more(upstream_buffer);
        ec = co_await std::move(reading);
        if (ec == http::error::end_of_stream) {
          // An answer that runs until the connection ends is complete now; any other is cut short.
          parser.put_eof(ec);
          if (ec) break;
          continue;
        }
        if (ec) break;
      }
      const std::size_t used = parser.put(upstream_buffer.data(), ec);
      upstream_buffer.consume(used);
      want_more = upstream_buffer.size() == 0 || ec == http::error::need_more;
      if (ec && ec != http::error::need_more && ec != http::error::need_buffer) break;
      std::size_t got = sizeof piece - parser.get().body().size;
      if (got == 0) continue;
      std::tie(ec, std::ignore) =
          co_await asio::async_write(stream, http::make_chunk(asio::buffer(piece, got)), kTuple);
      if (ec) co_return false;
    }
    co_await asio::async_write(stream, http::make_chunk_last(), kTuple);
    co_return false;
  }

  asio::awaitable<void> node_session(beast::tcp_stream stream, http::request<http::string_body> request,
                                     std::string peer) {
    auto session = std::make_shared<NodeSession>(std::move(stream));
    session->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    session->ws.read_message_max(1024 * 1024);
    auto [ec] = co_await session->ws.async_accept(request, kTuple);
    if (ec) co_return;
    ConnectionId id = next_connection_++;
    sessions_[id] = session;
    co_await (read_node(session, id, peer) || write_node(session));
    sessions_.erase(id);
    network_.leave(id);
    flush();
  }

  asio::awaitable<void> read_node(std::shared_ptr<NodeSession> session, ConnectionId id, std::string peer) {
    beast::flat_buffer buffer;
    bool admitted = false;
    for (;;) {
      auto [ec, n] = co_await session->ws.async_read(buffer, kTuple);
      if (ec) co_return;
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (!session->ws.got_text() || session->close_with) continue;
      auto envelope = proto::decode_envelope(text);
      if (!envelope) continue;
      auto now = Clock::now();
      if (!admitted) {
        std::optional<std::string> refusal = "the first message must be a register message";
        if (envelope->kind == proto::Kind::Register) refusal = network_.admit(id, envelope->body, peer, now);
        if (refusal) {
          tracing_line("refused a node from " + peer + ": " + *refusal);
          session->close_with = websocket::close_reason(websocket::close_code::policy_error, close_text(*refusal));
          session->wake.cancel();
          continue;
        }
        admitted = true;
      } else if (envelope->kind == proto::Kind::Heartbeat) {
        network_.heartbeat(id, envelope->body, now);
      }
      flush();
    }
  }

  asio::awaitable<void> write_node(std::shared_ptr<NodeSession> session) {
    for (;;) {
      while (!session->queue.empty()) {
        session->ws.text(true);
        auto [ec, n] = co_await session->ws.async_write(asio::buffer(session->queue.front()), kTuple);
        if (ec) co_return;
        session->queue.pop_front();
      }
      if (session->close_with) {
        co_await session->ws.async_close(*session->close_with, kTuple);
        co_return;
      }
      session->wake.expires_at(asio::steady_timer::time_point::max());
      co_await session->wake.async_wait(kTuple);
    }
  }

  asio::io_context& ioc_;
  ServerOptions options_;
  Network network_;
  tcp::acceptor acceptor_;
  kavor::relay::Server relay_;
  PeerKey key_;
  std::shared_ptr<p2p::RelayDiscovery> discovery_;
  std::optional<p2p::Endpoint> endpoint_;
  std::map<std::string, PeerConnection> peers_;  // by the node's endpoint id
  std::uint64_t peer_generation_ = 0;
  std::map<ConnectionId, std::shared_ptr<NodeSession>> sessions_;
  ConnectionId next_connection_ = 1;
  // HTTP connections waiting for a request, oldest first.
  std::map<std::uint64_t, beast::tcp_stream*> idle_http_;
  std::uint64_t next_waiting_ = 0;
  int http_connections_ = 0;
  std::size_t open_connections_ = 0;  // accepted and not yet ended, of every kind
  std::size_t body_bytes_ = 0;        // request bodies declared and not yet answered
  bool stopping_ = false;
};

}  // namespace

Result<void> serve(const ServerOptions& options, NetworkOptions network) {
  asio::io_context ioc(1);
  Server server(ioc, options, std::move(network));
  if (auto opened = server.open(); !opened) return opened;
  server.start();
  ioc.run();
  return {};
}

}  // namespace kavor::coordinator
