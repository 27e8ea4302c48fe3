#include "shutdown.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavor::shutdown {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Handler = asio::any_completion_handler<void(error_code)>;

// A parked wait: its completion handler and its executor, tracked so that the executor's context
// keeps running while the wait is outstanding.
struct Waiter {
  Handler handler;
  asio::any_io_executor executor;
};

// The wake-up object. Waiters register under the mutex and test the flag there too; `request`
// sets the flag before taking the mutex, so a request can never fall between test and park.
struct Gate {
  std::mutex mutex;
  std::map<std::uint64_t, Waiter> waiters;
  std::uint64_t next_id = 0;
};

std::atomic<bool> REQUESTED{false};

// Created on first use and never destroyed: a handler still parked at exit must not be destroyed
// after the context it belongs to.
Gate& gate() {
  static Gate& instance = *new Gate;
  return instance;
}

void complete(Waiter waiter, error_code ec) {
  auto executor = waiter.executor;
  asio::post(executor, [handler = std::move(waiter.handler), ec]() mutable { std::move(handler)(ec); });
}

void cancel(std::uint64_t id) {
  auto& g = gate();
  std::unique_lock lock(g.mutex);
  auto found = g.waiters.find(id);
  if (found == g.waiters.end()) return;
  Waiter waiter = std::move(found->second);
  g.waiters.erase(found);
  lock.unlock();
  complete(std::move(waiter), asio::error::operation_aborted);
}

template <typename Token>
auto async_wait_requested(Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor executor =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        Waiter waiter{Handler(std::move(handler)), executor};
        auto& g = gate();
        std::unique_lock lock(g.mutex);
        if (REQUESTED.load(std::memory_order_seq_cst)) {
          lock.unlock();
          complete(std::move(waiter), {});
          return;
        }
        auto id = g.next_id++;
        g.waiters.emplace(id, std::move(waiter));
        // Installed under the mutex so a concurrent request cannot complete the wait first and
        // leave the slot pointing at a finished operation while we still touch it.
        if (slot.is_connected()) slot.assign([id](asio::cancellation_type) { cancel(id); });
      },
      token);
}

}  // namespace

void request() {
  if (REQUESTED.exchange(true, std::memory_order_seq_cst)) return;
  auto& g = gate();
  std::map<std::uint64_t, Waiter> woken;
  {
    std::lock_guard lock(g.mutex);
    woken.swap(g.waiters);
  }
  for (auto& [id, waiter] : woken) complete(std::move(waiter), {});
}

bool is_requested() { return REQUESTED.load(std::memory_order_seq_cst); }

asio::awaitable<void> requested() { co_await async_wait_requested(asio::use_awaitable); }

}  // namespace kavor::shutdown
