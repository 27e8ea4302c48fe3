/*
 * Runs a WebSocket server on its own io thread and turns what its peers do into an append-only
 * event list that a test can wait on. An accept loop starts one `serve` coroutine per connection,
 * which does the upgrade, then records frames until reading fails. Two kinds of state are kept
 * apart: the events, the refusal and the connection count are guarded by the mutex, while the
 * newest stream belongs to the io thread. Test calls that touch that stream are therefore posted
 * there through `on_io`, and those that look at events take the mutex.
 */
#include "support/fake_coordinator.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <future>
#include <thread>

namespace kavor::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

struct FakeCoordinator::Impl {
  // Declared first so that it is destroyed last: the acceptor and the newest stream refer to it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<CoordinatorEvent> events;
  std::optional<std::pair<std::uint16_t, std::string>> refusal;
  int connections = 0;
  std::shared_ptr<websocket::stream<tcp::socket>> newest;  // touched on the io thread only

  void record(CoordinatorEvent event) {
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
    }
    // Notified after the mutex is released, so a woken waiter can take it at once.
    changed.notify_all();
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(socket));
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    // The upgrade request is read by hand, not by the WebSocket accept, so that its target and
    // headers can be examined before deciding how to answer.
    auto [rec, rn] = co_await beast::http::async_read(ws->next_layer(), buffer, request, asio::as_tuple(use_awaitable));
    if (rec) co_return;
    // The node also looks for a relay beside its coordinator; this one offers none, and such a
    // link must not count as the node's connection (nor take the messages meant for it).
    if (request.target().starts_with("/relay")) {
      beast::http::response<beast::http::string_body> missing{beast::http::status::not_found, request.version()};
      missing.keep_alive(false);
      missing.prepare_payload();
      co_await beast::http::async_write(ws->next_layer(), missing, asio::as_tuple(use_awaitable));
      co_return;
    }
    int index = 0;
    {
      std::lock_guard lock(mutex);
      // Numbered before the handshake, so an upgrade that fails still uses up a number and leaves
      // a gap in the recorded events.
      index = ++connections;
    }
    std::string header_lines;
    for (const auto& field : request) {
      header_lines += std::string(field.name_string()) + ": " + std::string(field.value()) + "\n";
    }
    auto [aec] = co_await ws->async_accept(request, asio::as_tuple(use_awaitable));
    if (aec) co_return;
    record({CoordinatorEvent::Kind::opened, index, std::chrono::steady_clock::now(), std::string(request.target()),
            header_lines});
    // Copied under the lock because the mutex must not be held across the `co_await` that sends
    // the close. A refused connection still yields `opened` and `ended`, but never becomes
    // `newest`, so `send`, `close` and `drop` do not reach it.
    std::optional<std::pair<std::uint16_t, std::string>> refuse;
    {
      std::lock_guard lock(mutex);
      refuse = refusal;
    }
    if (refuse) {
      websocket::close_reason reason(static_cast<websocket::close_code>(refuse->first));
      reason.reason = refuse->second;
      co_await ws->async_close(reason, asio::as_tuple(use_awaitable));
      record({CoordinatorEvent::Kind::ended, index, std::chrono::steady_clock::now(), "", ""});
      co_return;
    }
    newest = ws;
    // Beast handles control frames inside a read and does not return them from it, so pings can be
    // recorded only through this callback. It fires while the loop below is reading.
    ws->control_callback([this, index](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping)
        record({CoordinatorEvent::Kind::ping, index, std::chrono::steady_clock::now(), std::string(payload), ""});
    });
    for (;;) {
      beast::flat_buffer frame;
      auto [ec, n] = co_await ws->async_read(frame, asio::as_tuple(use_awaitable));
      // A close frame from either side, a dropped socket and a protocol error all surface here as
      // an error, so each leads to the one `ended` event below.
      if (ec) break;
      record({CoordinatorEvent::Kind::text, index, std::chrono::steady_clock::now(),
              beast::buffers_to_string(frame.data()), ""});
    }
    // A later connection may already have taken the slot, and clearing it then would cut the test
    // off from a live link.
    if (newest == ws) newest.reset();
    record({CoordinatorEvent::Kind::ended, index, std::chrono::steady_clock::now(), "", ""});
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // Runs `f` on the io thread and blocks until it is done, which is why capturing the caller's
  // locals by reference is sound. It must not be called from the io thread itself: that thread
  // would wait for work only it can run.
  template <typename F>
  void on_io(F f) {
    std::promise<void> done;
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
};

