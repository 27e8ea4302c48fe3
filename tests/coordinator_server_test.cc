// The reference coordinator's accept loop under load from this machine: a cap on open
// connections, a budget for the request bodies they hold, and a descriptor shortage it waits out
// instead of spinning on.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/loopback.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kavor::testing {
namespace {

using namespace std::chrono_literals;

// True when the peer closed `fd` (end of stream or reset) within `limit`.
bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char buf[4096];
  return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
}

// What `fd` receives within `limit` (until the peer closes or goes quiet).
std::string received_within(int fd, std::chrono::milliseconds limit) {
  std::string answer;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return answer;
}

std::string healthz(int port) {
  int fd = connect_loopback(port);
  if (fd < 0) return "";
  (void)send_all(fd, "GET /healthz HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n");
  std::string answer = received_within(fd, 10s);
  ::close(fd);
  return answer;
}

// Processor time the process has used, user and system.
std::chrono::milliseconds cpu_time(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stoll(field);
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

class CoordinatorServer : public ::testing::Test {
 protected:
  // Starts the coordinator with at most `descriptors` open files and the extra arguments.
  void start(int descriptors, const std::vector<std::string>& extra = {}) {
    std::ofstream(dir / "catalogue.toml") << "model = []\n";
    std::vector<std::string> argv{"/bin/sh",
                                  "-c",
                                  "ulimit -n " + std::to_string(descriptors) + " && exec \"$0\" \"$@\"",
                                  std::string(KAVOR_BINARY_DIR) + "/kavor-coordinator",
                                  "--catalogue",
                                  (dir / "catalogue.toml").string(),
                                  "--listen",
                                  "127.0.0.1:0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    coordinator = std::make_unique<RunningProcess>(argv);
    auto at = coordinator->wait_for_output("listening on http://127.0.0.1:", 20s);
    ASSERT_TRUE(at) << coordinator->out() << coordinator->err();
    port = std::stoi(coordinator->out().substr(*at));
  }
  int count(const std::string& what) const {
    std::string out = coordinator->out();
    int n = 0;
    for (auto at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
    return n;
  }

  TempDir dir;
  std::unique_ptr<RunningProcess> coordinator;
  int port = 0;
};

TEST_F(CoordinatorServer, ConnectionsBeyondTheCapMakeRoom) {
  start(1024, {"--max-connections", "4"});
  HeldSockets idle;
  for (int i = 0; i < 12; ++i) {
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    idle.fds.push_back(fd);
  }
  // The eight that waited longest for a request were closed, long before their read deadline.
  int closed = 0;
  for (std::size_t i = 0; i < 8; ++i) closed += closed_by_peer(idle.fds[i], 10s) ? 1 : 0;
  EXPECT_EQ(closed, 8);
  EXPECT_FALSE(closed_by_peer(idle.fds.back(), 200ms));
  EXPECT_NE(healthz(port).find("\"status\":\"ok\""), std::string::npos);
}

// Requests declaring the largest body each and sending a little of it: the budget for bodies (64 MiB)
// holds eight, the ninth is turned away at once, and room comes back when they go.
TEST_F(CoordinatorServer, RequestBodiesShareOneBudget) {
  start(1024);
  const std::string head =
      "POST /v1/chat/completions HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
      "content-length: 8388608\r\n\r\n{\"messages\":";
  const auto declare = [&] {
    int fd = connect_loopback(port);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(send_all(fd, head));
    return fd;
  };
  HeldSockets large;
  for (int i = 0; i < 8; ++i) large.fds.push_back(declare());
  for (int fd : large.fds) EXPECT_EQ(received_within(fd, 50ms), "") << "a request within the budget was answered";
  HeldSockets over;
  over.fds.push_back(declare());
  EXPECT_EQ(received_within(over.fds[0], 5s).substr(0, 12), "HTTP/1.1 503");
  large.close_all();
  // The coordinator notices the closed connections and gives their room back.
  bool room = false;
  for (int attempt = 0; attempt < 50 && !room; ++attempt) {
    HeldSockets again;
    again.fds.push_back(declare());
    room = received_within(again.fds[0], 100ms).empty();
  }
  EXPECT_TRUE(room) << "the budget did not come back";
}

TEST_F(CoordinatorServer, WaitsOutADescriptorShortage) {
  start(40);
  HeldSockets flood;
  for (int i = 0; i < 80; ++i) {
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    flood.fds.push_back(fd);
  }
  ASSERT_TRUE(coordinator->wait_for_output("cannot accept connections: Too many open files", 10s))
      << coordinator->out();
  auto before = cpu_time(coordinator->pid());
  std::this_thread::sleep_for(2s);
  auto used = cpu_time(coordinator->pid()) - before;
  // Retrying at once would keep a core busy for the whole shortage.
  EXPECT_LT(used, 500ms);
  flood.close_all();
  EXPECT_NE(healthz(port).find("\"status\":\"ok\""), std::string::npos);
  // The line is written as the first accept succeeds, and reaches the test's reader a moment later.
  EXPECT_TRUE(coordinator->wait_for_output("accepting connections again", 10s)) << coordinator->out();
  EXPECT_EQ(count("cannot accept connections"), 1) << coordinator->out();
  EXPECT_EQ(count("accepting connections again"), 1) << coordinator->out();
}

}  // namespace
}  // namespace kavor::testing
