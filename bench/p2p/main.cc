// bench_p2p: the peer-to-peer endpoint on loopback against plain TCP measured in the same run.
// Prints throughput of one stream, 64-byte ping-pong latency, handshake time and fairness of
// 100 concurrent connections. Usage: bench_p2p [MiB for the single stream, default 1024]
// [threads running the io_context, default 2] [one part only: handshake, bulk, ping or fair; "" for
// all] [runs of the bulk and ping-pong figures, whose median is shown, default 3]
#include <algorithm>
#include <optional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bench/stats.h"
#include "p2p/endpoint.h"

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using kavor::bench::percentile;
using kavor::p2p::Connection;
using kavor::p2p::Endpoint;
using kavor::p2p::EndpointOptions;
using Clock = std::chrono::steady_clock;

// Sent by each client in connect and given to bind for every endpoint, so both ends of a
// connection name the same protocol.
constexpr const char* kAlpn = "kavor/bench/0";
// quic_bulk and tcp_bulk write whole blocks of this size. The byte counts passed to them are whole
// MiB, so the last block never overshoots: 16 MiB is exactly 16 writes.
constexpr std::size_t kChunk = 1 << 20;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The same n gives the same 32 bytes on every run. Endpoints in use together need different
// values: 1 is the server, 2 the main client, 10 to 13 the fairness clients.
std::array<std::uint8_t, 32> seed(std::uint8_t n) {
  std::array<std::uint8_t, 32> s;
  s.fill(n);
  return s;
}

// Port 0 lets the system pick a free port, so the server's address has to be read back from the
// endpoint afterwards. A failed bind ends the whole program, which is why callers get a plain
// Endpoint with nothing to check.
Endpoint bind(std::uint8_t n, asio::any_io_executor ex) {
  EndpointOptions options;
  options.bind_addr = {asio::ip::make_address("127.0.0.1"), 0};
  auto e = Endpoint::bind(ex, seed(n), {kAlpn}, options);
  if (!e) {
    std::fprintf(stderr, "bind: %s\n", e.error().message().c_str());
    std::exit(1);
  }
  return *e;
}

// Server side for every QUIC figure: each stream is either drained (bulk) or echoed (ping).
// Ping streams start with byte 1 and are echoed; bulk streams are drained.
awaitable<void> serve_stream(kavor::p2p::BiStream bi) {
  std::vector<std::uint8_t> buf(256 * 1024);
  // Stays unset until the first bytes arrive, and is then fixed for the life of the stream. Later
  // reads can begin anywhere in the data, so their first byte must not be allowed to change the
  // mode.
  std::optional<bool> echo;
  for (;;) {
    auto n = co_await bi.recv.read(asio::buffer(buf));
    if (!n || *n == 0) break;
    if (!echo) echo = buf[0] == 1;
    if (*echo) {
      auto w = co_await bi.send.write_all(asio::buffer(buf.data(), *n));
      if (!w) break;
    }
  }
  // For a bulk stream this is the only reply: quic_bulk stops its clock when it sees this end of
  // stream, so the finish must come after the loop has drained everything.
  co_await bi.send.finish();
}

// Runs as one coroutine per connection, so a handshake that fails or takes long does not hold up
// the accept loop in serve.
awaitable<void> serve_connection(kavor::p2p::Incoming incoming) {
  auto conn = co_await incoming.accept();
  if (!conn) co_return;
  for (;;) {
    auto bi = co_await conn->accept_bi();
    if (!bi) break;
    // Each stream gets its own coroutine, so the next accept_bi is not kept waiting by a long
    // transfer. The stream is moved into that coroutine, because bi goes away at the end of this
    // iteration.
    asio::co_spawn(co_await asio::this_coro::executor, serve_stream(std::move(*bi)), asio::detached);
  }
}

// Runs detached from bench and ends once accept yields nothing more.
awaitable<void> serve(Endpoint server) {
  for (;;) {
    auto incoming = co_await server.accept();
    if (!incoming) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, serve_connection(std::move(*incoming)), asio::detached);
  }
}

