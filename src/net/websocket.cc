/*
 * Dials WebSocket connections and carries their messages over Beast. `dial` looks the host up,
 * picks a plain or TLS `Session`, and hands it to `open`, which connects, does the TLS handshake
 * where needed, applies the options and upgrades. A step that fails ends the dial with a
 * `DialError` naming it, and the session is destroyed with the coroutine that owns it. After a
 * successful dial, the caller's reads, writes and pings reach the session through the `start_`
 * methods.
 */
#include "net/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

namespace kavor::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

// Makes `co_await` return the error code in a tuple instead of throwing, so each step can turn it
// into a `DialError`.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Dialled = std::expected<std::unique_ptr<WebSocket>, DialError>;

// Beast's stream expiry and WebSocket timeouts both report `beast::error::timeout`. The lookup's
// deadline is a plain timer, so `resolve` builds its timeout error itself.
DialError failed(DialError::Step step, const error_code& ec) { return {step, ec, ec == beast::error::timeout, 0}; }

// One session type for both streams: `Stream` is a TCP stream or TLS over one.
template <typename Stream>
class Session final : public WebSocket {
 public:
  // `args` go to the stream below the WebSocket layer: nothing for TCP, the TLS context for TLS.
  template <typename... Args>
  explicit Session(asio::any_io_executor executor, std::shared_ptr<ssl::context> tls, Args&&... args)
      : WebSocket(executor), tls_(std::move(tls)), ws_(executor, std::forward<Args>(args)...) {}

  websocket::stream<Stream>& stream() { return ws_; }

  // A flat buffer keeps the message in one contiguous block, so a single pointer and size cover
  // it.
  std::string_view message() const override {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }
  bool got_text() const override { return ws_.got_text(); }
  CloseReason close_reason() const override {
    const auto& reason = ws_.reason();
    CloseReason out;
    if (reason.code != websocket::close_code::none) out.code = static_cast<std::uint16_t>(reason.code);
    out.reason = std::string(reason.reason.data(), reason.reason.size());
    return out;
  }

  void on_pong(std::function<void(std::string_view)> callback) override {
    // Beast calls this for pings and close frames too, so the kind is checked before the payload
    // is passed on.
    ws_.control_callback([callback = std::move(callback)](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) callback(std::string_view(payload.data(), payload.size()));
    });
  }

  void abort() override {
    error_code ignored;
    // Reaches the TCP socket beneath the WebSocket and TLS layers, so neither gets to send a
    // closing message. Errors are ignored because the socket may already be disconnected.
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

 private:
  void start_read(asio::any_io_executor executor, ReadHandler handler) override {
    // Beast appends to the buffer; without the clear, a message would follow the previous one.
    // This is also where views from `message()` stop being valid.
    buffer_.clear();
    ws_.async_read(buffer_, asio::bind_executor(std::move(executor), std::move(handler)));
  }
  void start_write(std::string_view bytes, asio::any_io_executor executor, WriteHandler handler) override {
    ws_.async_write(asio::buffer(bytes.data(), bytes.size()),
                    asio::bind_executor(std::move(executor), std::move(handler)));
  }
  void start_ping(asio::any_io_executor executor, PingHandler handler) override {
    ws_.async_ping({}, asio::bind_executor(std::move(executor), std::move(handler)));
  }

  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;  // the last message read
};

std::shared_ptr<ssl::context> client_context() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ignored;  // without the system's roots every server fails verification, which says why
  context->set_default_verify_paths(ignored);
  context->set_verify_mode(ssl::verify_peer, ignored);
  // Leaves TLS 1.2 and later.
  context->set_options(
      ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1, ignored);
  return context;
}

// The resolver cannot abandon a lookup in progress, so the lookup reports into a channel that
// the dial stops waiting on at the deadline; a late answer lands in the channel and goes with it.
asio::awaitable<std::expected<tcp::resolver::results_type, DialError>> resolve(asio::any_io_executor executor,
                                                                               const Url& url,
                                                                               std::chrono::milliseconds limit) {
  using Found = asio::experimental::concurrent_channel<void(error_code, tcp::resolver::results_type)>;
  // Room for one result lets the lookup finish before anyone is receiving. The callback shares
  // ownership of the channel and the resolver, since it may run after this coroutine has returned.
  auto found = std::make_shared<Found>(executor, 1);
  auto resolver = std::make_shared<tcp::resolver>(executor);
  resolver->async_resolve(url.host, url.port, [found, resolver](error_code ec, tcp::resolver::results_type results) {
    found->try_send(ec, std::move(results));
  });
  asio::steady_timer deadline(executor, limit);
  // The first to finish cancels the other wait; index 1 is the timer. Errors arrive as values, not
  // exceptions, so a failed lookup also ends the wait at once instead of running to the deadline.
  auto first = co_await (found->async_receive(kTuple) || deadline.async_wait(kTuple));
  if (first.index() == 1) {
    resolver->cancel();
    co_return std::unexpected(DialError{DialError::Step::resolve, asio::error::timed_out, true, 0});
  }
  auto [ec, results] = std::get<0>(std::move(first));
  if (ec) co_return std::unexpected(failed(DialError::Step::resolve, ec));
  co_return results;
}

