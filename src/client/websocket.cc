#include "client/websocket.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

namespace kavor::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

constexpr std::size_t max_message_bytes = 16 * 1024 * 1024;
// Read failures travel as an error text beside the frame, so the queue holds plain values.
struct Queued {
  Incoming frame;
  std::string failure;
};
using Channel = asio::experimental::channel<void(boost::system::error_code, Queued)>;

std::string describe(const boost::system::error_code& ec) { return ec.message(); }

template <typename Stream>
class Connection final : public WebSocket,
                         public std::enable_shared_from_this<Connection<Stream>> {
 public:
  template <typename... Args>
  explicit Connection(asio::any_io_executor executor, Args&&... args)
      : ws_(std::forward<Args>(args)...), incoming_(executor, 64) {}

  ~Connection() override = default;

  websocket::stream<Stream>& stream() { return ws_; }

  // Frames are read by one task and queued, so pongs surface as they arrive instead of waiting
  // behind the next data message.
  void start_reading(asio::any_io_executor executor) {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      Incoming pong;
      pong.kind = Incoming::Kind::pong;
      pong.payload = std::string(payload);
      pong.arrived_at = std::chrono::steady_clock::now();
      incoming_.try_send(boost::system::error_code{}, Queued{std::move(pong), {}});
    });
    asio::co_spawn(executor, read_loop(this->shared_from_this()), asio::detached);
  }

  asio::awaitable<Result<Incoming>> receive() override {
    auto [ec, item] = co_await incoming_.async_receive(asio::as_tuple(use_awaitable));
    if (ec) co_return fail("the connection is gone");
    if (!item.failure.empty()) co_return fail(std::move(item.failure));
    co_return std::move(item.frame);
  }

  asio::awaitable<Result<void>> send_text(std::string text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(use_awaitable));
    if (ec) co_return fail(describe(ec));
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> ping() override {
    auto [ec] = co_await ws_.async_ping({}, asio::as_tuple(use_awaitable));
    if (ec) co_return fail(describe(ec));
    co_return Result<void>{};
  }

  std::optional<Incoming> close_received() const override { return close_frame_; }

  void abort() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
    incoming_.close();
  }

 private:
  static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self) {
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await self->ws_.async_read(buffer, asio::as_tuple(use_awaitable));
      Queued item;
      item.frame.arrived_at = std::chrono::steady_clock::now();
      if (!ec) {
        item.frame.kind = self->ws_.got_text() ? Incoming::Kind::text : Incoming::Kind::binary;
        item.frame.payload = beast::buffers_to_string(buffer.data());
      } else if (ec == websocket::error::closed) {
        item.frame.kind = Incoming::Kind::close;
        const auto& reason = self->ws_.reason();
        if (reason.code != websocket::close_code::none) {
          item.frame.close_code = static_cast<std::uint16_t>(reason.code);
        }
        item.frame.close_reason = std::string(reason.reason.data(), reason.reason.size());
        self->close_frame_ = item.frame;
      } else if (ec == asio::error::eof) {
        item.frame.kind = Incoming::Kind::ended;
      } else {
        item.failure = describe(ec);
      }
      bool last = static_cast<bool>(ec);
      auto [send_ec] = co_await self->incoming_.async_send(boost::system::error_code{}, std::move(item),
                                                            asio::as_tuple(use_awaitable));
      if (send_ec || last) co_return;
    }
  }

  websocket::stream<Stream> ws_;
  Channel incoming_;

 public:
  std::optional<Incoming> close_frame_;
};

struct Target {
  bool secure = false;
  std::string host;
  std::string port;
  std::string target;  // path and query
};

Result<Target> parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail("not a URL");
  Target t;
  std::string scheme(parsed->scheme());
  if (scheme == "wss") t.secure = true;
  else if (scheme != "ws") return fail("not a ws:// or wss:// address");
  t.host = std::string(parsed->encoded_host_address());
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']')
    t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty()) return fail("the address names no host");
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.secure ? "443" : "80");
  t.target = std::string(parsed->encoded_path());
  if (t.target.empty()) t.target = "/";
  if (parsed->has_query()) t.target += "?" + std::string(parsed->encoded_query());
  return t;
}

// The caller's handle: the reading task shares the connection, so dropping the handle aborts
// the socket and lets that task end.
template <typename Stream>
class Handle final : public WebSocket {
 public:
  explicit Handle(std::shared_ptr<Connection<Stream>> conn) : conn_(std::move(conn)) {}
  ~Handle() override { conn_->abort(); }
  asio::awaitable<Result<Incoming>> receive() override { return conn_->receive(); }
  asio::awaitable<Result<void>> send_text(std::string text) override {
    return conn_->send_text(std::move(text));
  }
  asio::awaitable<Result<void>> ping() override { return conn_->ping(); }
  void abort() override { conn_->abort(); }
  std::optional<Incoming> close_received() const override { return conn_->close_frame_; }

