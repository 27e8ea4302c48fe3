// The WebSocket client against a Beast server on 127.0.0.1, in one process.
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "net/websocket.h"
#include "support/loopback.h"

namespace kavor::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Makes an awaited operation return its error code as the first element of a tuple instead of
// throwing, which is why the coroutines below unpack [ec, ...] and test it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

TEST(NetUrl, TakesAddressesApart) {
  struct Case {
    const char* text;
    // Empty means the address must parse. The columns after it are compared only then, so the
    // failing rows leave them blank.
    std::optional<UrlProblem> problem;
    bool secure;
    const char* host;
    const char* port;
    const char* host_header;
    const char* target;
  };
  const Case cases[] = {
      {"wss://relay.example.net/relay", {}, true, "relay.example.net", "443", "relay.example.net", "/relay"},
      {"ws://127.0.0.1:8080/internal/node?x=1", {}, false, "127.0.0.1", "8080", "127.0.0.1:8080", "/internal/node?x=1"},
      {"ws://[::1]:9", {}, false, "::1", "9", "[::1]:9", "/"},
      {"wss://[::1]/x", {}, true, "::1", "443", "[::1]", "/x"},
      {"not a url", UrlProblem::unreadable, false, "", "", "", ""},
      {"https://relay.example.net/relay", UrlProblem::not_websocket, false, "", "", "", ""},
      {"ws:///relay", UrlProblem::no_host, false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_url(c.text);
    if (c.problem) {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error(), *c.problem);
      continue;
    }
    ASSERT_TRUE(url);
    EXPECT_EQ(url->secure, c.secure);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->host_header, c.host_header);
    EXPECT_EQ(url->target, c.target);
  }
}

// A WebSocket server on 127.0.0.1 that echoes one message and then closes with code 4000 "bye";
// it declines upgrades to /private with 401.
class NetTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which port() reads back. The socket listens before
  // the thread starts, so a test can dial at once.
  void SetUp() override {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Dropping the work guard is not enough, because accept_loop always has an accept pending;
  // stop() makes run() return regardless. The join comes last, so no handler is running when the
  // members are destroyed.
  void TearDown() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::string url(const std::string& scheme, int port, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port) + path;
  }
  int port() const { return acceptor_.local_endpoint().port(); }

  // Runs the dial on the io_ thread and blocks the caller until it finishes. Calling it from that
  // thread would deadlock, since nothing would be left to complete the future.
  std::expected<std::unique_ptr<WebSocket>, DialError> dial(const std::string& text, DialOptions options = {}) {
    auto parsed = parse_url(text);
    EXPECT_TRUE(parsed) << text;
    return asio::co_spawn(io_, WebSocket::dial(io_.get_executor(), *parsed, std::move(options)), asio::use_future)
        .get();
  }

  // Blocks like dial, so a coroutine may refer to the caller's locals; an exception thrown in it
  // comes out of get().
  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  // Declared first because the guard and the acceptor are built from it and must be destroyed
  // before it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  // Carries the upgrade request from the io_ thread to the test. A promise can be set only once,
  // so a test can make just one upgrade that is not declined.
  std::promise<http::request<http::string_body>> upgrade_request_;

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      // Each connection gets a coroutine of its own, so accepting goes on while another is being
      // served.
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    if (auto [ec, n] = co_await http::async_read(socket, buffer, request, kTuple); ec) co_return;
    if (request.target() == "/private") {
      http::response<http::string_body> refusal{http::status::unauthorized, request.version()};
      // Sets the length of the empty body, so the client can tell that the response is complete.
      refusal.prepare_payload();
      co_await http::async_write(socket, refusal, kTuple);
      co_return;
    }
    // Set before the handshake is answered, so the request is ready by the time a successful dial
    // returns. It is copied because async_accept still needs it.
    upgrade_request_.set_value(request);
    websocket::stream<tcp::socket> ws(std::move(socket));
    if (auto [ec] = co_await ws.async_accept(request, kTuple); ec) co_return;
    beast::flat_buffer in;
    if (auto [ec, n] = co_await ws.async_read(in, kTuple); ec) co_return;
    // Echoes in the kind received, text or binary, which the client checks with got_text().
    ws.text(ws.got_text());
    if (auto [ec, n] = co_await ws.async_write(in.data(), kTuple); ec) co_return;
    // Codes from 4000 to 4999 are left to applications, so Beast has no name for this one and it
    // needs a cast.
    co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(4000), "bye"), kTuple);
  }
};

