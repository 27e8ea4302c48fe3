// A head's RPC traffic to two stages, replayed turn by turn from a recorded trace: over plain
// loopback TCP, and through the stage tunnels of real node endpoints (each on a thread of its
// own, as a node runs them). The fake head writes each head-to-stage turn and reads each
// stage-to-head turn in the recorded order; each fake stage does the reverse. Printed: the time
// per generated token for both (min / median / max of the runs), their ratio, the processor time
// per token, and the model load replayed as one bulk transfer. A third replay goes through two
// plain TCP forwarders, a thread per direction each: the same hops a tunnel makes with nothing
// done at them, so the least that any tunnel of two nodes can cost on this machine.
//
//   bench_rpc_replay [--trace FILE] [--runs N] [--load-mib N] [--only tcp|forwarded|tunnels]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/plain_forwarder.h"
#include "bench/stats.h"
#include "p2p/io_thread.h"
#include "support/loopback.h"
#include "tunnel.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace kavor;

struct Turn {
  int stage = 0;
  bool to_stage = true;  // h2s
  std::size_t bytes = 0;
};

struct Trace {
  std::vector<Turn> turns;
  int generated_tokens = 64;
  std::uint64_t load_bytes = 88258928;
};

// Lines "stage direction bytes"; '#' starts a comment. The header names the generated tokens
// ("then N generated tokens") and the load ("moved N bytes").
Trace read_trace(const fs::path& path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "cannot read the trace %s\n", path.c_str());
    std::exit(1);
  }
  Trace trace;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("#")) {
      if (auto at = line.find("then "); at != std::string::npos && line.find("generated tokens") != std::string::npos)
        trace.generated_tokens = std::atoi(line.c_str() + at + 5);
      if (auto at = line.find("moved "); at != std::string::npos)
        trace.load_bytes = std::strtoull(line.c_str() + at + 6, nullptr, 10);
      continue;
    }
    std::istringstream fields(line);
    Turn turn;
    std::string direction;
    if (!(fields >> turn.stage >> direction >> turn.bytes) || (turn.stage != 0 && turn.stage != 1)) continue;
    turn.to_stage = direction == "h2s";
    trace.turns.push_back(turn);
  }
  return trace;
}

void no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool recv_exactly(int fd, char* into, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, into, size, 0);
    if (n <= 0) return false;
    into += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Sends `size` bytes from a scratch buffer, in pieces of at most its size.
bool send_bytes(int fd, const std::vector<char>& scratch, std::size_t size) {
  while (size > 0) {
    const std::size_t n = std::min(size, scratch.size());
    if (!testing::send_all(fd, {scratch.data(), n})) return false;
    size -= n;
  }
  return true;
}

bool recv_bytes(int fd, std::vector<char>& scratch, std::size_t size) {
  while (size > 0) {
    const std::size_t n = std::min(size, scratch.size());
    if (!recv_exactly(fd, scratch.data(), n)) return false;
    size -= n;
  }
  return true;
}

// A fake stage's RPC server: each connection starts with one byte, 'R' to replay this stage's
// side of the trace or 'L' to take a load of N bytes (8-byte length first) and answer 16 bytes.
class FakeStage {
 public:
  FakeStage(const Trace& trace, int index) : trace_(trace), index_(index) {
    listener_ = testing::listen_loopback(port_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        no_delay(fd);
        std::thread([this, fd] { serve(fd); }).detach();
      }
    });
  }
  ~FakeStage() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

 private:
  void serve(int fd) {
    std::vector<char> scratch(1 << 20, 'x');
    char kind = 0;
    if (recv_exactly(fd, &kind, 1)) {
      if (kind == 'R') {
        for (const auto& turn : trace_.turns) {
          if (turn.stage != index_) continue;
          const bool ok = turn.to_stage ? recv_bytes(fd, scratch, turn.bytes) : send_bytes(fd, scratch, turn.bytes);
          if (!ok) break;
        }
      } else if (kind == 'L') {
        std::uint64_t size = 0;
        if (recv_exactly(fd, reinterpret_cast<char*>(&size), sizeof size) && recv_bytes(fd, scratch, size))
          send_bytes(fd, scratch, 16);
      }
    }
    // Wait for the head to close first, so that no reset cuts what is still in flight.
    char rest;
    while (::recv(fd, &rest, 1, 0) > 0) {
    }
    ::close(fd);
  }
  const Trace& trace_;
  int index_;
  int port_ = 0;
  int listener_ = -1;
  std::thread thread_;
};