 private:
  std::shared_ptr<Connection<Stream>> conn_;
};

template <typename Conn>
void prepare(Conn& conn, const Headers& headers) {
  auto& ws = conn.stream();
  ws.set_option(websocket::stream_base::timeout{
      std::chrono::seconds(30), websocket::stream_base::none(), false});
  ws.read_message_max(max_message_bytes);
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "kavor-node");
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
}

// A silent address must not hang the session: the TCP connect and the TLS handshake share one
// deadline (the upgrade has its own, from the stream's timeout option). On expiry the connection
// is aborted, which ends the step that waits.
constexpr std::chrono::seconds kConnectLimit{15};

template <typename Conn>
class ConnectDeadline {
 public:
  ConnectDeadline(asio::any_io_executor executor, std::shared_ptr<Conn> conn)
      : timer_(executor, kConnectLimit), expired_(std::make_shared<bool>(false)) {
    timer_.async_wait([conn = std::move(conn), expired = expired_](boost::system::error_code ec) {
      if (ec) return;
      *expired = true;
      conn->abort();
    });
  }
  ~ConnectDeadline() { timer_.cancel(); }

  // The error text of a failed step: the deadline's when it was the cause.
  std::string describe_failure(const boost::system::error_code& ec) const {
    if (*expired_) return "no answer within " + std::to_string(kConnectLimit.count()) + "s";
    return ec.message();
  }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> expired_;
};

asio::ssl::context& tls_context() {
  static asio::ssl::context ctx = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(asio::ssl::verify_peer);
    c.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                  asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    return c;
  }();
  return ctx;
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<WebSocket>>> WebSocket::connect(asio::any_io_executor executor,
                                                                       std::string url, Headers headers) {
  auto target = parse_target(url);
  if (!target) co_return std::unexpected(target.error());

  tcp::resolver resolver(executor);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(target->host, target->port, asio::as_tuple(use_awaitable));
  if (rec) co_return fail(describe(rec));

  std::string host_header = target->host;
  if (host_header.find(':') != std::string::npos) host_header = "[" + host_header + "]";
  host_header += ":" + target->port;

  if (!target->secure) {
    auto conn = std::make_shared<Connection<tcp::socket>>(executor, executor);
    std::optional<ConnectDeadline<Connection<tcp::socket>>> deadline{std::in_place, executor, conn};
    auto [cec, ep] = co_await asio::async_connect(beast::get_lowest_layer(conn->stream()), endpoints,
                                                  asio::as_tuple(use_awaitable));
    if (cec) co_return fail(deadline->describe_failure(cec));
    deadline.reset();
    beast::get_lowest_layer(conn->stream()).set_option(tcp::no_delay(true));
    prepare(*conn, headers);
    auto [hec] = co_await conn->stream().async_handshake(host_header, target->target,
                                                         asio::as_tuple(use_awaitable));
    if (hec) co_return fail(describe(hec));
    conn->start_reading(executor);
    co_return std::make_unique<Handle<tcp::socket>>(std::move(conn));
  }

  using TlsStream = asio::ssl::stream<tcp::socket>;
  auto conn = std::make_shared<Connection<TlsStream>>(executor, executor, tls_context());
  auto& tls = conn->stream().next_layer();
  if (!SSL_set_tlsext_host_name(tls.native_handle(), target->host.c_str()))
    co_return fail("cannot set the TLS server name");
  tls.set_verify_callback(asio::ssl::host_name_verification(target->host));
  std::optional<ConnectDeadline<Connection<TlsStream>>> deadline{std::in_place, executor, conn};
  auto [cec, ep] = co_await asio::async_connect(beast::get_lowest_layer(conn->stream()), endpoints,
                                                asio::as_tuple(use_awaitable));
  if (cec) co_return fail(deadline->describe_failure(cec));
  beast::get_lowest_layer(conn->stream()).set_option(tcp::no_delay(true));
  auto [tec] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(use_awaitable));
  if (tec) co_return fail(deadline->describe_failure(tec));
  deadline.reset();
  prepare(*conn, headers);
  auto [hec] = co_await conn->stream().async_handshake(host_header, target->target,
                                                       asio::as_tuple(use_awaitable));
  if (hec) co_return fail(describe(hec));
  conn->start_reading(executor);
  co_return std::make_unique<Handle<TlsStream>>(std::move(conn));
}

}  // namespace kavor::client
