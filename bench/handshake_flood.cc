// What a flood of QUIC handshakes costs a node's peer-to-peer endpoint: a victim (this program
// again, with --victim: the node's tunnel and its accept loop on the default endpoint options) is
// sent `--handshakes` client Initials (default 4,200) that are never followed up, first from one
// address (127.0.0.2), then spread over 64 (127.0.0.2 ... 127.0.0.65). Then an honest peer on
// 127.0.0.1 connects. Prints per run: the victim's resident memory before and after the flood
// (and its peak), the log lines it wrote until every flooded handshake had timed out, and how long
// the honest peer took to connect (or how it failed). Not run by the tests.
//
//   bench_handshake_flood [--handshakes N] [--runs one,spread]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/process_memory.h"
#include "p2p/endpoint.h"
#include "support/process.h"
#include "support/quic_initial.h"
#include "tunnel.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kavor::p2p::Endpoint;
using kavor::p2p::EndpointAddr;
using kavor::p2p::EndpointId;
using kavor::p2p::EndpointOptions;

constexpr const char* kReady = "victim listening on port ";

std::array<std::uint8_t, 32> seed(std::uint8_t n) {
  std::array<std::uint8_t, 32> s;
  s.fill(n);
  return s;
}

// The victim: a node's tunnel on the default endpoint options, until killed.
int victim() {
  asio::io_context io;
  const fs::path cache = fs::temp_directory_path() / ("bench_handshake_flood." + std::to_string(::getpid()));
  fs::create_directories(cache);
  auto tunnel = kavor::tunnel::Tunnel::bind(io.get_executor(), seed(1), cache);
  fs::remove_all(cache);
  if (!tunnel) {
    std::fprintf(stderr, "victim: %s\n", tunnel.error().message().c_str());
    return 1;
  }
  const auto port = (*tunnel)->endpoint().local_addrs().front().port();
  const std::string ready = std::string(kReady) + std::to_string(port) + "\n";
  if (::write(STDOUT_FILENO, ready.data(), ready.size()) < 0) return 1;
  auto work = asio::make_work_guard(io);
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  return 0;
}

using kavor::bench::rss_mib;

// Sends `count` Initials to 127.0.0.1:`port`, spread in turn over `sources` addresses from
// 127.0.0.2 up. The sockets stay open (and unread) until `sockets` goes.
struct Flood {
  std::vector<int> sockets;
  ~Flood() {
    for (int fd : sockets) ::close(fd);
  }

  void send(int port, int count, int sources) {
    kavor::testing::InitialMaker maker(seed(66), std::string(kavor::tunnel::kRpcAlpn));
    for (int s = 0; s < sources; ++s) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(0x7F000002u + static_cast<unsigned>(s));
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::perror("binding an attacker socket");
        std::exit(1);
      }
      sockets.push_back(fd);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    for (int i = 0; i < count; ++i) {
      const auto datagram = maker.next();
      if (datagram.empty()) {
        std::fprintf(stderr, "could not make an Initial\n");
        std::exit(1);
      }
      ::sendto(sockets[static_cast<std::size_t>(i % sources)], datagram.data(), datagram.size(), 0,
               reinterpret_cast<sockaddr*>(&to), sizeof to);
      // Paced so that the victim's socket buffer, not its tables, is never what turns them away.
      if (i % 50 == 49) std::this_thread::sleep_for(2ms);
    }
  }
};

// How long an honest peer on 127.0.0.1 took to connect, or why it could not.
std::string honest_connect(int port) {
  asio::io_context io;
  EndpointOptions options;
  options.bind_addr = {asio::ip::make_address("127.0.0.1"), 0};
  auto client = Endpoint::bind(io.get_executor(), seed(2), {}, options);
  if (!client) return "could not bind: " + client.error().message();
  const EndpointAddr victim{EndpointId::from_seed(seed(1)),
                            {{asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}}};
  std::optional<kavor::Result<kavor::p2p::Connection>> conn;
  Clock::time_point end;
  const auto start = Clock::now();
  asio::co_spawn(io, client->connect(victim, std::string(kavor::tunnel::kRpcAlpn)),
                 [&](std::exception_ptr, kavor::Result<kavor::p2p::Connection> r) {
                   end = Clock::now();
                   conn = std::move(r);
                   io.stop();
                 });
  io.run_for(30s);
  if (!conn) return "no answer within 30 s";
  const double ms = std::chrono::duration<double, std::milli>(end - start).count();
  std::optional<std::string> failure;
  if (!*conn) failure = (*conn).error().message();
  conn.reset();
  client->close();
  io.restart();
  io.run_for(100ms);
  char text[160];
  if (!failure) {
    std::snprintf(text, sizeof text, "connected in %.1f ms", ms);
  } else {
    std::snprintf(text, sizeof text, "failed after %.1f s: %s", ms / 1000, failure->c_str());
  }
  return text;
}

void run(const std::string& self, const char* name, int handshakes, int sources) {
  kavor::testing::ProcessOptions options;
  options.timeout = 120s;
  kavor::testing::RunningProcess victim({self, "--victim"}, options);
  auto ready = victim.wait_for_output(kReady, 20s);
  if (!ready) {
    std::fprintf(stderr, "the victim did not start: %s\n", victim.err().c_str());
    std::exit(1);
  }
  std::this_thread::sleep_for(300ms);
  const std::string out = victim.out();
  const int port = std::atoi(out.c_str() + out.find(kReady) + std::string(kReady).size());
  const auto [before, ignored] = rss_mib(victim.pid());

  Flood flood;
  const auto flood_start = Clock::now();
  flood.send(port, handshakes, sources);
  std::this_thread::sleep_for(1s);
  const auto [after, peak] = rss_mib(victim.pid());
  const std::string honest = honest_connect(port);
  // Every flooded handshake times out 10 s after the victim took it in, and may be logged then:
  // wait for that, and for the log to go quiet.
  std::this_thread::sleep_until(flood_start + 11s);
  for (auto size = victim.out().size(); Clock::now() < flood_start + 60s;) {
    std::this_thread::sleep_for(3s);
    if (victim.out().size() == size) break;
    size = victim.out().size();
  }
  const auto [settled, last_peak] = rss_mib(victim.pid());

  std::size_t lines = 0;
  std::string first, last;
  std::istringstream log(victim.out());
  for (std::string line; std::getline(log, line);) {
    if (line.rfind(kReady, 0) == 0) continue;
    ++lines;
    if (first.empty()) first = line;
    last = line;
  }
  std::printf("%s (%d handshakes from %d address%s)\n", name, handshakes, sources, sources == 1 ? "" : "es");
  std::printf("  victim RSS %.1f MiB before, %.1f MiB 1 s after the flood, peak %.1f, %.1f MiB once it timed out\n",
              before, after, last_peak, settled);
  std::printf("  log lines: %zu\n", lines);
  if (!first.empty()) std::printf("    first: %s\n", first.c_str());
  if (lines > 1) std::printf("    last:  %s\n", last.c_str());
  std::printf("  honest peer: %s\n", honest.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int handshakes = 4200;
  std::string runs = "one,spread";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--victim") return victim();
    if (arg == "--handshakes" && i + 1 < argc) {
      handshakes = std::atoi(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_handshake_flood [--handshakes N] [--runs one,spread]\n");
      return 2;
    }
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  if (runs.find("one") != std::string::npos) run(self, "one address", handshakes, 1);
  if (runs.find("spread") != std::string::npos) run(self, "64 addresses", handshakes, 64);
  return 0;
}
