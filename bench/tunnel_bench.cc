// What the peer-to-peer paths cost against plain loopback TCP, measured in one run:
//   fetch:  `fetch_from` of a cached file (fetch + verify + rename) against
//           max(raw TCP copy of the file into a new file, sha256sum of it); goal at most 1.6x.
//   ping:   a 64-byte ping-pong from the head's tunnel port through both nodes to an echo server
//           on the stage's RPC port, against the same over direct TCP; p50 and p99, and what the
//           tunnel adds at p50 (goal at most 40 us); and through two plain forwarding threads,
//           the least any two-hop path can add on this machine.
//   bulk:   bytes pushed through the tunnel against direct TCP; the ratio of the times.
// Every file it made is deleted before it exits.
//
//   bench_tunnel [--fetch-mib N] [--bulk-mib N] [--pings N] [--runs N] [--dir DIR]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/plain_forwarder.h"
#include "bench/source_file.h"
#include "bench/stats.h"
#include "fetch_peer.h"
#include "p2p/io_thread.h"
#include "support/loopback.h"
#include "tunnel.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace kavor;
using bench::median;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int listen_loopback(std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  *port = ntohs(address.sin_port);
  return fd;
}

int dial(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool recv_all(int fd, char* into, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, into, size, 0);
    if (n <= 0) return false;
    into += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The stand-in for a stage's RPC server: one thread per connection. An echo connection returns
// every byte; a sink connection (first byte 'S') swallows everything and answers "done" at the end.
class StageServer {
 public:
  StageServer() : listener_(listen_loopback(&port_)) {
    thread_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([fd] { serve(fd); }).detach();
      }
    });
  }
  ~StageServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  static void serve(int fd) {
    std::vector<char> buffer(1 << 16);
    char kind = 0;
    if (::recv(fd, &kind, 1, 0) == 1) {
      if (kind == 'S') {
        while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
        }
        kavor::testing::send_all(fd, "done");
      } else {
        for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
          if (!kavor::testing::send_all(fd, {buffer.data(), static_cast<std::size_t>(n)})) break;
        }
      }
    }
    ::close(fd);
  }
  std::uint16_t port_ = 0;
  int listener_;
  std::thread thread_;
};

struct Percentiles {
  double p50 = 0, p99 = 0;
};

// `pings` round trips of 64 bytes through port; microseconds.
Percentiles ping_pong(std::uint16_t port, int pings) {
  int fd = dial(port);
  char kind = 'E';
  kavor::testing::send_all(fd, {&kind, 1});
  std::array<char, 64> ping{};
  std::vector<double> micros;
  for (int i = 0; i < pings + pings / 10; ++i) {
    auto start = Clock::now();
    if (!kavor::testing::send_all(fd, {ping.data(), ping.size()}) || !recv_all(fd, ping.data(), ping.size())) {
      std::fprintf(stderr, "ping-pong broke\n");
      std::exit(1);
    }
    if (i >= pings / 10) micros.push_back(seconds_since(start) * 1e6);  // the first tenth warms up
  }
  ::close(fd);
  std::sort(micros.begin(), micros.end());
  return {micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

// Seconds to push `bytes` through port to the sink and hear back that all arrived.
double bulk(std::uint16_t port, std::uint64_t bytes) {
  std::vector<char> block(1 << 20, 'b');
  int fd = dial(port);
  auto start = Clock::now();
  char kind = 'S';
  kavor::testing::send_all(fd, {&kind, 1});
  for (std::uint64_t sent = 0; sent < bytes; sent += block.size()) {
    if (!kavor::testing::send_all(fd, {block.data(), std::min<std::size_t>(block.size(), bytes - sent)})) {
      std::fprintf(stderr, "bulk send broke\n");
      std::exit(1);
    }
  }
  ::shutdown(fd, SHUT_WR);
  char done[4];
  if (!recv_all(fd, done, 4)) {
    std::fprintf(stderr, "bulk answer missing\n");
    std::exit(1);
  }
  const double took = seconds_since(start);
  ::close(fd);
  return took;
}

// Seconds to copy `file` over loopback TCP into `into` (sendfile on one side, read and write on
// the other, as a plain copy would).
double tcp_copy(const fs::path& file, const fs::path& into) {
  std::uint16_t port = 0;
  int listener = listen_loopback(&port);
  auto start = Clock::now();
  std::thread server([&] {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    off_t offset = 0;
    const auto size = static_cast<std::size_t>(fs::file_size(file));
    while (static_cast<std::size_t>(offset) < size) {
      if (::sendfile(fd, in, &offset, size - static_cast<std::size_t>(offset)) <= 0) break;
    }
    ::close(in);
    ::close(fd);
  });
  int fd = dial(port);
  int out = ::open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<char> buffer(4 << 20);
  for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
    if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) std::exit(1);
  }
  ::close(out);
  ::close(fd);
  server.join();
  ::close(listener);
  return seconds_since(start);
}