// Returns the seconds from opening the stream until the server has drained it, or 0.0 on failure.
// The fairness part relies on that zero to tell failed transfers from completed ones.
awaitable<double> quic_bulk(Connection conn, std::uint64_t bytes) {
  // The fill byte must not be 1, or serve_stream would echo the data. Nothing here reads until all
  // blocks are written, so the echoes would pile up unread.
  std::vector<std::uint8_t> block(kChunk, 0xab);
  const auto start = Clock::now();
  auto bi = co_await conn.open_bi();
  if (!bi) {
    std::printf("  open_bi: %s\n", bi.error().message().c_str());
    co_return 0.0;
  }
  for (std::uint64_t sent = 0; sent < bytes; sent += kChunk) {
    if (auto w = co_await bi->send.write_all(asio::buffer(block)); !w) {
      std::printf("  write: %s\n", w.error().message().c_str());
      co_return 0.0;
    }
  }
  co_await bi->send.finish();
  std::vector<std::uint8_t> sink(64);
  co_await bi->recv.read(asio::buffer(sink));  // the server finishes after draining everything
  co_return seconds_since(start);
}

awaitable<double> tcp_bulk(std::uint64_t bytes) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(ex);
  // Takes the first connection and discards what it receives until the sender shuts down. as_tuple
  // turns the end of the stream into an error code; as an exception it would fail the combined
  // await below.
  auto drain = [](tcp::acceptor& a) -> awaitable<void> {
    auto s = co_await a.async_accept(use_awaitable);
    std::vector<std::uint8_t> buf(256 * 1024);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
      if (ec) break;
    }
  };
  auto send = [&]() -> awaitable<double> {
    // The acceptor is already listening, so the connection can be made even before drain has
    // reached its accept. The clock starts after it, leaving connection setup out of the figure.
    co_await client.async_connect(acceptor.local_endpoint(), use_awaitable);
    std::vector<std::uint8_t> block(kChunk, 0xab);
    const auto start = Clock::now();
    for (std::uint64_t sent = 0; sent < bytes; sent += kChunk)
      co_await asio::async_write(client, asio::buffer(block), use_awaitable);
    // Gives drain its end of stream. Without it drain would keep reading and the combined await
    // would never complete.
    client.shutdown(tcp::socket::shutdown_send);
    co_return seconds_since(start);
  };
  // Runs both sides concurrently and waits for both; the void side adds nothing to the result, so
  // this yields the sender's seconds.
  co_return co_await (drain(acceptor) && send());
}

// Returns one round trip time in microseconds per completed round. A failure cuts the list short
// instead of raising an error, so the caller has to compare its size with rounds.
awaitable<std::vector<double>> quic_ping(Connection conn, int rounds) {
  std::vector<double> rtts;
  auto bi = co_await conn.open_bi();
  if (!bi) co_return rtts;
  // Filled with 1 because serve_stream takes a first byte of 1 as the request to echo.
  std::vector<std::uint8_t> msg(64, 1), back(64);
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (!co_await bi->send.write_all(asio::buffer(msg))) break;
    std::size_t got = 0;
    // A stream read may return part of the message, for example 40 bytes and then 24, so the round
    // ends only when all 64 are back.
    while (got < back.size()) {
      auto n = co_await bi->recv.read(asio::buffer(back.data() + got, back.size() - got));
      if (!n || *n == 0) co_return rtts;
      got += *n;
    }
    rtts.push_back(seconds_since(start) * 1e6);
  }
  co_await bi->send.finish();
  co_return rtts;
}

awaitable<std::vector<double>> tcp_ping(int rounds) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(ex);
  auto echo = [](tcp::acceptor& a) -> awaitable<void> {
    auto s = co_await a.async_accept(use_awaitable);
    // Set on both ends, so that Nagle's algorithm cannot hold back a small write and distort the
    // latency that QUIC is compared with.
    s.set_option(tcp::no_delay(true));
    std::vector<std::uint8_t> buf(64);
    for (;;) {
      auto [ec, n] = co_await asio::async_read(s, asio::buffer(buf), asio::as_tuple(use_awaitable));
      if (ec) break;
      co_await asio::async_write(s, asio::buffer(buf), use_awaitable);
    }
  };
  auto ping = [&]() -> awaitable<std::vector<double>> {
    co_await client.async_connect(acceptor.local_endpoint(), use_awaitable);
    client.set_option(tcp::no_delay(true));
    std::vector<double> rtts;
    std::vector<std::uint8_t> msg(64, 1), back(64);
    for (int i = 0; i < rounds; ++i) {
      const auto start = Clock::now();
      co_await asio::async_write(client, asio::buffer(msg), use_awaitable);
      co_await asio::async_read(client, asio::buffer(back), use_awaitable);
      rtts.push_back(seconds_since(start) * 1e6);
    }
    // Makes echo's pending read fail, which ends its loop and lets the combined await complete.
    client.close();
    co_return rtts;
  };
  co_return co_await (echo(acceptor) && ping());
}

