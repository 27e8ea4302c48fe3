// What carrying QUIC through a relay costs against direct QUIC, both on loopback, in one run:
//   bulk:  one stream of N MiB from A to B; relayed throughput / direct throughput (goal >= 0.3)
//   ping:  64-byte ping-pong on one stream; relayed p50 / direct p50 (goal <= 3)
//   relay: 64 MiB of datagrams from one relay client to another, no QUIC (the relay's own limit)
//
//   bench_relay [--bulk-mib N] [--pings N] [--runs N] [--threads N]   (threads running the relay's io_context)
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/stats.h"
#include "p2p/discovery.h"
#include "p2p/endpoint.h"
#include "p2p/io_thread.h"
#include "p2p/relay_client.h"
#include "tools/relay/relay.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace kavor;
using bench::median;

struct Numbers {
  double bulk_mib_s = 0;
  double p50_us = 0;
};

std::array<std::uint8_t, 32> seed_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> s{};
  s.fill(n);
  return s;
}

// B echoes ping streams and drains bulk streams.
asio::awaitable<void> serve(p2p::Endpoint b) {
  for (;;) {
    auto incoming = co_await b.accept();
    if (!incoming) co_return;
    auto conn = co_await incoming->accept();
    if (!conn) continue;
    for (;;) {
      auto stream = co_await conn->accept_bi();
      if (!stream) break;
      std::vector<std::uint8_t> buf(1 << 16);
      std::uint8_t kind = 0;
      auto first = co_await stream->recv.read(asio::buffer(&kind, 1));
      if (!first || *first == 0) continue;
      for (;;) {
        auto n = co_await stream->recv.read(asio::buffer(buf));
        if (!n || *n == 0) break;
        if (kind == 'p') {
          auto w = co_await stream->send.write_all(asio::buffer(buf.data(), *n));
          if (!w) break;
        }
      }
      if (kind == 'b') co_await stream->send.write_all(asio::buffer("k", 1));
      co_await stream->send.finish();
    }
  }
}

