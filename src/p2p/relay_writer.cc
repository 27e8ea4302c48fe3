/*
 * Queues messages from many threads and writes them to one connection, a frame at a time. Whoever
 * turns active_ on in enqueue() or close() schedules run() on the strand; run() swaps the queue
 * out, packs it and starts the first frame, and written() starts each following frame and then
 * calls run() again until the queue is empty. The mutex guards the queue, the byte count and the
 * flags that other threads read, while the messages being written belong to the strand alone.
 */
#include "p2p/relay_writer.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavor::p2p::relay {

namespace asio = boost::asio;

std::string SparePool::take() {
  std::lock_guard lock(mutex_);
  if (spare_.empty()) return {};
  auto out = std::move(spare_.back());
  spare_.pop_back();
  out.clear();
  return out;
}

void SparePool::give_back(std::string&& written) {
  // A refused string is left untouched with the caller, which frees it.
  if (written.capacity() < min_capacity_) return;
  std::lock_guard lock(mutex_);
  if (spare_.size() < keep_) spare_.push_back(std::move(written));
}

// The limit applies to the shared part only, so a charge with `beyond` 0 passes even when the
// allowance is used up. With a limit of 100 and 90 shared, 10 more pass and 11 do not. A failed
// exchange reloads `shared`, so the limit is tested again against the new value.
bool QueueBudget::charge(std::size_t bytes, std::size_t beyond) {
  auto shared = shared_.load(std::memory_order_relaxed);
  do {
    if (beyond > limit_ - std::min(shared, limit_)) return false;
  } while (!shared_.compare_exchange_weak(shared, shared + beyond, std::memory_order_relaxed));
  held_.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

void QueueBudget::release(std::size_t bytes, std::size_t beyond) {
  shared_.fetch_sub(beyond, std::memory_order_relaxed);
  held_.fetch_sub(bytes, std::memory_order_relaxed);
}

namespace {

// Counts capacity, the memory really held. run() computes the cost anew, so a queued message must
// not change between the two.
std::size_t cost(const std::string& message) { return sizeof(std::string) + message.capacity(); }

}  // namespace

Writer::Writer(asio::any_io_executor strand, Limits limits, std::shared_ptr<SparePool> spares,
               std::shared_ptr<QueueBudget> budget)
    : strand_(std::move(strand)),
      limits_(limits),
      spares_(std::move(spares)),
      budget_(std::move(budget)),
      done_signal_(strand_) {
  // The timer never expires by itself; finish() cancels it to wake whoever waits in finished().
  done_signal_.expires_at(asio::steady_timer::time_point::max());
}

Writer::~Writer() {
  std::lock_guard lock(mutex_);
  // The budget can outlive this writer, so what is still held must go back to it.
  release(held_);
}

bool Writer::enqueue(std::string&& message, bool bulk) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    const auto bytes = cost(message);
    const auto beyond_reserve = [&](std::size_t held) { return held > limits_.reserved ? held - limits_.reserved : 0; };
    // The budget comes last, so nothing is charged when another limit refuses. It is asked only
    // for growth beyond the reserve: with 100 reserved and 80 held, a 50-byte cost draws 30.
    const bool fits = !closed_ && queue_.size() < limits_.messages &&
                      bytes <= limits_.bytes - std::min(held_, limits_.bytes) &&
                      (!bulk || bytes <= limits_.bulk_bytes - std::min(held_, limits_.bulk_bytes)) &&
                      (!budget_ || budget_->charge(bytes, beyond_reserve(held_ + bytes) - beyond_reserve(held_)));
    if (!fits) {
      spares_->give_back(std::move(message));
      return false;
    }
    held_ += bytes;
    queue_.push_back(std::move(message));
    start = !std::exchange(active_, true);
  }
  // Outside the lock, because begin() may execute run() right here, and run() takes the same
  // mutex.
  if (start) begin();
  return true;
}

void Writer::release(std::size_t bytes) {
  if (budget_) {
    const auto beyond_reserve = [&](std::size_t held) { return held > limits_.reserved ? held - limits_.reserved : 0; };
    budget_->release(bytes, beyond_reserve(held_) - beyond_reserve(held_ - bytes));
  }
  held_ -= bytes;
}

void Writer::close() {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Started even with an empty queue, so that run() sees closed_ and finishes. If a run is
    // already active, its last round does that.
    start = !std::exchange(active_, true);
  }
  if (start) begin();
}

bool Writer::failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

std::size_t Writer::held_bytes() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::optional<std::chrono::steady_clock::time_point> Writer::writing_since() const {
  std::lock_guard lock(mutex_);
  return writing_since_;
}

asio::awaitable<void> Writer::finished() {
  if (done_) co_return;
  co_await done_signal_.async_wait(asio::as_tuple(asio::use_awaitable));
}

void Writer::begin() {
  // Runs at once when the strand is free on this thread; queued behind the strand otherwise.
  asio::dispatch(strand_, [self = shared_from_this()] { self->run(); });
}

void Writer::run() {
  bool closed = false;
  {
    std::lock_guard lock(mutex_);
    // writing_ is empty here, so the queue gets an empty vector back. Clearing active_ under the
    // lock that found the queue empty means a later push starts its own run and no message is
    // stranded.
    writing_.swap(queue_);
    if (writing_.empty()) {
      active_ = false;
      writing_since_.reset();
    } else {
      writing_since_ = std::chrono::steady_clock::now();
    }
    closed = closed_;
  }
  if (writing_.empty()) {
    if (closed) finish();
    return;
  }
  // Summed before any storage is given away below, or the amount released in written() would be
  // too small.
  writing_cost_ = 0;
  for (const auto& m : writing_) writing_cost_ += cost(m);
  views_.assign(writing_.begin(), writing_.end());
  pack(views_, frames_);
  // What went into a batch is copied there: its own storage can serve the next messages now. A
  // message that is a frame alone is written from where it is.
  std::size_t next_single = 0;
  // Frames keep the order of the messages, so one cursor is enough. Equal data pointers mean that
  // the frame is a view of this very string, which must stay until written.
  for (auto& m : writing_) {
    while (next_single < frames_.size() && frames_[next_single].single.empty()) ++next_single;
    if (next_single < frames_.size() && frames_[next_single].single.data() == m.data()) {
      ++next_single;
    } else {
      spares_->give_back(std::move(m));
      m = std::string();  // what the pool did not take
    }
  }
  next_frame_ = 0;
  write_frame(frames_.front().bytes());
}

void Writer::written(boost::system::error_code ec) {
  if (ec) {
    {
      std::lock_guard lock(mutex_);
      failed_ = closed_ = true;
      active_ = false;
      writing_since_.reset();
      queue_.clear();
      // held_ covers the queue and the messages being written, so this returns both at once.
      release(held_);
    }
    writing_.clear();
    frames_.clear();
    finish();
    return;
  }
  if (++next_frame_ < frames_.size()) {
    {
      std::lock_guard lock(mutex_);
      writing_since_ = std::chrono::steady_clock::now();
    }
    write_frame(frames_[next_frame_].bytes());
    return;
  }
  frames_.clear();
  for (auto& m : writing_) spares_->give_back(std::move(m));
  writing_.clear();
  {
    std::lock_guard lock(mutex_);
    release(writing_cost_);
  }
  run();
}

void Writer::finish() {
  // Set before the cancel, so that a later call of finished() returns without waiting on the
  // timer.
  done_ = true;
  done_signal_.cancel();
}

}  // namespace kavor::p2p::relay