int dial(std::uint16_t port) {
  const int fd = testing::connect_loopback(port);
  if (fd < 0) {
    std::perror("connect");
    std::exit(1);
  }
  no_delay(fd);
  return fd;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Times a thread of this process went to sleep waiting: a wake-up each, the cost that dominates
// a forwarding hop on a virtual machine.
long sleeps() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

struct Replayed {
  double seconds = 0;
  double cpu = 0;
  double sleeps = 0;
};

// The head's side of one request through `ports` (stage 0, stage 1).
Replayed replay(const Trace& trace, std::array<std::uint16_t, 2> ports) {
  std::array<int, 2> fds{dial(ports[0]), dial(ports[1])};
  std::vector<char> scratch(1 << 20, 'h');
  for (int fd : fds) testing::send_all(fd, "R");
  const double cpu_before = cpu_seconds();
  const long sleeps_before = sleeps();
  const auto start = Clock::now();
  for (const auto& turn : trace.turns) {
    const int fd = fds[static_cast<std::size_t>(turn.stage)];
    const bool ok = turn.to_stage ? send_bytes(fd, scratch, turn.bytes) : recv_bytes(fd, scratch, turn.bytes);
    if (!ok) {
      std::fprintf(stderr, "the replay broke off\n");
      std::exit(1);
    }
  }
  Replayed out{std::chrono::duration<double>(Clock::now() - start).count(), cpu_seconds() - cpu_before,
               static_cast<double>(sleeps() - sleeps_before)};
  for (int fd : fds) ::close(fd);
  return out;
}

// The model load: `bytes` to stage 0 and its 16-byte answer.
double load(std::uint16_t port, std::uint64_t bytes) {
  const int fd = dial(port);
  std::vector<char> scratch(1 << 20, 'w');
  const auto start = Clock::now();
  testing::send_all(fd, "L");
  testing::send_all(fd, {reinterpret_cast<const char*>(&bytes), sizeof bytes});
  if (!send_bytes(fd, scratch, bytes) || !recv_bytes(fd, scratch, 16)) {
    std::fprintf(stderr, "the load broke off\n");
    std::exit(1);
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return took;
}

struct Spread {
  double min, median, max;
};
Spread spread(const std::vector<double>& samples) {
  return {*std::min_element(samples.begin(), samples.end()), bench::median(samples),
          *std::max_element(samples.begin(), samples.end())};
}

const char* arg(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path trace_path = arg(argc, argv, "--trace")
                                  ? arg(argc, argv, "--trace")
                                  : fs::path(KAVOR_SOURCE_DIR) / "bench/data/rpc-trace-64-tokens.txt";
  const int runs = arg(argc, argv, "--runs") ? std::max(1, std::atoi(arg(argc, argv, "--runs"))) : 7;
  Trace trace = read_trace(trace_path);
  if (const char* mib = arg(argc, argv, "--load-mib")) trace.load_bytes = std::strtoull(mib, nullptr, 10) << 20;
  if (trace.turns.empty() || trace.generated_tokens <= 0) {
    std::fprintf(stderr, "the trace %s holds no turns\n", trace_path.c_str());
    return 1;
  }

  FakeStage stage0(trace, 0), stage1(trace, 1);
  // As in a node: each endpoint on a thread of its own.
  p2p::IoThread head_thread, stage0_thread, stage1_thread;
  const fs::path dir = fs::temp_directory_path() / ("kavor-bench-rpc-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  p2p::EndpointOptions options;
  options.bind_addr = {asio::ip::make_address("127.0.0.1"), 0};
  std::array<std::uint8_t, 32> head_key{}, key0{}, key1{};
  head_key.fill(1);
  key0.fill(2);
  key1.fill(3);
  tunnel::Limits limits0, limits1;
  limits0.stage_rpc_port = stage0.port();
  limits1.stage_rpc_port = stage1.port();
  auto head = tunnel::Tunnel::bind(head_thread.executor(), head_key, dir, options).value();
  auto node0 = tunnel::Tunnel::bind(stage0_thread.executor(), key0, dir, options, limits0).value();
  auto node1 = tunnel::Tunnel::bind(stage1_thread.executor(), key1, dir, options, limits1).value();
  node0->serve_as_stage(head->endpoint().id());
  node1->serve_as_stage(head->endpoint().id());
  const auto forwarded = head->forward_to_stages({{node0->endpoint().local_endpoint_addr(), 0},
                                                  {node1->endpoint().local_endpoint_addr(), 0}})
                             .value();
  const std::array<std::uint16_t, 2> direct{stage0.port(), stage1.port()};
  const std::array<std::uint16_t, 2> tunnelled{forwarded[0].port(), forwarded[1].port()};
  // Head -> forwarder "A" -> forwarder "B" -> stage, as head -> head node -> stage node -> stage.
  bench::PlainForwarder stage0_side(stage0.port()), stage1_side(stage1.port());
  bench::PlainForwarder head_side0(stage0_side.port()), head_side1(stage1_side.port());
  const std::array<std::uint16_t, 2> relayed{head_side0.port(), head_side1.port()};

  const auto finish = [&] {
    head.reset();
    node0.reset();
    node1.reset();
    fs::remove_all(dir);
  };
  if (const char* only = arg(argc, argv, "--only")) {
    // One path alone and no load, for counting under `perf stat` what a turn costs.
    const std::string path = only;
    const auto ports = path == "tcp" ? direct : path == "forwarded" ? relayed : tunnelled;
    const auto started = Clock::now();
    for (int r = 0; r <= runs; ++r) replay(trace, ports);
    std::printf("%d replays of %zu turns over %s in %.3f s\n", runs + 1, trace.turns.size(),
                path == "tcp" || path == "forwarded" ? path.c_str() : "tunnels",
                std::chrono::duration<double>(Clock::now() - started).count());
    finish();
    return 0;
  }
  // One warm-up each, so that the tunnels' connections and the stages' threads exist.
  replay(trace, direct);
  replay(trace, tunnelled);
  replay(trace, relayed);
  const double tokens = trace.generated_tokens;
  std::vector<double> tcp_ms, tunnel_ms, forwarded_ms, tcp_cpu, tunnel_cpu, tcp_sleeps, tunnel_sleeps, forwarded_sleeps;
  for (int r = 0; r < runs; ++r) {
    const auto d = replay(trace, direct);
    const auto t = replay(trace, tunnelled);
    const auto f = replay(trace, relayed);
    forwarded_ms.push_back(f.seconds * 1000 / tokens);
    const double turns = static_cast<double>(trace.turns.size());
    tcp_sleeps.push_back(d.sleeps / turns);
    tunnel_sleeps.push_back(t.sleeps / turns);
    forwarded_sleeps.push_back(f.sleeps / turns);
    tcp_ms.push_back(d.seconds * 1000 / tokens);
    tunnel_ms.push_back(t.seconds * 1000 / tokens);
    tcp_cpu.push_back(d.cpu * 1000 / tokens);
    tunnel_cpu.push_back(t.cpu * 1000 / tokens);
  }
  const auto tcp = spread(tcp_ms), tun = spread(tunnel_ms), fwd = spread(forwarded_ms);
  std::printf("replayed request: %zu turns, %d generated tokens, %d runs; ms per token (min / median / max)\n",
              trace.turns.size(), trace.generated_tokens, runs);
  std::printf("  plain TCP   %7.3f / %7.3f / %7.3f\n", tcp.min, tcp.median, tcp.max);
  std::printf("  tunnels     %7.3f / %7.3f / %7.3f\n", tun.min, tun.median, tun.max);
  std::printf("  forwarded   %7.3f / %7.3f / %7.3f   (plain TCP through two forwarding threads)\n", fwd.min, fwd.median,
              fwd.max);
  std::printf("  tunnel / TCP (medians) %.2f (goal at most 1.10)\n", tun.median / tcp.median);
  std::printf("  forwarded / TCP %.2f: the floor for any two-hop tunnel here; tunnel / forwarded %.2f\n",
              fwd.median / tcp.median, tun.median / fwd.median);
  const double tcp_cpu_ms = bench::median(tcp_cpu), tunnel_cpu_ms = bench::median(tunnel_cpu);
  std::printf("  processor ms per token (whole process, medians): TCP %.3f, tunnels %.3f; the nodes' share %.3f\n",
              tcp_cpu_ms, tunnel_cpu_ms, tunnel_cpu_ms - tcp_cpu_ms);

  std::printf("  threads put to sleep per turn (medians): TCP %.2f, forwarded %.2f, tunnels %.2f\n",
              bench::median(tcp_sleeps), bench::median(forwarded_sleeps), bench::median(tunnel_sleeps));

  std::vector<double> load_tcp, load_tunnel;
  for (int r = 0; r < std::min(runs, 3); ++r) {
    load_tcp.push_back(load(direct[0], trace.load_bytes));
    load_tunnel.push_back(load(tunnelled[0], trace.load_bytes));
  }
  const double mb = static_cast<double>(trace.load_bytes) / 1e6;
  std::printf("model load, %.1f MB to one stage (medians): plain TCP %.3f s, tunnel %.3f s, ratio %.2f\n", mb,
              bench::median(load_tcp), bench::median(load_tunnel),
              bench::median(load_tunnel) / bench::median(load_tcp));

  finish();
  return 0;
}