awaitable<void> bench(std::uint64_t mib, int runs, std::string only) {
  // An empty selection matches every part; otherwise the name must match exactly.
  auto wanted = [&](const char* part) { return only.empty() || only == part; };
  auto ex = co_await asio::this_coro::executor;
  auto server = bind(1, ex);
  auto client = bind(2, ex);
  asio::co_spawn(ex, serve(server), asio::detached);
  auto target = server.local_endpoint_addr();

  // Handshakes, measured first so nothing else is in flight.
  std::vector<double> handshakes;
  // Handshakes run one after another, each on a fresh connection closed only after its time is
  // recorded. When the part is not wanted the loop count is 0 and the list stays empty.
  for (int i = 0; i < (wanted("handshake") ? 50 : 0); ++i) {
    const auto start = Clock::now();
    auto conn = co_await client.connect(target, kAlpn);
    if (!conn) {
      std::printf("handshake failed: %s\n", conn.error().message().c_str());
      co_return;
    }
    handshakes.push_back(seconds_since(start) * 1e3);
    conn->close(0, "complete");
  }
  if (!handshakes.empty()) {
    std::printf("handshake        p50 %.2f ms  p90 %.2f ms  (goal: p50 under 5 ms)\n", percentile(handshakes, 0.5),
                percentile(handshakes, 0.9));
  }

  // Bulk and ping share this one connection, so their figures contain no handshake.
  auto conn = co_await client.connect(target, kAlpn);
  if (!conn) co_return;
  // Each figure is measured `runs` times, TCP then QUIC back to back; the median run is shown.
  const std::uint64_t bytes = mib << 20;
  if (wanted("bulk")) {
    std::vector<double> quic_rates, tcp_rates, ratios;
    for (int r = 0; r < runs; ++r) {
      const double tcp_s = co_await tcp_bulk(bytes);
      const double quic_s = co_await quic_bulk(*conn, bytes);
      // Decimal megabytes: 1024 MiB is 1,073,741,824 bytes, which in 2 s gives about 537 MB/s.
      tcp_rates.push_back(static_cast<double>(bytes) / tcp_s / 1e6);
      quic_rates.push_back(static_cast<double>(bytes) / quic_s / 1e6);
      // The ratio is taken within a run, where both sides met similar conditions. The median of
      // these can differ from the ratio of the two printed medians.
      ratios.push_back(quic_rates.back() / tcp_rates.back());
    }
    std::printf("one stream %llu MiB x %d  median QUIC %.0f MB/s  TCP %.0f MB/s  ratio %.3f  (goal: at least 0.18)\n",
                static_cast<unsigned long long>(mib), runs, percentile(quic_rates, 0.5), percentile(tcp_rates, 0.5),
                percentile(ratios, 0.5));
  }

  constexpr int rounds = 10'000;
  if (wanted("ping")) {
    std::vector<double> q50s, q99s, t50s, t99s, ratios;
    for (int r = 0; r < runs; ++r) {
      auto tcp_rtts = co_await tcp_ping(rounds);
      auto quic_rtts = co_await quic_ping(*conn, rounds);
      // A short list means the stream broke, so its percentiles are not used; runs completed
      // earlier are still reported below.
      if (quic_rtts.size() != static_cast<std::size_t>(rounds)) {
        std::printf("ping-pong failed after %zu rounds\n", quic_rtts.size());
        break;
      }
      q50s.push_back(percentile(quic_rtts, 0.5));
      q99s.push_back(percentile(quic_rtts, 0.99));
      t50s.push_back(percentile(tcp_rtts, 0.5));
      t99s.push_back(percentile(tcp_rtts, 0.99));
      ratios.push_back(q50s.back() / t50s.back());
    }
    if (!ratios.empty()) {
      std::printf(
          "ping-pong 64 B x %d x %d  median QUIC p50 %.1f us p99 %.1f us  TCP_NODELAY p50 %.1f us p99 %.1f us  "
          "ratio %.2f  (goal: at most 1.6)\n",
          rounds, runs, percentile(q50s, 0.5), percentile(q99s, 0.5), percentile(t50s, 0.5), percentile(t99s, 0.5),
          percentile(ratios, 0.5));
    }
  }
  // Closed before the fairness part, so that only its own connections compete there.
  conn->close(0, "complete");
  if (!wanted("fair")) {
    server.close();
    client.close();
    co_return;
  }

  // 100 connections, each moving 16 MiB at once. All are connected first, so that the figure is
  // how the endpoint shares its bandwidth, not how long the hundredth handshake queued.
  constexpr int conns = 100;
  std::vector<Endpoint> clients;
  // Connection i uses client i % 4, so each of the four endpoints carries 25 of the 100.
  for (int i = 0; i < 4; ++i) clients.push_back(bind(static_cast<std::uint8_t>(10 + i), ex));
  // Sized up front so that each coroutine fills its own slot by index. A slot left empty marks a
  // failed connect and is skipped in the transfer phase.
  std::vector<std::optional<Connection>> connections(conns);
  // Counts coroutines that have ended, whether they succeeded or not; otherwise one failed connect
  // would leave wait_for polling forever.
  int finished = 0;
  // Polls every 5 ms. That does not blur the results, since each transfer records its own time.
  // The coroutines refer to locals of bench, so bench must wait here before it leaves them.
  auto wait_for = [&](int count) -> awaitable<void> {
    asio::steady_timer tick(ex);
    while (finished < count) {
      tick.expires_after(std::chrono::milliseconds(5));
      co_await tick.async_wait(use_awaitable);
    }
  };
  for (int i = 0; i < conns; ++i) {
    asio::co_spawn(
        ex,
        [&, i]() -> awaitable<void> {
          auto c = co_await clients[static_cast<std::size_t>(i % 4)].connect(target, kAlpn);
          if (c) {
            connections[static_cast<std::size_t>(i)] = std::move(*c);
          } else {
            std::printf("  connect: %s\n", c.error().message().c_str());
          }
          ++finished;
        },
        asio::detached);
  }
  co_await wait_for(conns);
  // Reused for the second phase; the reset is valid only because all the connect coroutines have
  // been counted by now.
  finished = 0;
  std::vector<double> times(conns, 0.0);
  const auto start = Clock::now();
  for (int i = 0; i < conns; ++i) {
    asio::co_spawn(
        ex,
        [&, i]() -> awaitable<void> {
          if (auto& c = connections[static_cast<std::size_t>(i)]) {
            const double t = co_await quic_bulk(*c, 16ull << 20);
            // Measured from the common start, with t serving only as the success flag. A transfer
            // that got going 0.5 s late and took 1.5 s counts as 2.0 s, so waiting for a turn
            // shows up as unfairness.
            if (t > 0) times[static_cast<std::size_t>(i)] = seconds_since(start);
            c->close(0, "complete");
          }
          ++finished;
        },
        asio::detached);
  }
  co_await wait_for(conns);
  connections.clear();
  const auto done = std::count_if(times.begin(), times.end(), [](double t) { return t > 0; });
  const double slowest = *std::max_element(times.begin(), times.end());
  std::vector<double> ok;
  // Failed transfers left 0 in times, which would otherwise become the minimum and spoil the
  // slowest/fastest ratio.
  for (double t : times)
    if (t > 0) ok.push_back(t);
  const double fastest = ok.empty() ? 0 : *std::min_element(ok.begin(), ok.end());
  std::printf(
      "%d connections x 16 MiB  completed %ld  total %.2f s  (%.0f MB/s)  slowest/fastest %.2f  (goal: all, within "
      "2x)\n",
      conns, static_cast<long>(done), slowest, static_cast<double>(conns) * 16.0 * 1.048576 / slowest,
      fastest > 0 ? slowest / fastest : 0.0);
  for (auto& c : clients) c.close();
  server.close();
  client.close();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 2;
  asio::io_context io;
  const std::string only = argc > 3 ? argv[3] : "";
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  // The handler stops the io_context on success and on an exception alike, so that run returns in
  // every thread even if other work is still pending.
  asio::co_spawn(io, bench(mib, runs, only), [&](std::exception_ptr e) {
    if (e) std::fprintf(stderr, "bench failed\n");
    io.stop();
  });
  std::vector<std::thread> more;
  // The main thread also runs the io_context, so 2 threads means one extra here, and 1 or less
  // means none.
  for (int i = 1; i < threads; ++i) more.emplace_back([&] { io.run(); });
  io.run();
  // The threads use io by reference, so they must be joined before it is destroyed.
  for (auto& t : more) t.join();
}
