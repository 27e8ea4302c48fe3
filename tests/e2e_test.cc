// Whole networks on this machine: the reference coordinator and real kavor-node processes, with
// the test engine standing in for llama.cpp.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "config.h"
#include "support/http_origin.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kavor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::RunningProcess;
using testing::sha256_hex;

int connect_local(int port) {
  int fd = testing::connect_loopback(port);
  if (fd < 0) return -1;
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

bool listening(int port) {
  int fd = connect_local(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// One HTTP/1.1 exchange with Connection: close; the whole answer, head and body, as received.
std::string http(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  int fd = connect_local(port);
  if (fd < 0) return "";
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!body.empty()) request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  (void)!::write(fd, request.data(), request.size());
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

std::string body_of(const std::string& answer) {
  auto split = answer.find("\r\n\r\n");
  return split == std::string::npos ? "" : answer.substr(split + 4);
}

struct Model {
  std::string name;
  std::string hash;
  std::string origin_url;
  double whole_gb;
  double head_gb;
  int layers;
};

class Coordinator {
 public:
  Coordinator(const std::vector<Model>& models, const std::string& invites = "") {
    std::string catalogue;
    for (const auto& m : models) {
      catalogue += "[[model]]\nname = \"" + m.name + "\"\nclass = \"small_instruct\"\nentry_hash = \"" + m.hash +
                   "\"\norigin_url = \"" + m.origin_url + "\"\nwhole_bytes = " +
                   std::to_string(static_cast<std::uint64_t>(m.whole_gb * 1073741824.0)) +
                   "\nhead_min_bytes = " + std::to_string(static_cast<std::uint64_t>(m.head_gb * 1073741824.0)) +
                   "\nlayers = " + std::to_string(m.layers) + "\n";
    }
    if (models.empty()) catalogue = "model = []\n";
    testing::write_file(dir_ / "catalogue.toml", catalogue);
    std::vector<std::string> argv{std::string(KAVOR_BINARY_DIR) + "/kavor-coordinator", "--catalogue",
                                  (dir_ / "catalogue.toml").string(), "--listen", "127.0.0.1:0", "--quiet-after", "4"};
    if (!invites.empty()) {
      testing::write_file(dir_ / "invites", invites);
      argv.insert(argv.end(), {"--invites", (dir_ / "invites").string()});
    }
    process_ = std::make_unique<RunningProcess>(argv);
    if (process_->wait_for_output("/internal/node)\n", 10s)) {
      std::smatch m;
      std::string out = process_->out();
      if (std::regex_search(out, m, std::regex("listening on http://127\\.0\\.0\\.1:(\\d+)"))) port_ = std::stoi(m[1]);
    }
  }
  int port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/internal/node"; }
  RunningProcess& process() { return *process_; }
  json get(const std::string& path) const { return json::parse(body_of(http(port_, "GET", path)), nullptr, false); }

 private:
  testing::TempDir dir_;
  std::unique_ptr<RunningProcess> process_;
  int port_ = 0;
};

struct Node {
  testing::TempDir dir;
  int serve_port = testing::free_tcp_port();
  int ui_port = testing::free_tcp_port();
  std::unique_ptr<RunningProcess> process;

  void start(const std::string& coordinator_url, double vram_gb, const std::string& join_token = "") {
    Config config;
    config.coordinator_url = coordinator_url;
    config.serve_url = "http://127.0.0.1:" + std::to_string(serve_port);
    config.engine.bin_dir = KAVOR_TEST_ENGINE_DIR;
    config.engine.cache_dir = (dir.path() / "cache").string();
    config.allocation.vram_gb = vram_gb;
    config.allocation.ram_gb = 2;
    config.allocation.threads = 1;
    config.allocation.schedule = "always";
    config.allocation.accept_interactive = true;
    config.search_enabled = false;
    config.join_token = proto::Secret(join_token);
    ASSERT_TRUE(config::save(dir.path() / "kavor.toml", config));
    testing::ProcessOptions o = testing::node_options(dir.path());
    o.env["KAVOR_UI_PORT"] = std::to_string(ui_port);
    process = std::make_unique<RunningProcess>(
        std::vector<std::string>{testing::node_binary(), "run", "--no-browser"}, o);
  }
  json status() const { return json::parse(body_of(http(ui_port, "GET", "/api/status")), nullptr, false); }
};

const std::string kWeights = "GGUF end-to-end weights " + std::string(64 * 1024, 'w');

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

TEST(EndToEnd, AWholeRoleFromTheOriginAnswersChatsThroughTheCoordinator) {
  testing::HttpOrigin origin(testing::HttpOrigin::model(kWeights));
  Coordinator coordinator({{"tiny", sha256_hex(kWeights), origin.model_url(), 2, 1, 8}});
  ASSERT_NE(coordinator.port(), 0) << coordinator.process().out() << coordinator.process().err();
  Node node;
  node.start(coordinator.url(), 4);
  ASSERT_TRUE(coordinator.process().wait_for_output("is serving", 60s))
      << coordinator.process().out() << node.process->out();
  EXPECT_EQ(origin.connections(), 1);

  json models = coordinator.get("/v1/models");
  ASSERT_EQ(models["data"].size(), 1u) << models;
  EXPECT_EQ(models["data"][0]["id"], "tiny");
  json map = coordinator.get("/internal/capacity");
  ASSERT_EQ(map["nodes"].size(), 1u) << map;
  EXPECT_EQ(map["nodes"][0]["role"], "whole");
  EXPECT_EQ(map["nodes"][0]["peer_address"], "127.0.0.1");
  EXPECT_EQ(map["classes"]["small_instruct"], 1);

  std::string streamed = http(coordinator.port(), "POST", "/v1/chat/completions",
                              R"({"model":"tiny","stream":true,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_NE(streamed.find("HTTP/1.1 200"), std::string::npos) << streamed;
  EXPECT_NE(streamed.find("data: [DONE]"), std::string::npos) << streamed;
  std::string unknown = http(coordinator.port(), "POST", "/v1/chat/completions",
                             R"({"model":"nope","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_NE(unknown.find("HTTP/1.1 503"), std::string::npos) << unknown;

  // The page's chat goes through the node's own credentials to the coordinator and back.
  ASSERT_TRUE(eventually([&] { return node.status()["live"]["role"] == "whole"; }, 10s)) << node.status();
  std::string page_chat = http(node.ui_port, "POST", "/api/chat",
                               R"({"model":"tiny","stream":true,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_NE(page_chat.find("data: [DONE]"), std::string::npos) << page_chat;

  node.process->signal(SIGTERM);
  EXPECT_EQ(node.process->wait_exit(15s), 0);
  ASSERT_TRUE(coordinator.process().wait_for_output(" left", 10s)) << coordinator.process().out();
  EXPECT_EQ(coordinator.get("/internal/capacity")["nodes"].size(), 0u);
  coordinator.process().signal(SIGTERM);
  EXPECT_EQ(coordinator.process().wait_exit(15s), 0);
}

TEST(EndToEnd, ASecondNodeTakesItsCopyFromThePeerThatHoldsIt) {
  testing::HttpOrigin origin(testing::HttpOrigin::model(kWeights));
  Coordinator coordinator({{"tiny", sha256_hex(kWeights), origin.model_url(), 2, 1, 8}});
  Node first, second;
  first.start(coordinator.url(), 4);
  ASSERT_TRUE(coordinator.process().wait_for_output("is serving", 60s)) << coordinator.process().out();
  second.start(coordinator.url(), 4);
  EXPECT_TRUE(second.process->wait_for_output("came from a peer", 60s)) << second.process->out();
  EXPECT_EQ(origin.connections(), 1);
}

TEST(EndToEnd, AGroupFormsAndIsReformedWhenAStageStops) {
  testing::HttpOrigin origin(testing::HttpOrigin::model(kWeights));
  Coordinator coordinator({{"big", sha256_hex(kWeights), origin.model_url(), 12, 4, 32}});
  Node nodes[4];
  for (auto& node : nodes) node.start(coordinator.url(), 8);
  ASSERT_TRUE(coordinator.process().wait_for_output("is serving", 90s))
      << coordinator.process().out() << nodes[0].process->out() << nodes[0].process->err();
  json map = coordinator.get("/internal/capacity");
  ASSERT_EQ(map["groups"].size(), 1u) << map;
  std::string head = map["groups"][0]["head"];
  std::string stage = map["groups"][0]["stages"][1]["node_id"];
  std::string reply = http(coordinator.port(), "POST", "/v1/chat/completions",
                           R"({"model":"big","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << reply;

  for (auto& node : nodes) {
    if (node.status()["live"]["node_id"] != stage) continue;
    node.process->signal(SIGTERM);
    EXPECT_EQ(node.process->wait_exit(15s), 0);
  }
  ASSERT_TRUE(coordinator.process().wait_for_output("dissolved", 20s)) << coordinator.process().out();
  EXPECT_TRUE(eventually([&] {
    json now = coordinator.get("/internal/capacity");
    return now["groups"].size() == 1 && now["groups"][0]["group_id"] != map["groups"][0]["group_id"];
  }, 30s)) << coordinator.get("/internal/capacity");
}

TEST(EndToEnd, AWrongJoinTokenIsRefusedWithTheReasonOnTheStatusView) {
  Coordinator coordinator({}, "right-invite-code-0001 head\n");
  ASSERT_NE(coordinator.port(), 0) << coordinator.process().out();
  Node node;
  node.start(coordinator.url(), 4, "wrong-invite-code-0001");
  ASSERT_TRUE(node.process->wait_for_output("not joining a network: this network did not issue that invite code", 20s))
      << node.process->out() << coordinator.process().out();
  EXPECT_TRUE(eventually([&] {
    return node.status()["live"]["last_event"].get<std::string>().find("did not issue that invite code") !=
           std::string::npos;
  }, 10s)) << node.status();
  EXPECT_EQ(coordinator.get("/internal/capacity")["nodes"].size(), 0u);
  EXPECT_EQ(node.process->out().find("wrong-invite-code"), std::string::npos);
  EXPECT_EQ(coordinator.process().out().find("wrong-invite-code"), std::string::npos);
}


// `make run` on a machine with no config and no llama.cpp: the script starts a local coordinator
// and the node comes up connected on the stand-in engine instead of parking.
TEST(EndToEnd, MakeRunGivesANewcomerAConnectedNode) {
  if (listening(8080)) GTEST_SKIP() << "something already listens on 127.0.0.1:8080";
  const std::string script = std::string(KAVOR_SOURCE_DIR) + "/scripts/run-local";
  const std::string catalogue = std::string(KAVOR_SOURCE_DIR) + "/tools/coordinator/local.toml";
  // The coordinator runs in its own session; make sure a failing test does not leave it behind.
  struct CoordinatorReaper {
    std::string pattern;
    ~CoordinatorReaper() { testing::run_process({"/usr/bin/pkill", "-TERM", "-f", pattern}); }
  } reaper{"kavor-coordinator --catalogue " + catalogue};

  testing::TempDir home;
  int ui_port = testing::free_tcp_port();
  // As a newcomer: no config anywhere yet, and the script picks where it goes.
  testing::ProcessOptions o = testing::node_options(home.path());
  o.env["KAVOR_CONFIG"] = std::nullopt;
  o.env["KAVOR_NODE_KEY"] = std::nullopt;
  o.env["BUILD"] = KAVOR_BINARY_DIR;
  o.env["KAVOR_TRIAL_DIR"] = (home.path() / "trial").string();
  o.env["KAVOR_UI_PORT"] = std::to_string(ui_port);
  RunningProcess run({"/bin/bash", script}, o);

  ASSERT_TRUE(run.wait_for_output("registered as node-", 30s)) << run.out() << run.err();
  EXPECT_NE(run.out().find("runs on the test stand-in"), std::string::npos) << run.out();
  json status = json::parse(body_of(http(ui_port, "GET", "/api/status")), nullptr, false);
  EXPECT_EQ(status["live"]["connected"], true) << status;
  EXPECT_TRUE(std::filesystem::exists(home.path() / "trial" / "kavor.toml"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".config" / "kavor" / "kavor.toml"))
      << "the trial must not write the user's own config";

  // Ctrl-C reaches the script and the node; the node drains, and the script stops its coordinator.
  ::kill(-run.pid(), SIGINT);
  EXPECT_EQ(run.wait_exit(20s), 0) << run.out() << run.err();
  EXPECT_NE(run.out().find("draining on interrupt"), std::string::npos) << run.out();
  EXPECT_TRUE(eventually([] { return !listening(8080); }, 10s)) << "the local coordinator is still up";
}

}  // namespace
}  // namespace kavor
