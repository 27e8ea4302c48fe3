// A coordinator that does everything at the worst moment: bursts of assignments and dissolutions
// while a slow download runs, closes in the middle of it, and signals (one, two, or SIGKILL) with
// an engine running. The real node must neither abort nor leave an engine behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "engine/engine_support.h"
#include "support/fake_coordinator.h"
#include "support/http_origin.h"
#include "support/loopback.h"
#include "support/node_home.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kavor {
namespace {

using namespace std::chrono_literals;
using testing::FakeCoordinator;
using testing::NodeHome;
using testing::RunningProcess;

const std::string kHeadId(64, 'a');
const std::string kStageId(64, 'b');

std::string assignment(const std::string& role, const std::string& hash, const std::string& origin_url,
                       const std::string& group) {
  std::string peers;
  if (role == "head") {
    peers = R"(,"peers":[{"node_id":"h","iroh_id":")" + kHeadId + R"(","role":"head"},{"node_id":"s","iroh_id":")" +
            kStageId + R"(","role":"stage","layers":{"start":0,"end":3}}])";
  } else if (role == "stage") {
    peers = R"(,"layers":{"start":0,"end":3},"peers":[{"node_id":"h","iroh_id":")" + kHeadId + R"(","role":"head"}])";
  }
  return R"({"v":"v0","kind":"role_assignment","body":{"role":")" + role + R"(","entry_hash":")" + hash +
         R"(","origin_url":")" + origin_url + R"(","group_id":")" + group + "\"" + peers + "}}";
}

const std::string kDissolved = R"({"v":"v0","kind":"group_state","body":{"dissolved_at":"2026-12-15T12:00:00Z"}})";

// A body of `size` bytes of which the origin sends `sent` and then holds the connection open.
testing::Route stalling(std::size_t size, std::size_t sent) {
  std::string headers = "Content-Length: " + std::to_string(size) + "\r\n";
  std::string response = "HTTP/1.1 200 OK\r\n" + headers + "\r\n" + std::string(sent, 'w');
  return testing::Route{response, std::string::npos, true};
}

// The node's children that are engines (a probe it runs now and then is not one).
std::vector<pid_t> engines_of(pid_t node) {
  std::vector<pid_t> out;
  for (pid_t child : testing::children_of(node)) {
    std::string cmdline = testing::read_file("/proc/" + std::to_string(child) + "/cmdline");
    if (cmdline.find("--list-devices") == std::string::npos) out.push_back(child);
  }
  return out;
}

bool aborted(const RunningProcess& node) {
  return node.err().find("terminate called") != std::string::npos ||
         node.out().find("a task failed") != std::string::npos;
}

// Waits for a heartbeat after event `from`: the node is alive and its session still works.
bool heartbeat_after(FakeCoordinator& coordinator, std::size_t from) {
  return coordinator.wait_for_kind(from, "heartbeat", 8s).has_value();
}

TEST(HostileCoordinator, RandomBurstsDuringASlowDownloadNeverKillTheNode) {
  FakeCoordinator coordinator;
  testing::HttpOrigin origin({{"/slow.gguf", stalling(64 << 20, 1 << 20)}, {"/other.gguf", stalling(64 << 20, 4096)}});
  NodeHome home;
  home.write_config(coordinator.url(), "node-h");
  auto node = home.start();
  ASSERT_TRUE(coordinator.wait_for_kind(0, "heartbeat", 15s)) << node->out() << node->err();

  const char* asked = std::getenv("KAVOR_HOSTILE_BURSTS");
  const int bursts = asked ? std::atoi(asked) : 12;
  std::mt19937 random(std::random_device{}());
  const std::vector<std::string> urls{origin.url("/slow.gguf"), origin.url("/other.gguf")};
  const std::vector<std::string> hashes{std::string(64, '1'), std::string(64, '2'), std::string(64, '3')};
  int survived = 0;
  for (int burst = 0; burst < bursts; ++burst) {
    std::size_t mark = coordinator.event_count();
    const int length = burst % 5 == 4 ? 300 : 1 + static_cast<int>(random() % 8);
    const bool gaps = random() % 2 == 0;
    for (int i = 0; i < length; ++i) {
      switch (random() % 4) {
        case 0:
        case 1:
          coordinator.send(assignment("whole", hashes[random() % hashes.size()], urls[random() % urls.size()], "g"));
          break;
        case 2:
          coordinator.send(assignment("head", hashes[random() % hashes.size()], urls[random() % urls.size()], "g"));
          break;
        case 3:
          coordinator.send(kDissolved);
          break;
      }
      if (gaps) std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
    }
    if (burst % 4 == 3) coordinator.close(1000, "going away");
    ASSERT_TRUE(heartbeat_after(coordinator, mark)) << "burst " << burst << "\n" << node->out() << node->err();
    ASSERT_FALSE(aborted(*node)) << node->out() << node->err();
    ++survived;
  }
  node->signal(SIGTERM);
  EXPECT_EQ(node->wait_exit(15s), 0) << node->out() << node->err();
  EXPECT_NE(node->out().find("] draining on terminate\n"), std::string::npos);
  EXPECT_FALSE(aborted(*node)) << node->err();
  std::cout << "bursts survived: " << survived << " of " << bursts << "\n";
}