asio::awaitable<Result<Numbers>> measure(p2p::Endpoint a, p2p::EndpointAddr b, std::size_t bulk_mib, int pings) {
  auto conn = co_await a.connect(b, "bench/0");
  if (!conn) co_return std::unexpected(conn.error());
  Numbers out;
  {
    auto stream = co_await conn->open_bi();
    if (!stream) co_return std::unexpected(stream.error());
    std::vector<std::uint8_t> chunk(1 << 16, 7);
    const auto start = Clock::now();
    co_await stream->send.write_all(asio::buffer("b", 1));
    for (std::size_t sent = 0; sent < bulk_mib << 20; sent += chunk.size()) {
      if (auto w = co_await stream->send.write_all(asio::buffer(chunk)); !w) co_return std::unexpected(w.error());
    }
    co_await stream->send.finish();
    auto done = co_await stream->recv.read_to_end(16);
    if (!done) co_return std::unexpected(done.error());
    out.bulk_mib_s = static_cast<double>(bulk_mib) / std::chrono::duration<double>(Clock::now() - start).count();
  }
  {
    auto stream = co_await conn->open_bi();
    if (!stream) co_return std::unexpected(stream.error());
    co_await stream->send.write_all(asio::buffer("p", 1));
    std::array<std::uint8_t, 64> ping{}, pong{};
    std::vector<double> times;
    for (int i = 0; i < pings; ++i) {
      const auto start = Clock::now();
      co_await stream->send.write_all(asio::buffer(ping));
      std::size_t got = 0;
      while (got < pong.size()) {
        auto n = co_await stream->recv.read(asio::buffer(pong.data() + got, pong.size() - got));
        if (!n || *n == 0) co_return std::unexpected(Error("the ping stream ended"));
        got += *n;
      }
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    out.p50_us = times[times.size() / 2];
    co_await stream->send.finish();
  }
  co_return out;
}

// The relay alone: how many datagrams of `size` bytes per second A's client gets to B's, for telling
// the relay's own limit from QUIC's.
double raw_relay_mib_s(asio::io_context& io, const std::string& url, std::size_t count, std::size_t size) {
  p2p::RelayClientOptions options;
  options.url = url;
  const auto seed_a = seed_of(3), seed_b = seed_of(4);
  p2p::RelayClient a(io.get_executor(), seed_a, options), b(io.get_executor(), seed_b, options);
  std::atomic<std::size_t> got{0};
  b.on_datagram([&](const p2p::EndpointId&, std::span<const std::uint8_t>) { ++got; });
  while (!a.connected() || !b.connected()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto to = p2p::EndpointId::from_seed(seed_b);
  std::vector<std::uint8_t> datagram(size, 1);
  const auto start = Clock::now();
  for (std::size_t sent = 0; sent < count;) {
    if (a.send(to, datagram)) {
      ++sent;
    } else {
      std::this_thread::yield();
    }
  }
  auto last = got.load();
  auto last_change = Clock::now();
  while (got.load() < count && Clock::now() - last_change < std::chrono::milliseconds(300)) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (got.load() != last) last = got.load(), last_change = Clock::now();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(got.load()) * datagram.size() / (1 << 20) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t bulk_mib = 64;
  int pings = 2000;
  int thread_count = 1;  // as kavor-relay and the coordinator run it
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--bulk-mib") bulk_mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (arg == "--pings") pings = std::atoi(argv[i + 1]);
    if (arg == "--threads") thread_count = std::max(1, std::atoi(argv[i + 1]));
    if (arg == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  asio::io_context io(thread_count);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < thread_count; ++i) threads.emplace_back([&] { io.run(); });

  relay::Server server(io.get_executor());
  auto bound = server.listen({asio::ip::make_address("127.0.0.1"), 0});
  if (!bound) {
    std::fprintf(stderr, "relay: %s\n", bound.error().message().c_str());
    return 1;
  }
  const std::string url = "ws://127.0.0.1:" + std::to_string(bound->port()) + "/relay";
  const auto seed_a = seed_of(1), seed_b = seed_of(2);
  // As in two nodes: each endpoint and its relay link on a thread of its own, and what uses the
  // connection (a tunnel would) on the endpoint's executor.
  p2p::IoThread thread_a, thread_b;
  auto endpoint = [&](const std::array<std::uint8_t, 32>& seed, asio::any_io_executor ex) {
    p2p::EndpointOptions options;
    options.discovery = std::make_shared<p2p::RelayDiscovery>(ex, seed, std::vector<std::string>{url});
    return p2p::Endpoint::bind(ex, seed, {"bench/0"}, options);
  };
  auto a = endpoint(seed_a, thread_a.executor());
  auto b = endpoint(seed_b, thread_b.executor());
  if (!a || !b) {
    std::fprintf(stderr, "binding failed\n");
    return 1;
  }
  asio::co_spawn(b->executor(), serve(*b), asio::detached);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // both relay clients connect

  // Direct then relayed, `runs` times back to back; the medians are shown.
  // A stand-in address is never dialled directly: this dials through the relay alone.
  p2p::EndpointAddr via_relay{b->id(), {asio::ip::udp::endpoint(asio::ip::make_address("240.255.255.254"), 1)}};
  std::vector<double> direct_bulk, relayed_bulk, direct_p50, relayed_p50, bulk_ratios, ping_ratios;
  for (int r = 0; r < runs; ++r) {
    auto direct =
        asio::co_spawn(a->executor(), measure(*a, b->local_endpoint_addr(), bulk_mib, pings), asio::use_future).get();
    auto relayed = asio::co_spawn(a->executor(), measure(*a, via_relay, bulk_mib, pings), asio::use_future).get();
    if (!direct || !relayed) {
      std::fprintf(stderr, "failed: %s\n", (!direct ? direct.error() : relayed.error()).message().c_str());
      return 1;
    }
    direct_bulk.push_back(direct->bulk_mib_s);
    relayed_bulk.push_back(relayed->bulk_mib_s);
    direct_p50.push_back(direct->p50_us);
    relayed_p50.push_back(relayed->p50_us);
    bulk_ratios.push_back(relayed->bulk_mib_s / direct->bulk_mib_s);
    ping_ratios.push_back(relayed->p50_us / direct->p50_us);
  }
  std::printf("bulk %zu MiB, median of %d runs: direct %.1f MiB/s, relayed %.1f MiB/s, ratio %.2f (goal >= 0.30)\n",
              bulk_mib, runs, median(direct_bulk), median(relayed_bulk), median(bulk_ratios));
  for (const std::size_t size : {1200, 60000}) {
    const double raw = raw_relay_mib_s(io, url, (64u << 20) / size, size);
    std::printf("relay alone, %zu-byte datagrams: %.1f MiB/s\n", size, raw);
  }
  const auto stats = server.stats();
  std::printf("relay: %llu datagrams forwarded, %llu dropped for a full queue\n",
              static_cast<unsigned long long>(stats.forwarded), static_cast<unsigned long long>(stats.dropped));
  std::printf("ping p50, median of %d runs: direct %.0f us, relayed %.0f us, ratio %.2f (goal <= 3.00)\n", runs,
              median(direct_p50), median(relayed_p50), median(ping_ratios));
  a->close();
  b->close();
  server.stop();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}
