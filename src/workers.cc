/*
 * Keeps handler threads running through exceptions and lets a pool's end be awaited without
 * joining threads. Each detached thread runs the pool's `io_` and, when that returns, lowers a
 * shared count and signals it; the destructor and `join_for` wait for that count to reach zero.
 */
#include "workers.h"

#include <condition_variable>
#include <mutex>

#include "log.h"

namespace kavor {

namespace asio = boost::asio;

void run_handlers(asio::io_context& io, std::string_view what) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      tracing_line(std::string(what) + ": a task failed: " + e.what());
    } catch (...) {
      tracing_line(std::string(what) + ": a task failed");
    }
  }
}

// Shared with the threads, so that threads left running past `join_for` keep what they touch.
struct BlockingPool::Threads {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t running = 0;
};

BlockingPool::BlockingPool(std::size_t threads, std::string name)
    : io_(static_cast<int>(threads)),
      work_(io_.get_executor()),
      name_(std::move(name)),
      threads_count_(threads),
      threads_(std::make_shared<Threads>()) {
  for (std::size_t i = 0; i < threads; ++i) {
    {
      // Counted before the thread exists, so that a wait cannot see zero while one is yet to
      // start.
      std::lock_guard lock(threads_->mutex);
      ++threads_->running;
    }
    std::thread([this, shared = threads_] {
      run_handlers(io_, name_);
      std::lock_guard lock(shared->mutex);
      --shared->running;
      shared->ended.notify_all();
    }).detach();
  }
}

BlockingPool::~BlockingPool() {
  stop();
  std::unique_lock lock(threads_->mutex);
  // Needed because the threads reach `io_` and `name_` through `this`.
  threads_->ended.wait(lock, [&] { return threads_->running == 0; });
}

void BlockingPool::stop() {
  work_.reset();
  io_.stop();
}

bool BlockingPool::join_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(threads_->mutex);
  return threads_->ended.wait_for(lock, limit, [&] { return threads_->running == 0; });
}

}  // namespace kavor
