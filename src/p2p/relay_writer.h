// The writing half of a relay connection, shared by the relay server and the node's relay client:
// messages queued from any thread leave on one WebSocket in order.
//
// A message queued while nothing is being written starts its write at once, on the caller's thread
// when the connection's strand is free there. A writer coroutine woken through a channel would
// cost a trip through the scheduler (and a poll of the reactor) per message, which is a large part
// of a relayed round trip. What queues while a write is in flight leaves next, packed into as few
// batches as fit (relay::pack).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "p2p/relay_protocol.h"

namespace kavor::p2p::relay {

class Writer : public std::enable_shared_from_this<Writer> {
 public:
  struct Limits {
    std::size_t messages = 1024;  // queued messages; more are refused
    // Bytes of queued bulk messages (forwarded datagrams); more bulk is refused, so a slow reader
    // loses packets rather than the writer's memory.
    std::size_t bulk_bytes = std::numeric_limits<std::size_t>::max();
  };
  // Takes the storage of written messages (a pool shared by several writers); null keeps a few
  // per writer.
  using Recycle = std::function<void(std::string&&)>;

  virtual ~Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues `message`; false when closed or full (the message is dropped).
  bool push(std::string message, bool bulk = false) {
    return push_with([&](std::string& into) { into = std::move(message); }, bulk);
  }
  // Queues the message `fill(std::string&)` writes, into the storage of a written one when there
  // is one: large datagrams in fresh allocations cost more in page faults than in copying.
  template <typename Fill>
  bool push_with(Fill fill, bool bulk = false) {
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || queue_.size() >= limits_.messages) return false;
      std::string message;
      if (!spare_.empty()) {
        message = std::move(spare_.back());
        spare_.pop_back();
        message.clear();
      }
      fill(message);
      if (bulk) {
        if (message.size() > limits_.bulk_bytes - queued_bulk_) {
          keep_spare(std::move(message));
          return false;
        }
        queued_bulk_ += message.size();
      }
      queue_.push_back(std::move(message));
      start = !std::exchange(active_, true);
    }
    if (start) begin();
    return true;
  }

  // Takes no more messages; what is queued is still written.
  void close();
  // Returns once closed with nothing left to write, or after a write failed (nothing more is
  // written then). Call from the connection's strand; the stream may go once this returns.
  boost::asio::awaitable<void> finished();
  // Whether a write failed.
  bool failed() const;

 protected:
  Writer(boost::asio::any_io_executor strand, Limits limits, Recycle recycle);
  // Starts writing one frame; `written` is to be called on the strand when it completes.
  virtual void write_frame(std::string_view bytes) = 0;
  void written(boost::system::error_code ec);
  const boost::asio::any_io_executor& strand() const { return strand_; }

 private:
  void begin();
  void run();  // strand only
  void keep_spare(std::string&& message);  // under mutex_
  void finish();  // strand only

  boost::asio::any_io_executor strand_;
  Limits limits_;
  Recycle recycle_;

  mutable std::mutex mutex_;
  std::vector<std::string> queue_;
  std::vector<std::string> spare_;
  std::size_t queued_bulk_ = 0;
  bool active_ = false;  // a run is scheduled or a write is in flight
  bool closed_ = false;
  bool failed_ = false;

  // Strand only.
  std::vector<std::string> writing_;
  std::vector<std::string_view> views_;
  std::vector<Frame> frames_;
  std::size_t next_frame_ = 0;
  bool done_ = false;
  boost::asio::steady_timer done_signal_;
};

// A Writer on a Beast WebSocket, whose completions run on `strand` (the executor of the
// coroutines that use the stream, which may differ from the stream's own).
template <typename Stream>
class WebSocketWriter final : public Writer {
 public:
  WebSocketWriter(boost::beast::websocket::stream<Stream>& ws, boost::asio::any_io_executor strand, Limits limits,
                  Recycle recycle = nullptr)
      : Writer(std::move(strand), limits, std::move(recycle)), ws_(ws) {}

 private:
  void write_frame(std::string_view bytes) override {
    ws_.async_write(boost::asio::buffer(bytes.data(), bytes.size()),
                    boost::asio::bind_executor(strand(), [self = shared_from_this()](boost::system::error_code ec,
                                                                                      std::size_t) {
                      static_cast<WebSocketWriter&>(*self).written(ec);
                    }));
  }

  boost::beast::websocket::stream<Stream>& ws_;
};

}  // namespace kavor::p2p::relay
