// Shared pieces of the tunnel and weight-serving tests: a two-thread runtime the test thread can
// hand coroutines to, a capture of the node's log lines, endpoints on 127.0.0.1 and the test
// engine's RPC server.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "p2p/endpoint.h"
#include "support/process.h"
#include "tools/test-engine/rpc_wire.h"

namespace kavor::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An io_context run by two threads, as the node runs it. The test thread stays free for blocking
// clients and hands coroutines over with `wait`.
class Runtime {
 public:
  Runtime() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `body` on the runtime and returns its result; throws when it takes longer than `limit`.
  template <typename T>
  T wait(asio::awaitable<T> body, std::chrono::milliseconds limit = 30s) {
    auto future = asio::co_spawn(io_, std::move(body), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the runtime task overran");
    return future.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Dials `to`; the awaitable is named first because g++ 12 destroys non-trivial temporaries inside
// a co_await expression twice (the address and protocol copies here).
inline asio::awaitable<Result<p2p::Connection>> dial(const p2p::Endpoint& from, const p2p::EndpointAddr& to,
                                                     const char* alpn) {
  auto endpoint = from;
  auto dialling = endpoint.connect(to, alpn);
  co_return co_await std::move(dialling);
}

// Polls `done` every 10 ms until it holds or `limit` passes; returns its last answer.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Standard output goes to a file while it lives, so the node's log lines can be inspected; they
// are copied to the real standard output at the end.
class LogCapture {
 public:
  LogCapture() {
    char name[] = "/tmp/kavor-log-XXXXXX";
    fd_ = ::mkstemp(name);
    ::unlink(name);
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd_, STDOUT_FILENO);
  }
  ~LogCapture() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    const auto all = text();
    std::fwrite(all.data(), 1, all.size(), stdout);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }
  bool has(const std::string& line) const { return text().find(line) != std::string::npos; }
  std::size_t count(const std::string& line) const {
    const auto all = text();
    std::size_t n = 0;
    for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
    return n;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

inline std::array<std::uint8_t, 32> seed(std::uint8_t n) {
  std::array<std::uint8_t, 32> s;
  s.fill(n);
  return s;
}

inline p2p::EndpointOptions loopback() {
  p2p::EndpointOptions options;
  options.bind_addr = {asio::ip::make_address("127.0.0.1"), 0};
  return options;
}

// A bare endpoint on 127.0.0.1 speaking `alpns` (none: it only dials).
inline p2p::Endpoint bare_endpoint(asio::any_io_executor ex, std::uint8_t n, std::vector<std::string> alpns = {}) {
  auto e = p2p::Endpoint::bind(ex, seed(n), std::move(alpns), loopback());
  if (!e) throw std::runtime_error(e.error().message());
  return *e;
}

// The test engine's RPC server on 127.0.0.1:`port`, answering once it is returned.
class RpcServer {
 public:
  explicit RpcServer(std::uint16_t port)
      : port_(port),
        process_({std::string(KAVOR_TEST_ENGINE_DIR) + "/ggml-rpc-server", "--host", "127.0.0.1", "--port",
                  std::to_string(port)}) {
    const bool up = wait_until([&] { return process_.err().find("listening") != std::string::npos; });
    if (!up) throw std::runtime_error("the RPC server did not start: " + process_.err());
  }
  std::uint16_t port() const { return port_; }
  // Everything the server noted, such as "rpc handshake <token>".
  std::string notes() const { return process_.err(); }

 private:
  std::uint16_t port_;
  RunningProcess process_;
};

}  // namespace kavor::testing
