// The stop request is process-wide and one-way, and ctest runs every test in its own process;
// each test below states which side of the request it needs.
#include "shutdown.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace kavor::shutdown {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Runs `io` on `threads` threads; false if it has not run out of work within a generous guard
// (a missed wake-up leaves a tracked waiter behind and would hang forever).
bool run_to_completion(asio::io_context& io, int threads) {
  std::vector<std::thread> pool;
  auto finished = std::async(std::launch::async, [&] {
    for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    for (auto& t : pool) t.join();
  });
  if (finished.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return true;
  io.stop();
  finished.wait();
  return false;
}

TEST(Shutdown, CancelledWaitLeavesNoWaiterBehind) {
  if (is_requested()) GTEST_SKIP() << "needs a process without a stop request";
  asio::io_context io;
  int timer_won = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        auto winner = co_await (requested() || timer.async_wait(asio::use_awaitable));
        if (winner.index() == 1) ++timer_won;
      },
      asio::detached);
  ASSERT_TRUE(run_to_completion(io, 1));
  EXPECT_EQ(timer_won, 1);
  EXPECT_FALSE(is_requested());
}

TEST(Shutdown, EveryWaiterWakesEvenWhenTheRequestRacesTheWaitStart) {
  constexpr int kWaiters = 2000;
  asio::io_context io(4);
  auto guard = asio::make_work_guard(io);
  std::atomic<int> woken{0};
  std::atomic<int> started{0};
  auto wait = [&]() -> asio::awaitable<void> {
    ++started;
    co_await requested();
    ++woken;
  };
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });

  // Half the waiters park first; the rest start on the four running threads while two other
  // threads request the stop, so some of them test the flag just as it flips.
  for (int i = 0; i < kWaiters / 2; ++i) asio::co_spawn(io, wait, asio::detached);
  while (started < kWaiters / 2) std::this_thread::yield();
  std::vector<std::thread> requesters;
  for (int i = 0; i < kWaiters / 2; ++i) {
    asio::co_spawn(io, wait, asio::detached);
    if (i == kWaiters / 4) {
      for (int r = 0; r < 2; ++r) requesters.emplace_back([] { request(); });
    }
  }
  for (auto& t : requesters) t.join();
  guard.reset();

  // A missed wake-up leaves a tracked waiter behind, so the pool would never run out of work.
  auto finished = std::async(std::launch::async, [&] {
    for (auto& t : pool) t.join();
  });
  bool drained = finished.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!drained) {
    io.stop();
    finished.wait();
  }
  ASSERT_TRUE(drained);
  EXPECT_EQ(started.load(), kWaiters);
  EXPECT_EQ(woken.load(), kWaiters);
  EXPECT_TRUE(is_requested());
}

TEST(Shutdown, RequestedTwiceWakesOnceAndLaterWaitsCompleteAtOnce) {
  asio::io_context io;
  int woken = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await requested();
        ++woken;
        co_await requested();
        ++woken;
      },
      asio::detached);
  io.poll();
  request();
  request();
  ASSERT_TRUE(run_to_completion(io, 1));
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(is_requested());
}

}  // namespace
}  // namespace kavor::shutdown