TEST_F(NetTest, DialsExchangesMessagesAndSeesTheClose) {
  DialOptions options;
  options.headers = {{"user-agent", "kavor-node"}, {"authorization", "Bearer t0ken"}};
  auto dialled = dial(url("ws", port(), "/internal/node?v=1"), options);
  ASSERT_TRUE(dialled) << dialled.error().code.message();
  auto request = upgrade_request_.get_future().get();
  EXPECT_EQ(request.target(), "/internal/node?v=1");
  EXPECT_EQ(request[http::field::host], "127.0.0.1:" + std::to_string(port()));
  EXPECT_EQ(request[http::field::user_agent], "kavor-node");
  EXPECT_EQ(request[http::field::authorization], "Bearer t0ken");

  auto& ws = **dialled;
  // A starting value no pong would bring, so that an empty payload can be told from a pong that
  // never came.
  std::string pong = "(none)";
  ws.on_pong([&](std::string_view payload) { pong = payload; });
  auto exchange = [&]() -> asio::awaitable<void> {
    // The server answers the ping while it waits for its message, so the pong is sent ahead of the
    // echo and the client meets it during its first read.
    auto [pec] = co_await ws.async_ping(kTuple);
    EXPECT_FALSE(pec) << pec.message();
    const std::string hello = "hello";
    auto [wec, written] = co_await ws.async_write(hello, kTuple);
    EXPECT_FALSE(wec) << wec.message();
    auto [rec, read] = co_await ws.async_read(kTuple);
    EXPECT_FALSE(rec) << rec.message();
    EXPECT_EQ(ws.message(), "hello");
    EXPECT_TRUE(ws.got_text());
    // The server closes after one echo, so this read must end with an error that is recognised as
    // the peer's close.
    auto [cec, none] = co_await ws.async_read(kTuple);
    EXPECT_TRUE(closed_by_peer(cec)) << cec.message();
  };
  run(exchange());
  EXPECT_EQ(pong, "");
  EXPECT_EQ(ws.close_reason().code, std::optional<std::uint16_t>(4000));
  EXPECT_EQ(ws.close_reason().reason, "bye");
}

TEST_F(NetTest, ADeclinedUpgradeCarriesItsStatus) {
  auto dialled = dial(url("ws", port(), "/private"));
  ASSERT_FALSE(dialled);
  // The connection itself succeeded; the failure belongs to the upgrade, and the server's status
  // comes with it.
  EXPECT_EQ(dialled.error().step, DialError::Step::upgrade);
  EXPECT_EQ(dialled.error().http_status, 401u);
  EXPECT_FALSE(dialled.error().timed_out);
}

TEST_F(NetTest, ASilentServerHitsTheDeadlineOfTheStepItHangsIn) {
  int silent_port = 0;
  // The system completes TCP connections to a listening socket even if nobody accepts them.
  // Connecting therefore succeeds, and the wait happens in the step after it.
  int silent = testing::listen_loopback(silent_port);
  ASSERT_GE(silent, 0);
  struct Case {
    const char* scheme;
    DialError::Step step;  // ws waits for the upgrade's answer, wss for the TLS handshake's
  };
  for (auto c : {Case{"ws", DialError::Step::upgrade}, Case{"wss", DialError::Step::tls}}) {
    SCOPED_TRACE(c.scheme);
    DialOptions options;
    options.connect_timeout = 200ms;
    options.handshake_timeout = 200ms;
    auto dialled = dial(url(c.scheme, silent_port, "/"), options);
    ASSERT_FALSE(dialled);
    EXPECT_EQ(dialled.error().step, c.step);
    EXPECT_TRUE(dialled.error().timed_out) << dialled.error().code.message();
  }
  ::close(silent);
}

TEST_F(NetTest, ARefusedConnectionSaysSo) {
  int closed_port = 0;
  // Listening and closing again gives a port number that was just free, so the connection is
  // refused immediately instead of running into a timeout.
  int fd = testing::listen_loopback(closed_port);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto dialled = dial(url("ws", closed_port, "/"));
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().step, DialError::Step::connect);
  EXPECT_EQ(dialled.error().code, asio::error::connection_refused) << dialled.error().code.message();
  EXPECT_FALSE(dialled.error().timed_out);
}

}  // namespace
}  // namespace kavor::net
