// A time limit on one awaitable operation.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

namespace kavor {

// Waits for `op` at most `limit`; none when the time ran out first (`op` is then cancelled).
// Awaitables are named before they are awaited: g++ 12 destroys non-trivial temporaries inside a
// co_await expression twice.
template <typename T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto racing = std::move(op) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto first = co_await std::move(racing);
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

}  // namespace kavor