double sha256sum(const fs::path& file) {
  std::string path = file.string();
  std::vector<char*> args{const_cast<char*>("sha256sum"), path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sha256sum", &actions, nullptr, args.data(), environ) != 0) std::exit(1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return seconds_since(start);
}

std::uint64_t arg_or(int argc, char** argv, const char* name, std::uint64_t fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::strtoull(argv[i + 1], nullptr, 10);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  // A weights file is never empty (a peer that sends nothing does not hold the file).
  const std::uint64_t fetch_bytes = std::max<std::uint64_t>(1, arg_or(argc, argv, "--fetch-mib", 2048)) << 20;
  const std::uint64_t bulk_bytes = arg_or(argc, argv, "--bulk-mib", 1024) << 20;
  const int pings = static_cast<int>(arg_or(argc, argv, "--pings", 20000));
  const int runs = static_cast<int>(arg_or(argc, argv, "--runs", 3));
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
  }
  const fs::path dir = base / ("kavor-bench-tunnel-" + std::to_string(::getpid()));
  fs::create_directories(dir / "held");
  fs::create_directories(dir / "fetched");

  // As in a node: the run loop's pool, and each endpoint on a thread of its own.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  p2p::IoThread head_thread, stage_thread;

  std::array<std::uint8_t, 32> head_key{}, stage_key{};
  head_key.fill(1);
  stage_key.fill(2);
  p2p::EndpointOptions options;
  options.bind_addr = {asio::ip::make_address("127.0.0.1"), 0};
  StageServer stage_server;
  tunnel::Limits limits;
  limits.stage_rpc_port = stage_server.port();
  auto head = tunnel::Tunnel::bind(head_thread.executor(), head_key, dir / "fetched", options).value();
  auto stage = tunnel::Tunnel::bind(stage_thread.executor(), stage_key, dir / "held", options, limits).value();
  stage->serve_as_stage(head->endpoint().id());
  const auto stage_addr = stage->endpoint().local_endpoint_addr();
  const auto tunnel_port = head->forward_to_stages({{stage_addr, 0}}).value()[0].port();
  // The same two hops with nothing done at them: the least a tunnel through two nodes can cost.
  bench::PlainForwarder stage_side(stage_server.port()), head_side(stage_side.port());

  // Each figure is measured `runs` times, direct then tunnel back to back; medians are shown.
  std::printf("ping-pong of 64 bytes, %d round trips, median of %d runs (microseconds)\n", pings, runs);
  std::vector<double> d50, d99, t50, t99, f50;
  for (int r = 0; r < runs; ++r) {
    auto d = ping_pong(stage_server.port(), pings);
    auto t = ping_pong(tunnel_port, pings);
    f50.push_back(ping_pong(head_side.port(), pings).p50);
    d50.push_back(d.p50);
    d99.push_back(d.p99);
    t50.push_back(t.p50);
    t99.push_back(t.p99);
  }
  const Percentiles direct{median(d50), median(d99)}, tunnelled{median(t50), median(t99)};
  std::printf("  direct TCP   p50 %8.1f  p99 %8.1f\n", direct.p50, direct.p99);
  std::printf("  tunnel       p50 %8.1f  p99 %8.1f\n", tunnelled.p50, tunnelled.p99);
  std::printf("  added at p50 %8.1f us (goal at most 40), at p99 %8.1f us\n", tunnelled.p50 - direct.p50,
              tunnelled.p99 - direct.p99);
  std::printf("  two plain forwarders p50 %8.1f: they add %.1f us, the tunnel %.1f us over them\n", median(f50),
              median(f50) - direct.p50, tunnelled.p50 - median(f50));

  std::vector<double> bulk_directs, bulk_tunnels, bulk_forwarded;
  for (int r = 0; r < runs; ++r) {
    bulk_directs.push_back(bulk(stage_server.port(), bulk_bytes));
    bulk_tunnels.push_back(bulk(tunnel_port, bulk_bytes));
    bulk_forwarded.push_back(bulk(head_side.port(), bulk_bytes));
  }
  const double bulk_direct = median(bulk_directs), bulk_tunnel = median(bulk_tunnels);
  const double mib = static_cast<double>(bulk_bytes) / (1 << 20);
  std::printf(
      "bulk of %.0f MiB, median of the runs\n  direct TCP %.3f s (%.0f MiB/s)\n  tunnel     %.3f s (%.0f MiB/s)\n  "
      "ratio %.2f\n",
      mib, bulk_direct, mib / bulk_direct, bulk_tunnel, mib / bulk_tunnel, bulk_tunnel / bulk_direct);
  std::printf("  two plain forwarders %.3f s (%.0f MiB/s)\n", median(bulk_forwarded), mib / median(bulk_forwarded));

  const auto hash = bench::make_source(dir / "held" / "source", fetch_bytes);
  fs::rename(dir / "held" / "source", dir / "held" / (hash + ".gguf"));
  double copy = 1e300, sum = 1e300, fetch = 1e300;
  bool failed = false;
  for (int r = 0; r < runs && !failed; ++r) {
    copy = std::min(copy, tcp_copy(dir / "held" / (hash + ".gguf"), dir / "copy"));
    fs::remove(dir / "copy");
    sum = std::min(sum, sha256sum(dir / "held" / (hash + ".gguf")));
    fetch::Progress progress;
    auto start = Clock::now();
    auto fetched =
        asio::co_spawn(io, fetch::fetch_from(head->endpoint(), stage_addr, dir / "fetched", hash, "gguf", progress),
                       asio::use_future)
            .get();
    const double took = seconds_since(start);
    if (!fetched) {
      std::fprintf(stderr, "fetch failed: %s\n", fetched.error().message().c_str());
      failed = true;
      break;
    }
    fetch = std::min(fetch, took);
    fs::remove(*fetched);
  }
  const double gib = static_cast<double>(fetch_bytes) / (1 << 30);
  if (!failed)
    std::printf(
        "peer fetch of %.2f GiB\n  TCP copy  %.3f s\n  sha256sum %.3f s\n  fetch     %.3f s\n"
        "  ratio to max(copy, sha256sum) %.2f (goal at most 1.6)\n",
        gib, copy, sum, fetch, fetch / std::max(copy, sum));

  head.reset();
  stage.reset();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  fs::remove_all(dir);
  return failed ? 1 : 0;
}
