/*
 * Exercises offload, run_handlers and BlockingPool with real threads and short timers. The offload
 * tests go through run, which spawns one coroutine on an io_context and drives it on the test's
 * own thread, so that thread is the one results must come back to. The pool tests hold jobs on a
 * promise, which lets them decide when a thread becomes free again.
 */
#include "workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <stdexcept>
#include <thread>

namespace kavor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `task` on a fresh io_context (one thread, through run_handlers) to its end.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr failure, T value) {
    if (failure) std::rethrow_exception(failure);
    out = std::move(value);
  });
  run_handlers(io, "test");
  return std::move(*out);
}

TEST(Offload, ResultsAndFailuresComeBackOnTheCallersThread) {
  BlockingPool pool(2, "test pool");
  asio::io_context io;
  auto caller = std::this_thread::get_id();
  // The lambda is called at once, but its coroutine reads the captures through the closure. That
  // temporary lives until this full expression ends, which is after run has returned.
  auto outcome = run(io, [&]() -> asio::awaitable<std::pair<Result<int>, Result<int>>> {
    auto answering = offload(pool.get_executor(), [&] {
      EXPECT_NE(std::this_thread::get_id(), caller);
      return 42;
    });
    auto good = co_await std::move(answering);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    auto throwing = offload(pool.get_executor(), []() -> int { throw std::runtime_error("disk on fire"); });
    auto bad = co_await std::move(throwing);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    co_return std::pair{good, bad};
  }());
  ASSERT_TRUE(outcome.first);
  EXPECT_EQ(*outcome.first, 42);
  ASSERT_FALSE(outcome.second);
  EXPECT_EQ(outcome.second.error().message(), "a blocking job failed: disk on fire");
}

// The shape that aborted the node: a wait for blocking work cancelled from outside while the
// work runs. The wait must end only once the job has, and nothing may escape.
TEST(Offload, ACancelledWaitOutlastsItsJobAndThrowsNothing) {
  using namespace asio::experimental::awaitable_operators;
  BlockingPool pool(1, "test pool");
  asio::io_context io;
  std::atomic<bool> job_done{false};
  auto first = run(io, [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer soon(co_await asio::this_coro::executor, 10ms);
    auto working = offload(pool.get_executor(), [&job_done] {
      std::this_thread::sleep_for(200ms);
      job_done = true;
      return 1;
    });
    // Index 0 is the job and index 1 the timer. The timer fires at 10 ms, long before the 200 ms
    // job, so it wins and the job's wait is cancelled.
    auto racing = std::move(working) || soon.async_wait(asio::use_awaitable);
    auto winner = co_await std::move(racing);
    EXPECT_TRUE(job_done.load());
    co_return winner.index();
  }());
  EXPECT_EQ(first, 1u);
}

TEST(RunHandlers, AThrowingHandlerIsLoggedAndTheRestStillRun) {
  asio::io_context io;
  int ran = 0;
  asio::post(io, [] { throw std::runtime_error("boom"); });
  asio::post(io, [&] { ++ran; });
  // An int is no std::exception, so this covers handlers that throw other types.
  asio::post(io, [] { throw 7; });
  asio::post(io, [&] { ++ran; });
  run_handlers(io, "test");
  EXPECT_EQ(ran, 2);
}

TEST(BlockingPool, TryPostRefusesOnceEveryThreadIsTaken) {
  BlockingPool pool(2, "test pool");
  std::promise<void> release;
  // A shared future lets both copies of the job wait on one promise.
  auto released = release.get_future().share();
  std::atomic<int> started{0};
  auto hold = [&] {
    ++started;
    released.wait();
  };
  EXPECT_TRUE(pool.try_post(hold));
  EXPECT_TRUE(pool.try_post(hold));
  EXPECT_FALSE(pool.try_post(hold));
  release.set_value();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  bool again = false;
  // A thread becomes free only some time after the release, hence the retries up to a deadline.
  while (!(again = pool.try_post([] {})) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(again);
  // Still two, so the refused job was not queued to run later.
  EXPECT_EQ(started.load(), 2);
}

TEST(BlockingPool, JoinForGivesUpOnAJobThatDoesNotEnd) {
  auto pool = std::make_unique<BlockingPool>(1, "test pool");
  std::promise<void> release;
  auto released = release.get_future().share();
  asio::post(pool->get_executor(), [released] { released.wait(); });
  // Gives the pool's thread time to pick the job up, so that stop meets a running job.
  std::this_thread::sleep_for(20ms);
  pool->stop();
  EXPECT_FALSE(pool->join_for(50ms));
  release.set_value();
  EXPECT_TRUE(pool->join_for(10s));
}

}  // namespace
}  // namespace kavor