FakeCoordinator::FakeCoordinator() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system pick a free one, so tests can run side by side; `port` reads the choice
  // back from the bound acceptor.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Spawned before the thread starts, because `run` returns at once when the context has no work.
  // The acceptor is already listening, so a client may connect as soon as the constructor returns.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeCoordinator::~FakeCoordinator() {
  // Makes `run` return even with connections open; the thread must be joined before `impl_` goes,
  // since it uses it.
  impl_->io.stop();
  impl_->thread.join();
}

int FakeCoordinator::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeCoordinator::url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/internal/node"; }

void FakeCoordinator::refuse_with(std::uint16_t code, std::string reason) {
  std::lock_guard lock(impl_->mutex);
  impl_->refusal = std::make_pair(code, std::move(reason));
}

void FakeCoordinator::admit() {
  std::lock_guard lock(impl_->mutex);
  impl_->refusal.reset();
}

void FakeCoordinator::send(const std::string& text) {
  impl_->on_io([&] {
    if (!impl_->newest) return;
    impl_->newest->text(true);
    beast::error_code ec;
    // A blocking write, so the frame has been handed to the socket when `send` returns. Failures
    // are dropped, and with no open connection the call does nothing.
    impl_->newest->write(asio::buffer(text), ec);
  });
}

void FakeCoordinator::close(std::uint16_t code, const std::string& reason) {
  impl_->on_io([&] {
    if (!impl_->newest) return;
    websocket::close_reason why(static_cast<websocket::close_code>(code));
    why.reason = reason;
    beast::error_code ec;
    // Only the close frame: the reading task sees the node's answer and ends the connection.
    impl_->newest->async_close(why, [keep = impl_->newest](beast::error_code) {});
  });
}

void FakeCoordinator::drop() {
  impl_->on_io([&] {
    if (!impl_->newest) return;
    beast::error_code ec;
    // Closing the socket under the stream makes the pending read in `serve` fail, and that is what
    // records `ended`.
    impl_->newest->next_layer().shutdown(tcp::socket::shutdown_both, ec);
    impl_->newest->next_layer().close(ec);
  });
}

std::optional<std::size_t> FakeCoordinator::wait_for(std::size_t from,
                                                     const std::function<bool(const CoordinatorEvent&)>& match,
                                                     std::chrono::milliseconds timeout) {
  // `match` runs with this mutex held, so it must not call `events`, `event` or `event_count`,
  // which lock it again. The search includes `from` itself: after a hit at index 4, pass 5 to find
  // the next one.
  std::unique_lock lock(impl_->mutex);
  // A fixed deadline keeps unrelated events from extending the wait. `next` survives each wake-up,
  // so no event is tested twice.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t next = from;
  for (;;) {
    for (; next < impl_->events.size(); ++next) {
      if (match(impl_->events[next])) return next;
    }
    if (impl_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      // An event may have been recorded just as the wait timed out, so the new ones get a last
      // look.
      for (; next < impl_->events.size(); ++next) {
        if (match(impl_->events[next])) return next;
      }
      return std::nullopt;
    }
  }
}

std::optional<std::size_t> FakeCoordinator::wait_for_kind(std::size_t from, const std::string& kind,
                                                          std::chrono::milliseconds timeout) {
  return wait_for(
      from,
      [&](const CoordinatorEvent& e) {
        if (e.kind != CoordinatorEvent::Kind::text) return false;
        // With exceptions turned off, malformed text parses to a discarded value, which is not an
        // object and so simply does not match.
        auto json = nlohmann::json::parse(e.text, nullptr, false);
        return json.is_object() && json.value("kind", "") == kind;
      },
      timeout);
}

std::vector<CoordinatorEvent> FakeCoordinator::events() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->events;
}

CoordinatorEvent FakeCoordinator::event(std::size_t index) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->events.at(index);
}

std::size_t FakeCoordinator::event_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->events.size();
}

}  // namespace kavor::testing
