// How the endpoint's strand answers the coroutines that wait on it: an operation is parked on the
// strand until the QUIC state can answer it, and its completion is handed out when the strand's
// turn ends, never from inside the QUIC engine. Internal to the p2p module.
//
// Thread-safety: `on_strand` and `post_turn` may be called from any thread; `Turn`, `Op` and
// `park` are for code running on the strand.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "error.h"

namespace kavor::p2p {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

// Completions of awaited operations are collected while the strand works and handed out when its
// turn ends. Handing out dispatches: a coroutine on an idle executor resumes right here, on the
// thread that just read its packet, and whatever it writes next leaves in the same turn (its
// packet carries the ACK that would otherwise go alone). Inside an operation's own initiation they
// are posted instead, so a coroutine never resumes within its own suspension.
struct Turn {
  using Completion = std::move_only_function<void(bool may_dispatch)>;
  // Turns open on this thread; completions wait until the outermost one ends.
  static inline thread_local int depth = 0;
  // Initiations in progress on this thread; completions handed out meanwhile are posted.
  static inline thread_local int initiating = 0;
  static inline thread_local bool draining = false;
  static inline thread_local std::deque<Completion> queue;
  // Work for when the outermost turn ends, after its completions (a flush, say).
  static inline thread_local std::vector<std::move_only_function<void()>> finally;

  Turn() { ++depth; }
  ~Turn() {
    if (--depth == 0 && !draining) drain();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  static void add(Completion c) {
    queue.push_back(std::move(c));
    if (depth == 0 && !draining) drain();
  }
  // Whether `at_end` applies: a turn is open or ending on this thread.
  static bool open() { return depth > 0 || draining; }
  // Runs `fn` once the outermost turn's completions have been handed out.
  static void at_end(std::move_only_function<void()> fn) { finally.push_back(std::move(fn)); }
  static void drain() {
    draining = true;
    for (;;) {
      while (!queue.empty()) {
        auto c = std::move(queue.front());
        queue.pop_front();
        c(initiating == 0);
      }
      if (finally.empty()) break;
      auto work = std::move(finally);
      finally.clear();
      for (auto& fn : work) fn();
    }
    draining = false;
  }
};

// Posts `fn` to the strand as a turn of its own.
template <typename Fn>
void post_turn(const Strand& strand, Fn fn) {
  asio::post(strand, [fn = std::move(fn)]() mutable {
    Turn turn;
    fn();
  });
}

// An operation parked on the strand until the QUIC state can answer it. `complete` runs on the
// strand and hands the result to the waiting coroutine; it takes effect once.
template <typename T>
struct Op {
  explicit Op(Strand s) : strand(std::move(s)) {}
  Strand strand;
  std::move_only_function<void(Result<T>)> deliver;
  // Runs on the strand before a cancellation completes the operation.
  std::function<void()> on_cancel;

  bool pending() const { return static_cast<bool>(deliver); }

  void complete(Result<T> result) {
    if (!deliver) return;
    auto d = std::move(deliver);
    deliver = nullptr;
    d(std::move(result));
  }
};
template <typename T>
using OpPtr = std::shared_ptr<Op<T>>;

// Hands `op`'s result to `handler` when the current turn ends, and lets the awaiting coroutine
// cancel it.
template <typename T, typename Handler>
void park(const OpPtr<T>& op, Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto ex = asio::get_associated_executor(handler, op->strand);
  op->deliver = [h = std::move(handler), ex](Result<T> result) mutable {
    Turn::add([h = std::move(h), ex, result = std::move(result)](bool may_dispatch) mutable {
      if (may_dispatch) {
        asio::dispatch(ex, asio::append(std::move(h), std::move(result)));
      } else {
        asio::post(ex, asio::append(std::move(h), std::move(result)));
      }
    });
  };
  // The cancellation handler stays in the slot until the coroutine's next operation replaces
  // it; by then it only finds a completed op and does nothing.
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<Op<T>>(op), strand = op->strand](asio::cancellation_type) {
      post_turn(strand, [weak] {
        auto op = weak.lock();
        if (!op || !op->pending()) return;
        if (op->on_cancel) op->on_cancel();
        op->complete(fail("cancelled"));
      });
    });
  }
}

// Runs `start(op)` on the strand; completes when something completes `op`, or with "cancelled"
// when the awaiting coroutine is cancelled. A coroutine already running inside the strand (one
// resumed at the end of a turn) gets an immediate answer without suspending.
template <typename T, typename Start>
asio::awaitable<Result<T>> on_strand(Strand strand, Start start) {
  if (strand.running_in_this_thread()) {
    auto op = std::make_shared<Op<T>>(strand);
    std::optional<Result<T>> now;
    op->deliver = [&now](Result<T> result) { now = std::move(result); };
    {
      Turn turn;
      start(op);
    }
    if (now) co_return std::move(*now);
    // Still on the strand until the initiation below has run: nothing can complete `op` first.
    auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<T>)>(
        [op](auto handler) { park<T>(op, std::move(handler)); }, asio::use_awaitable);
    co_return co_await std::move(waiting);
  }
  auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<T>)>(
      [strand](auto handler, Start start) {
        auto op = std::make_shared<Op<T>>(strand);
        park<T>(op, std::move(handler));
        // Runs at once when the strand is idle: the operation starts without a thread hop.
        ++Turn::initiating;
        asio::dispatch(strand, [op, start = std::move(start)]() mutable {
          Turn turn;
          start(op);
        });
        --Turn::initiating;
      },
      asio::use_awaitable, std::move(start));
  co_return co_await std::move(waiting);
}

}  // namespace kavor::p2p
