// A WebSocket client: ws:// over TCP, wss:// over TLS checked against trusted roots with host
// name checking. Every step of a dial has a deadline: the name lookup, the TCP connect together
// with the TLS handshake, and the upgrade; an open connection can have an idle limit.
//
// The WebSocket machinery stays inside websocket.cc; callers see this narrow interface, with
// asynchronous operations that take any completion token (`use_awaitable`, a callback, ...).
//
// Thread-safety: a connection is used from one strand (the executor it was dialled on). One read,
// one write and one ping may be outstanding at the same time.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace boost::asio::ssl {
class context;
}

namespace kavor::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A ws:// or wss:// address taken apart.
struct Url {
  bool secure = false;      // wss
  std::string host;         // name or address (IPv6 without brackets): resolved, sent as the TLS
                            // server name and checked against the certificate
  std::string port;         // the URL's, or the scheme's default
  std::string host_header;  // host and port as the URL writes them (no port when it names none)
  std::string target;       // path and query; "/" at least
};

enum class UrlProblem { unreadable, not_websocket, no_host };
// Takes `text` apart, or says what keeps it from being a WebSocket address.
std::expected<Url, UrlProblem> parse_url(std::string_view text);

// The certificates a wss:// server is checked against. Copies share one TLS context.
class Trust {
 public:
  // The system's trusted roots.
  static Trust system();
  // The system's roots and the certificates in the PEM file `extra`; fails with the library's
  // sentence when the file cannot be read.
  static Result<Trust> adding(const std::string& extra);

 private:
  friend class WebSocket;
  explicit Trust(std::shared_ptr<boost::asio::ssl::context> context) : context_(std::move(context)) {}
  std::shared_ptr<boost::asio::ssl::context> context_;
};

struct DialOptions {
  Headers headers;                                        // set on the upgrade request
  std::optional<Trust> trust;                             // for wss://; the system's roots when empty
  std::chrono::milliseconds connect_timeout{15'000};      // the lookup; then connect and TLS together
  std::chrono::milliseconds handshake_timeout{30'000};    // the upgrade
  std::optional<std::chrono::milliseconds> idle_timeout;  // none: an open connection may stay quiet
  bool keep_alive_pings = false;                          // ping a quiet peer halfway through the idle limit
  std::size_t max_message_bytes = 16 * 1024 * 1024;       // a longer message ends the connection
  bool binary = false;                                    // messages written are binary, text otherwise
  bool auto_fragment = true;                              // split long messages written into several frames
  std::size_t write_buffer_bytes = 4096;                  // what one frame written can carry when fragmenting
};

// Why a dial failed. `step` tells callers which sentence to put around `code`.
struct DialError {
  enum class Step { server_name, resolve, connect, tls, upgrade };
  Step step = Step::connect;
  boost::system::error_code code;  // the cause
  bool timed_out = false;          // the step's deadline passed
  unsigned http_status = 0;        // upgrade: the status of the server's refusal, 0 when none came
};

// How the peer ended a connection (after a read ended with `closed_by_peer`).
struct CloseReason {
  std::optional<std::uint16_t> code;  // absent when the close frame carried none
  std::string reason;
};

// Whether a read ended because the peer sent a close frame.
bool closed_by_peer(const boost::system::error_code& ec);

class WebSocket {
 public:
  using ReadHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using WriteHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using PingHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  virtual ~WebSocket() = default;
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Resolves, connects, does TLS for wss:// and upgrades; the connection's operations run on
  // `executor`.
  static boost::asio::awaitable<std::expected<std::unique_ptr<WebSocket>, DialError>> dial(
      boost::asio::any_io_executor executor, Url url, DialOptions options);

  // Reads the next message; completes with (error, its size). The message stays readable
  // through `message()` until the next read starts.
  template <typename Token>
  auto async_read(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler) {
          auto executor = completion_executor(handler);
          start_read(std::move(executor), ReadHandler(std::move(handler)));
        },
        token);
  }
  virtual std::string_view message() const = 0;
  // Whether the last message read was text.
  virtual bool got_text() const = 0;
  // Valid after a read ended with `closed_by_peer`.
  virtual CloseReason close_reason() const = 0;

  // Writes `bytes` as one message; they must stay valid until it completes.
  template <typename Token>
  auto async_write(std::string_view bytes, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, bytes](auto handler) {
          auto executor = completion_executor(handler);
          start_write(bytes, std::move(executor), WriteHandler(std::move(handler)));
        },
        token);
  }

  // Sends a ping without payload; completes once it is written (its pong goes to `on_pong`).
  template <typename Token>
  auto async_ping(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          auto executor = completion_executor(handler);
          start_ping(std::move(executor), PingHandler(std::move(handler)));
        },
        token);
  }

  // Called on the connection's executor, during a read, with each pong's payload.
  virtual void on_pong(std::function<void(std::string_view payload)> callback) = 0;

  // Shuts the socket down and closes it without a close handshake; what is pending ends with an
  // error.
  virtual void abort() = 0;

 protected:
  explicit WebSocket(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

 private:
  // The executor a handler wants to complete on, taken before its type is erased: the erased
  // handler's own executor type cannot be told to never block, which the streams ask of it.
  template <typename Handler>
  boost::asio::any_io_executor completion_executor(const Handler& handler) const {
    return boost::asio::get_associated_executor(handler, executor_);
  }

  virtual void start_read(boost::asio::any_io_executor executor, ReadHandler handler) = 0;
  virtual void start_write(std::string_view bytes, boost::asio::any_io_executor executor, WriteHandler handler) = 0;
  virtual void start_ping(boost::asio::any_io_executor executor, PingHandler handler) = 0;

  boost::asio::any_io_executor executor_;  // the connection's
};

}  // namespace kavor::net