// How the node is told to stop, and the exit it must end with (none: killed).
struct StopCase {
  const char* name;
  std::vector<int> signals;
  std::optional<int> exit_code;
};

// Assigns `role`, waits for its engine, stops the node as `stop` says and checks that the
// engine went with it.
void stop_with_an_engine_running(const std::string& role, const StopCase& stop) {
  SCOPED_TRACE(role + ", " + stop.name);
  FakeCoordinator coordinator;
  std::string weights = "GGUF weights for a hostile test";
  testing::HttpOrigin origin(testing::HttpOrigin::model(weights));
  NodeHome home;
  home.write_config(coordinator.url(), "node-h");
  auto node = home.start();
  ASSERT_TRUE(coordinator.wait_for_kind(0, "heartbeat", 15s)) << node->out() << node->err();
  coordinator.send(assignment(role, testing::sha256_hex(weights), origin.model_url(), "g"));

  std::vector<pid_t> engines;
  ASSERT_TRUE(testing::eventually([&] { return !(engines = engines_of(node->pid())).empty(); }, 15s))
      << node->out() << node->err();
  // Once the engine runs, a second signal can land in the middle of the drain.
  for (int signo : stop.signals) ::kill(node->pid(), signo);
  auto exited = node->wait_exit(15s);
  if (stop.exit_code) {
    EXPECT_EQ(exited, stop.exit_code) << node->out() << node->err();
    EXPECT_NE(node->out().find("] draining on "), std::string::npos) << node->out();
    EXPECT_FALSE(aborted(*node)) << node->err();
  }
  for (pid_t engine : engines) {
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_running(engine); }, 5s))
        << "engine " << engine << " outlived the node";
  }
}

TEST(HostileCoordinator, NoStopLeavesAnEngineBehind) {
  // A stage's RPC server has a fixed port: give this test a loopback of its own.
  if (!testing::private_loopback()) GTEST_SKIP() << "no private network namespace available";
  const StopCase stops[] = {
      {"SIGTERM", {SIGTERM}, 0},
      {"two SIGINTs", {SIGINT, SIGINT}, 0},
      {"SIGTERM then SIGINT", {SIGTERM, SIGINT}, 0},
      {"SIGKILL", {SIGKILL}, std::nullopt},
  };
  for (const char* role : {"whole", "stage"}) {
    for (const auto& stop : stops) stop_with_an_engine_running(role, stop);
  }
}

// A coordinator address that accepts connections and never says a word: the dial must give up
// on its own and the session go on retrying, instead of waiting for ever in the TLS handshake.
TEST(HostileCoordinator, ASilentAddressDoesNotHangTheSession) {
  int port = 0;
  int silent = testing::listen_loopback(port);
  ASSERT_GE(silent, 0);
  NodeHome home;
  std::string url = "wss://127.0.0.1:" + std::to_string(port) + "/internal/node";
  home.write_config(url, "node-h");
  auto node = home.start();
  EXPECT_TRUE(node->wait_for_output("] connection lost: dialing " + url + "; retrying in 1s\n", 40s))
      << node->out() << node->err();
  node->signal(SIGTERM);
  EXPECT_EQ(node->wait_exit(15s), 0);
  ::close(silent);
}

}  // namespace
}  // namespace kavor