// Must run before the upgrade: the handshake timeout and the request headers take effect during
// it. Without an idle timeout, the open connection has no limit on silence.
template <typename Stream>
void configure(websocket::stream<Stream>& ws, const DialOptions& options) {
  ws.set_option(websocket::stream_base::timeout{options.handshake_timeout,
                                                options.idle_timeout
                                                    ? std::chrono::steady_clock::duration(*options.idle_timeout)
                                                    : websocket::stream_base::none(),
                                                options.keep_alive_pings});
  // The stream keeps the decorator, so it holds its own copy of the headers. `set` replaces a
  // field of the same name, so the last of two equal names wins.
  ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  ws.read_message_max(options.max_message_bytes);
  ws.auto_fragment(options.auto_fragment);
  ws.write_buffer_bytes(options.write_buffer_bytes);
  ws.binary(options.binary);
}

// The steps after the lookup, as in Beast's own client: the TCP stream's expiry bounds the
// connect and the TLS handshake together; once open, the WebSocket's own timeouts take over.
template <typename Stream>
asio::awaitable<Dialled> open(std::unique_ptr<Session<Stream>> session, tcp::resolver::results_type endpoints,
                              const Url& url, const DialOptions& options) {
  // Both references point into the session on the heap, so they stay valid until it is destroyed;
  // moving the owning pointer does not move the streams.
  auto& ws = session->stream();
  auto& tcp_stream = beast::get_lowest_layer(ws);
  constexpr bool secure = !std::is_same_v<Stream, beast::tcp_stream>;
  if constexpr (secure) {
    // The server name goes out in the first TLS message, so it must be set before the handshake.
    // Peer verification alone checks only the certificate chain; the callback below adds the match
    // with the host name.
    if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), url.host.c_str())) {
      co_return std::unexpected(DialError{DialError::Step::server_name, {}, false, 0});
    }
    ws.next_layer().set_verify_callback(ssl::host_name_verification(url.host));
  }
  // The lookup has already had a full `connect_timeout` of its own. With the defaults, a dial can
  // take about 15 s + 15 s + 30 s before the upgrade times out. A connect that takes 4 s leaves 11
  // s for TLS.
  tcp_stream.expires_after(options.connect_timeout);
  if (auto [ec, endpoint] = co_await tcp_stream.async_connect(endpoints, kTuple); ec) {
    co_return std::unexpected(failed(DialError::Step::connect, ec));
  }
  error_code ignored;
  // Sends small frames at once instead of holding them back to be merged. A failure here costs
  // only latency, so the dial goes on.
  tcp_stream.socket().set_option(tcp::no_delay(true), ignored);
  if constexpr (secure) {
    if (auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, kTuple); ec) {
      co_return std::unexpected(failed(DialError::Step::tls, ec));
    }
  }
  // The TCP expiry has to be off before the WebSocket timeouts take over, or it would later cut
  // the open connection.
  tcp_stream.expires_never();
  configure(ws, options);
  websocket::response_type response;
  if (auto [ec] = co_await ws.async_handshake(response, url.host_header, url.target, kTuple); ec) {
    auto error = failed(DialError::Step::upgrade, ec);
    // Only a declined upgrade means that a full HTTP answer was read, such as a 401; after other
    // errors the status stays 0.
    if (ec == websocket::error::upgrade_declined) error.http_status = response.result_int();
    co_return std::unexpected(error);
  }
  co_return std::unique_ptr<WebSocket>(std::move(session));
}

}  // namespace

std::expected<Url, UrlProblem> parse_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(UrlProblem::unreadable);
  Url url;
  const auto scheme = parsed->scheme();
  if (scheme == "wss")
    url.secure = true;
  else if (scheme != "ws")
    return std::unexpected(UrlProblem::not_websocket);
  url.host = std::string(parsed->host_address());
  if (url.host.empty()) return std::unexpected(UrlProblem::no_host);
  url.port = parsed->has_port() ? std::string(parsed->port()) : (url.secure ? "443" : "80");
  url.host_header = std::string(parsed->has_port() ? parsed->encoded_host_and_port() : parsed->encoded_host());
  url.target = std::string(parsed->encoded_path());
  if (url.target.empty()) url.target = "/";
  if (parsed->has_query()) url.target += "?" + std::string(parsed->encoded_query());
  return url;
}

Trust Trust::system() {
  // Built on first use and then shared, so the system's roots are loaded once for these dials;
  // initialisation of a local static is thread-safe.
  static const Trust trust(client_context());
  return trust;
}

Result<Trust> Trust::adding(const std::string& extra) {
  // A fresh context, so the extra certificates do not enter the one that `system` shares.
  auto context = client_context();
  error_code ec;
  context->load_verify_file(extra, ec);
  if (ec) return fail(ec.message());
  return Trust(std::move(context));
}

bool closed_by_peer(const error_code& ec) { return ec == websocket::error::closed; }

// `url` and `options` are taken by value, so they live in this coroutine's frame while `resolve`
// and `open` hold references to them across suspensions.
asio::awaitable<Dialled> WebSocket::dial(asio::any_io_executor executor, Url url, DialOptions options) {
  auto lookup = resolve(executor, url, options.connect_timeout);
  auto endpoints = co_await std::move(lookup);
  if (!endpoints) co_return std::unexpected(endpoints.error());
  if (!url.secure) {
    auto opening =
        open(std::make_unique<Session<beast::tcp_stream>>(executor, nullptr), std::move(*endpoints), url, options);
    co_return co_await std::move(opening);
  }
  // The session gets the shared pointer as well as the context itself, which keeps the context
  // alive after `options` is gone.
  auto tls = (options.trust ? *options.trust : Trust::system()).context_;
  using TlsStream = beast::ssl_stream<beast::tcp_stream>;
  auto opening = open(std::make_unique<Session<TlsStream>>(executor, tls, *tls), std::move(*endpoints), url, options);
  co_return co_await std::move(opening);
}

}  // namespace kavor::net
