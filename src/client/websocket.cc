/*
 * Runs the coordinator connection as one reading task and a bounded queue. `connect` parses the
 * URL, dials, wraps the socket in a shared Connection and starts its read loop before returning a
 * Handle. The loop turns each read into a queued item that `receive` takes out, while sends and
 * pings go straight to the socket. The first read error, a close or end of stream included,
 * becomes the last item and ends the loop. Dropping the Handle aborts both socket and queue.
 */
#include "client/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/websocket.h"

namespace kavor::client {

namespace asio = boost::asio;
using asio::use_awaitable;

namespace {

constexpr std::size_t max_message_bytes = 16 * 1024 * 1024;
// A silent address must not hang the session: the name lookup has this long, and then the TCP
// connect and the TLS handshake share one deadline of it (the upgrade has its own).
constexpr std::chrono::seconds kConnectLimit{15};
constexpr std::chrono::seconds kUpgradeLimit{30};

// Read failures travel as an error text beside the frame, so the queue holds plain values.
struct Queued {
  Incoming frame;
  // Empty means the frame counts; `receive` looks at this field first.
  std::string failure;
};
using Channel = asio::experimental::channel<void(boost::system::error_code, Queued)>;

// Must be owned by a shared_ptr before `start_reading` runs, because the read loop takes its own
// share through shared_from_this.
class Connection final : public WebSocket, public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::any_io_executor executor, std::unique_ptr<net::WebSocket> ws)
      : ws_(std::move(ws)), incoming_(executor, 64) {}

  // Frames are read by one task and queued, so pongs surface as they arrive instead of waiting
  // behind the next data message.
  void start_reading(asio::any_io_executor executor) {
    // The raw `this` holds because the handler is stored in the socket this object owns. A handler
    // cannot suspend, so it uses try_send: with 64 items already waiting, the pong is dropped.
    ws_->on_pong([this](std::string_view payload) {
      Incoming pong;
      pong.kind = Incoming::Kind::pong;
      pong.payload = std::string(payload);
      pong.arrived_at = std::chrono::steady_clock::now();
      incoming_.try_send(boost::system::error_code{}, Queued{std::move(pong), {}});
    });
    asio::co_spawn(executor, read_loop(shared_from_this()), asio::detached);
  }

  asio::awaitable<Result<Incoming>> receive() override {
    auto [ec, item] = co_await incoming_.async_receive(asio::as_tuple(use_awaitable));
    // This happens once `abort` has closed the channel. After a close, ended or failure item the
    // loop has stopped and queues nothing more, so callers must not wait for another frame.
    if (ec) co_return fail("the connection is gone");
    if (!item.failure.empty()) co_return fail(std::move(item.failure));
    co_return std::move(item.frame);
  }

  // The text is taken by value so that it lives in the coroutine frame until the write completes.
  asio::awaitable<Result<void>> send_text(std::string text) override {
    auto [ec, n] = co_await ws_->async_write(text, asio::as_tuple(use_awaitable));
    if (ec) co_return fail(ec.message());
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> ping() override {
    auto [ec] = co_await ws_->async_ping(asio::as_tuple(use_awaitable));
    if (ec) co_return fail(ec.message());
    co_return Result<void>{};
  }

  std::optional<Incoming> close_received() const override { return close_frame_; }

  // Both halves are needed: aborting the socket ends a pending read, and closing the channel
  // releases a waiting `receive` or a loop stuck sending into a full queue.
  void abort() override {
    ws_->abort();
    incoming_.close();
  }

 private:
  static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self) {
    auto& ws = *self->ws_;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(asio::as_tuple(use_awaitable));
      Queued item;
      // Stamped before queueing, so time spent waiting in the queue does not count as network
      // delay.
      item.frame.arrived_at = std::chrono::steady_clock::now();
      if (!ec) {
        item.frame.kind = ws.got_text() ? Incoming::Kind::text : Incoming::Kind::binary;
        item.frame.payload = std::string(ws.message());
      } else if (net::closed_by_peer(ec)) {
        item.frame.kind = Incoming::Kind::close;
        auto reason = ws.close_reason();
        item.frame.close_code = reason.code;
        item.frame.close_reason = std::move(reason.reason);
        // Kept before the item is queued, so `close_received` can report the close while earlier
        // frames are still unread.
        self->close_frame_ = item.frame;
      } else if (ec == asio::error::eof) {
        item.frame.kind = Incoming::Kind::ended;
      } else {
        item.failure = ec.message();
      }
      bool last = static_cast<bool>(ec);
      // With the queue full this waits, and no further frame is read until the receiver catches
      // up. An error here means the channel was closed.
      auto [send_ec] = co_await self->incoming_.async_send(boost::system::error_code{}, std::move(item),
                                                           asio::as_tuple(use_awaitable));
      if (send_ec || last) co_return;
    }
  }

  std::unique_ptr<net::WebSocket> ws_;
  Channel incoming_;
  std::optional<Incoming> close_frame_;
};

// The caller's handle: the reading task shares the connection, so dropping the handle aborts
// the socket and lets that task end.
class Handle final : public WebSocket {
 public:
  explicit Handle(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  ~Handle() override { conn_->abort(); }
  asio::awaitable<Result<Incoming>> receive() override { return conn_->receive(); }
  asio::awaitable<Result<void>> send_text(std::string text) override { return conn_->send_text(std::move(text)); }
  asio::awaitable<Result<void>> ping() override { return conn_->ping(); }
  void abort() override { conn_->abort(); }
  std::optional<Incoming> close_received() const override { return conn_->close_received(); }

 private:
  std::shared_ptr<Connection> conn_;
};

std::string describe(const net::DialError& error) {
  using Step = net::DialError::Step;
  if (error.step == Step::server_name) return "cannot set the TLS server name";
  // An upgrade timeout falls through to the error code's own message, since that step has 30
  // seconds and the text here would say 15.
  if (error.timed_out && error.step != Step::upgrade) {
    return "no answer within " + std::to_string(kConnectLimit.count()) + "s";
  }
  return error.code.message();
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<WebSocket>>> WebSocket::connect(asio::any_io_executor executor, std::string url,
                                                                       Headers headers) {
  auto target = net::parse_url(url);
  if (!target) {
    switch (target.error()) {
      case net::UrlProblem::unreadable:
        co_return fail("not a URL");
      case net::UrlProblem::not_websocket:
        co_return fail("not a ws:// or wss:// address");
      case net::UrlProblem::no_host:
        co_return fail("the address names no host");
    }
  }
  net::DialOptions options;
  options.headers.emplace_back("user-agent", "kavor-node");
  for (auto& header : headers) options.headers.push_back(std::move(header));
  options.connect_timeout = kConnectLimit;
  options.handshake_timeout = kUpgradeLimit;
  options.max_message_bytes = max_message_bytes;
  auto dialling = net::WebSocket::dial(executor, std::move(*target), std::move(options));
  auto dialled = co_await std::move(dialling);
  if (!dialled) co_return fail(describe(dialled.error()));
  auto conn = std::make_shared<Connection>(executor, std::move(*dialled));
  // Cannot move into the constructor: shared_from_this throws until make_shared has finished.
  conn->start_reading(executor);
  co_return std::make_unique<Handle>(std::move(conn));
}

}  // namespace kavor::client
