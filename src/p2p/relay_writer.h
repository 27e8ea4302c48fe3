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

// Storage of written messages for the next ones: large datagrams in fresh allocations cost more in
// page faults than in copying. Keeps up to `keep` strings of at least `min_capacity` bytes.
// Thread-safe; one pool may serve many writers.
class SparePool {
 public:
  SparePool(std::size_t keep, std::size_t min_capacity) : keep_(keep), min_capacity_(min_capacity) {}
  // An empty string, with the capacity of a written one when there is one.
  std::string take();
  void give_back(std::string&& written);

 private:
  const std::size_t keep_, min_capacity_;
  std::mutex mutex_;
  std::vector<std::string> spare_;
};

class Writer : public std::enable_shared_from_this<Writer> {
 public:
  struct Limits {
    std::size_t messages = 1024;  // queued messages; more are refused
    // Bytes of queued bulk messages (forwarded datagrams); more bulk is refused, so a slow reader
    // loses packets rather than the writer's memory.
    std::size_t bulk_bytes = std::numeric_limits<std::size_t>::max();
  };

  virtual ~Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues `message`; false when closed or full (the message is dropped).
  bool push(std::string message, bool bulk = false) { return enqueue(std::move(message), bulk); }
  // Queues the message `fill(std::string&)` writes, into storage from the spare pool.
  template <typename Fill>
  bool push_with(Fill fill, bool bulk = false) {
    std::string message = spares_->take();
    fill(message);
    return enqueue(std::move(message), bulk);
  }

  // Takes no more messages; what is queued is still written.
  void close();
  // Returns once closed with nothing left to write, or after a write failed (nothing more is
  // written then). Call from the connection's strand; the stream may go once this returns.
  boost::asio::awaitable<void> finished();
  // Whether a write failed.
  bool failed() const;

 protected:
  Writer(boost::asio::any_io_executor strand, Limits limits, std::shared_ptr<SparePool> spares);
  // Starts writing one frame; `written` is to be called on the strand when it completes.
  virtual void write_frame(std::string_view bytes) = 0;
  void written(boost::system::error_code ec);
  const boost::asio::any_io_executor& strand() const { return strand_; }

 private:
  bool enqueue(std::string&& message, bool bulk);
  void begin();
  void run();  // strand only
  void finish();  // strand only

  boost::asio::any_io_executor strand_;
  Limits limits_;
  std::shared_ptr<SparePool> spares_;

  mutable std::mutex mutex_;
  std::vector<std::string> queue_;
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
                  std::shared_ptr<SparePool> spares)
      : Writer(std::move(strand), limits, std::move(spares)), ws_(ws) {}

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
