// The writing half of a relay connection, shared by the relay server and the node's relay client:
// messages queued from any thread leave on one WebSocket in order.
//
// A message queued while nothing is being written starts its write at once, on the caller's thread
// when the connection's strand is free there. A writer coroutine woken through a channel would
// cost a trip through the scheduler (and a poll of the reactor) per message, which is a large part
// of a relayed round trip. What queues while a write is in flight leaves next, packed into as few
// batches as fit (relay::pack).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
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

// What many writers queue together (a relay's clients): every writer's bytes are counted here, and
// what a writer holds beyond its own reserve (Writer::Limits::reserved) is drawn from one shared
// allowance, so the total stays bounded however many writers stall. Thread-safe.
class QueueBudget {
 public:
  explicit QueueBudget(std::size_t shared_limit) : limit_(shared_limit) {}
  // Bytes queued or being written by every writer on this budget.
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  // The part of `held` that is beyond the writers' reserves.
  std::size_t shared() const { return shared_.load(std::memory_order_relaxed); }

 private:
  friend class Writer;
  // Adds `bytes`, `beyond` of them beyond the writer's reserve; false (and nothing added) when the
  // shared part would pass the limit.
  bool charge(std::size_t bytes, std::size_t beyond);
  void release(std::size_t bytes, std::size_t beyond);

  const std::size_t limit_;
  std::atomic<std::size_t> held_{0}, shared_{0};
};

class Writer : public std::enable_shared_from_this<Writer> {
 public:
  // A message costs the storage it holds (its capacity and its string), and costs it from when it is
  // queued until its frame is written.
  struct Limits {
    std::size_t messages = 1024;  // queued messages; more are refused
    // Bytes queued and being written past which bulk messages (forwarded datagrams) are refused, so
    // a slow reader loses packets rather than the writer's memory.
    std::size_t bulk_bytes = std::numeric_limits<std::size_t>::max();
    // Bytes queued and being written past which any message is refused.
    std::size_t bytes = std::numeric_limits<std::size_t>::max();
    // Bytes this writer holds without drawing on the shared budget.
    std::size_t reserved = 0;
  };

  virtual ~Writer();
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
  // Bytes queued and being written (as counted against the limits).
  std::size_t held_bytes() const;
  // Since when the frame being written has been in flight; nullopt when nothing is being written.
  std::optional<std::chrono::steady_clock::time_point> writing_since() const;

 protected:
  // `budget`, when given, is shared with other writers.
  Writer(boost::asio::any_io_executor strand, Limits limits, std::shared_ptr<SparePool> spares,
         std::shared_ptr<QueueBudget> budget = nullptr);
  // Starts writing one frame; `written` is to be called on the strand when it completes.
  virtual void write_frame(std::string_view bytes) = 0;
  void written(boost::system::error_code ec);
  const boost::asio::any_io_executor& strand() const { return strand_; }

 private:
  bool enqueue(std::string&& message, bool bulk);
  // Gives back `bytes` of what is held. Needs mutex_.
  void release(std::size_t bytes);
  void begin();
  void run();     // strand only
  void finish();  // strand only

  boost::asio::any_io_executor strand_;
  Limits limits_;
  std::shared_ptr<SparePool> spares_;
  std::shared_ptr<QueueBudget> budget_;

  mutable std::mutex mutex_;
  std::vector<std::string> queue_;
  std::size_t held_ = 0;  // cost of queue_ and writing_
  std::optional<std::chrono::steady_clock::time_point> writing_since_;
  bool active_ = false;  // a run is scheduled or a write is in flight
  bool closed_ = false;
  bool failed_ = false;

  // Strand only.
  std::vector<std::string> writing_;
  std::size_t writing_cost_ = 0;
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
                  std::shared_ptr<SparePool> spares, std::shared_ptr<QueueBudget> budget = nullptr)
      : Writer(std::move(strand), limits, std::move(spares), std::move(budget)), ws_(ws) {}

 private:
  void write_frame(std::string_view bytes) override {
    ws_.async_write(
        boost::asio::buffer(bytes.data(), bytes.size()),
        boost::asio::bind_executor(strand(), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
          static_cast<WebSocketWriter&>(*self).written(ec);
        }));
  }

  boost::beast::websocket::stream<Stream>& ws_;
};

}  // namespace kavor::p2p::relay
