// The threads the node runs handlers on, and the one way blocking work is handed to them.
//
// Every thread that runs handlers does so through `run_handlers`: a handler that throws is logged
// and the thread goes on with the next one, so no exception from a handler (ours or a library's
// coroutine glue) can end the process. `BlockingPool` is a set of such threads for work that
// blocks (file reads, HTTP through libcurl, child processes); `offload` runs one job there and
// resumes the awaiting coroutine on its own executor.
//
// Thread-safety: `BlockingPool::get_executor` and `stop` may be called from any thread;
// construct and destroy a pool on one thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.h"

namespace kavor {

// Runs `io` until it stops or runs out of work. A handler that throws is logged as
// "<what>: a task failed: <text>" and running goes on.
void run_handlers(boost::asio::io_context& io, std::string_view what);

// Threads for blocking work. Jobs run in the order they were posted, as many at once as there
// are threads.
class BlockingPool {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  // `name` says which pool a failed job belonged to in the log.
  BlockingPool(std::size_t threads, std::string name);
  // Stops the pool and waits for every job that is running to finish.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  executor_type get_executor() noexcept { return io_.get_executor(); }

  // Posts `job` unless every thread is already taken by a job posted this way; false then.
  // For work that holds a thread for long (a chat), so that a burst of it is refused instead
  // of queueing without bound.
  template <typename Job>
  bool try_post(Job job) {
    if (taken_.fetch_add(1) >= threads_count_) {
      taken_.fetch_sub(1);
      return false;
    }
    boost::asio::post(io_, [this, job = std::move(job)]() mutable {
      struct Release {
        std::atomic<std::size_t>& taken;
        ~Release() { taken.fetch_sub(1); }
      } release{taken_};
      job();
    });
    return true;
  }

  // Jobs not yet started are dropped; running ones go on to their end.
  void stop();
  // Waits up to `limit` for running jobs to end; false when some are still busy (the threads
  // are then left to finish on their own).
  bool join_for(std::chrono::milliseconds limit);

 private:
  struct Threads;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<executor_type> work_;
  std::string name_;
  std::size_t threads_count_;
  std::atomic<std::size_t> taken_{0};
  std::shared_ptr<Threads> threads_;
};

namespace detail {

template <typename R>
struct Offloaded {
  std::optional<R> value;
  std::string failure;
};

}  // namespace detail

// Runs `job` (a callable returning R) on `pool` and resumes on the awaiting coroutine's executor
// with its result; a job that throws gives an error with the exception's text. The wait cannot
// be cancelled: `job` owns everything it touches (capture by value) and stops on its own (a stop
// token), so that nothing it uses is freed under it while it runs.
template <typename Job, typename R = std::invoke_result_t<Job&>>
boost::asio::awaitable<Result<R>> offload(BlockingPool::executor_type pool, Job job) {
  auto state = std::make_shared<detail::Offloaded<R>>();
  // The initiation captures only trivially destructible values: g++ 12 can destroy the
  // by-value arguments of Asio's coroutine glue twice.
  auto* shared = &state;
  auto* work = &job;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [pool, shared, work](auto handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        boost::asio::post(pool,
                          [handler = std::move(handler), executor, state = *shared, job = std::move(*work)]() mutable {
                            try {
                              state->value.emplace(job());
                            } catch (const std::exception& e) {
                              state->failure = e.what();
                            } catch (...) {
                              state->failure = "unknown failure";
                            }
                            boost::asio::post(executor, std::move(handler));
                          });
      },
      boost::asio::use_awaitable);
  if (!state->value) co_return fail("a blocking job failed: " + state->failure);
  co_return std::move(*state->value);
}

}  // namespace kavor
