// What a hostile program on the machine can take from the control page: a real node (parked, its
// page alone) started with at most 256 descriptors, then
//   1. `--idle` connections (default 300) opened and left silent: does the page still answer an
//      honest request while they are open, and after they are closed?
//   2. `--connections` connections (default 150) that each declare a body of `--declared-mib`
//      (default 4) and send all of it but the last byte, then wait: the node's resident memory
//      before, at its peak and after, and whether an honest request is answered meanwhile.
// Prints the figures and the ratio peak / before. Not run by the tests.
//
//   bench_page_flood [--node PATH] [--idle N] [--connections N] [--declared-mib N]
//   --node  the kavor-node to measure (default: the one beside this program), so that another
//           build's node can be measured the same way
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::size_t MiB = 1u << 20;

int connect_to(int port) {
  int fd = kavor::testing::connect_loopback(port);
  if (fd < 0) return -1;
  // A page that stops reading must not hold the bench for ever.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

// The status of an honest GET of /api/status, or 0 when nothing came within `limit`.
int honest_status(int port, std::chrono::milliseconds limit) {
  int fd = connect_to(port);
  if (fd < 0) return 0;
  std::string request = "GET /api/status HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  kavor::testing::send_all(fd, request);
  std::string answer;
  char buf[4096];
  auto deadline = Clock::now() + limit;
  while (answer.size() < 12) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer.size() >= 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
}

std::size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

double mib(std::size_t bytes) { return static_cast<double>(bytes) / MiB; }

// Runs `argv` with `env`, at most 256 descriptors, output to `log`; returns the pid.
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log, bool wait) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int none = ::open("/dev/null", O_RDONLY);
    ::dup2(none, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    rlimit few{256, 256};
    ::setrlimit(RLIMIT_NOFILE, &few);
    std::vector<char*> args, vars;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) vars.push_back(const_cast<char*>(e.c_str()));
    vars.push_back(nullptr);
    ::execve(args[0], args.data(), vars.data());
    ::_exit(127);
  }
  if (wait) ::waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path node = fs::canonical("/proc/self/exe").parent_path() / "kavor-node";
  int idle = 300;
  int connections = 150;
  std::size_t declared_mib = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--node")
      node = argv[i + 1];
    else if (flag == "--idle")
      idle = std::atoi(argv[i + 1]);
    else if (flag == "--connections")
      connections = std::atoi(argv[i + 1]);
    else if (flag == "--declared-mib")
      declared_mib = std::strtoull(argv[i + 1], nullptr, 10);
  }
  char pattern[] = "/tmp/kavor-page-flood-XXXXXX";
  fs::path home = ::mkdtemp(pattern);
  fs::create_directories(home / "engine");
  int port = kavor::testing::free_tcp_port();
  std::vector<std::string> env{
      "HOME=" + home.string(),
      "PATH=/usr/bin:/bin",
      "KAVOR_CONFIG=" + (home / "kavor.toml").string(),
      "KAVOR_NODE_KEY=" + (home / "node.key").string(),
      "KAVOR_CACHE_DIR=" + (home / "cache").string(),
      "KAVOR_ENGINE_BIN=" + (home / "engine").string(),
      "KAVOR_UI_PORT=" + std::to_string(port),
      "KAVOR_COORDINATOR=ws://127.0.0.1:9/internal/node",
  };
  fs::path log = home / "node.log";
  start({node.string(), "init"}, env, log, true);
  pid_t pid = start({node.string(), "run", "--no-browser"}, env, log, false);
  for (int i = 0; i < 200 && honest_status(port, 500ms) != 200; ++i) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(1s);
  std::printf("node %s, page on port %d, at most 256 descriptors\n", node.c_str(), port);

  // 1. Silent connections.
  std::vector<int> held;
  for (int i = 0; i < idle; ++i) {
    int fd = connect_to(port);
    if (fd >= 0) held.push_back(fd);
  }
  std::this_thread::sleep_for(1s);
  int during = honest_status(port, 5s);
  std::size_t connected = held.size();
  for (int fd : held) ::close(fd);
  held.clear();
  std::this_thread::sleep_for(1s);
  int after = honest_status(port, 5s);
  std::printf("%d silent connections (%zu connected): honest request during %d, after %d%s\n", idle, connected, during,
              after, after == 200 ? "" : " (page gone)");

  // 2. Large bodies that stop one byte short.
  std::size_t before = resident_bytes(pid);
  std::atomic<bool> watching{true};
  std::atomic<std::size_t> peak{before};
  std::thread watcher([&] {
    while (watching) {
      std::size_t now = resident_bytes(pid);
      if (now > peak) peak = now;
      std::this_thread::sleep_for(20ms);
    }
  });
  const std::string body(declared_mib * MiB - 1, ' ');
  const std::string head =
      "POST /api/contributing HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
      "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(declared_mib * MiB) + "\r\n\r\n";
  held.assign(static_cast<std::size_t>(connections), -1);
  std::atomic<int> delivered{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < connections; ++i) {
    senders.emplace_back([&, i] {
      int fd = connect_to(port);
      held[static_cast<std::size_t>(i)] = fd;
      if (fd >= 0 && kavor::testing::send_all(fd, head) && kavor::testing::send_all(fd, body)) ++delivered;
    });
  }
  for (auto& t : senders) t.join();
  // What sits in the sockets' buffers is still being read: wait until the node stops growing.
  for (std::size_t last = 0, now = resident_bytes(pid), i = 0; now != last && i < 30; ++i) {
    std::this_thread::sleep_for(1s);
    last = now;
    now = resident_bytes(pid);
  }
  int honest = honest_status(port, 5s);
  std::size_t holding = resident_bytes(pid);
  for (int fd : held)
    if (fd >= 0) ::close(fd);
  std::this_thread::sleep_for(1s);
  watching = false;
  watcher.join();
  std::size_t released = resident_bytes(pid);
  std::printf("%d connections declaring %zu MiB and sending one byte less (%d sent whole, %.0f MiB in all):\n",
              connections, declared_mib, delivered.load(), mib(static_cast<std::size_t>(connections) * body.size()));
  std::printf("  node resident memory: before %.1f MiB, peak %.1f MiB, while held %.1f MiB, after %.1f MiB\n",
              mib(before), mib(peak), mib(holding), mib(released));
  std::printf("  peak / before: %.2f; honest request meanwhile: %d\n",
              before ? static_cast<double>(peak) / static_cast<double>(before) : 0.0, honest);

  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return 0;
}
