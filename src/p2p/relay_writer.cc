#include "p2p/relay_writer.h"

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
  if (written.capacity() < min_capacity_) return;
  std::lock_guard lock(mutex_);
  if (spare_.size() < keep_) spare_.push_back(std::move(written));
}

Writer::Writer(asio::any_io_executor strand, Limits limits, std::shared_ptr<SparePool> spares)
    : strand_(std::move(strand)), limits_(limits), spares_(std::move(spares)), done_signal_(strand_) {
  done_signal_.expires_at(asio::steady_timer::time_point::max());
}

bool Writer::enqueue(std::string&& message, bool bulk) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    const bool fits = !closed_ && queue_.size() < limits_.messages &&
                      (!bulk || message.size() <= limits_.bulk_bytes - queued_bulk_);
    if (!fits) {
      spares_->give_back(std::move(message));
      return false;
    }
    if (bulk) queued_bulk_ += message.size();
    queue_.push_back(std::move(message));
    start = !std::exchange(active_, true);
  }
  if (start) begin();
  return true;
}

void Writer::close() {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    start = !std::exchange(active_, true);
  }
  if (start) begin();
}

bool Writer::failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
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
    writing_.swap(queue_);
    queued_bulk_ = 0;
    if (writing_.empty()) active_ = false;
    closed = closed_;
  }
  if (writing_.empty()) {
    if (closed) finish();
    return;
  }
  views_.assign(writing_.begin(), writing_.end());
  pack(views_, frames_);
  next_frame_ = 0;
  write_frame(frames_.front().bytes());
}

void Writer::written(boost::system::error_code ec) {
  if (ec) {
    {
      std::lock_guard lock(mutex_);
      failed_ = closed_ = true;
      active_ = false;
      queue_.clear();
    }
    writing_.clear();
    frames_.clear();
    finish();
    return;
  }
  if (++next_frame_ < frames_.size()) {
    write_frame(frames_[next_frame_].bytes());
    return;
  }
  frames_.clear();
  for (auto& m : writing_) spares_->give_back(std::move(m));
  writing_.clear();
  run();
}

void Writer::finish() {
  done_ = true;
  done_signal_.cancel();
}

}  // namespace kavor::p2p::relay
