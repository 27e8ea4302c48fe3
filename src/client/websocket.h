// A WebSocket connection to the coordinator: ws:// over TCP, wss:// over TLS verified against the
// system's trusted roots with host name checking, dialled through net::WebSocket.
//
// Not thread-safe: use one connection from one strand (the executor it was connected on). One
// `receive` and one send/ping may be outstanding at the same time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.h"

namespace kavor::client {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What the peer sent, in arrival order. Pings are answered inside the connection.
struct Incoming {
  enum class Kind { text, binary, pong, close, ended };
  Kind kind = Kind::ended;
  std::string payload;                               // text or binary payload
  std::optional<std::uint16_t> close_code;           // for close: the frame's code, when it had one
  std::string close_reason;                          // for close
  std::chrono::steady_clock::time_point arrived_at;  // when the frame was read
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // Dials `url` (ws:// or wss://), performs the upgrade with `headers` added to the request.
  static boost::asio::awaitable<Result<std::unique_ptr<WebSocket>>> connect(boost::asio::any_io_executor executor,
                                                                            std::string url, Headers headers);

  // Next frame. A `close` or `ended` is the last thing it returns; an error means the
  // connection broke.
  virtual boost::asio::awaitable<Result<Incoming>> receive() = 0;
  virtual boost::asio::awaitable<Result<void>> send_text(std::string text) = 0;
  virtual boost::asio::awaitable<Result<void>> ping() = 0;
  // Closes the socket without a close handshake.
  virtual void abort() = 0;
  // The peer's close frame, once one has been read. A send that fails because the peer closed
  // first can be told apart from a broken connection with it.
  virtual std::optional<Incoming> close_received() const = 0;
};

}  // namespace kavor::client
