// Whole networks on this machine: the reference coordinator and real kavor-node processes, with
// the test engine standing in for llama.cpp.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "config.h"
#include "support/http_origin.h"
#include "support/loopback.h"
#include "support/netns.h"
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
  std::string request =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  if (!body.empty())
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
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
  Coordinator(const std::vector<Model>& models, const std::string& invites = "",
              const std::string& listen = "127.0.0.1:0") {
    std::string catalogue;
    for (const auto& m : models) {
      catalogue += "[[model]]\nname = \"" + m.name + "\"\nclass = \"small_instruct\"\nentry_hash = \"" + m.hash +
                   "\"\norigin_url = \"" + m.origin_url +
                   "\"\nwhole_bytes = " + std::to_string(static_cast<std::uint64_t>(m.whole_gb * 1073741824.0)) +
                   "\nhead_min_bytes = " + std::to_string(static_cast<std::uint64_t>(m.head_gb * 1073741824.0)) +
                   "\nlayers = " + std::to_string(m.layers) + "\n";
    }
    if (models.empty()) catalogue = "model = []\n";
    testing::write_file(dir_ / "catalogue.toml", catalogue);
    std::vector<std::string> argv{std::string(KAVOR_BINARY_DIR) + "/kavor-coordinator",
                                  "--catalogue",
                                  (dir_ / "catalogue.toml").string(),
                                  "--listen",
                                  listen,
                                  "--quiet-after",
                                  "4"};
    if (!invites.empty()) {
      testing::write_file(dir_ / "invites", invites);
      argv.insert(argv.end(), {"--invites", (dir_ / "invites").string()});
    }
    process_ = std::make_unique<RunningProcess>(argv);
    if (process_->wait_for_output("/internal/node)\n", 10s)) {
      std::smatch m;
      std::string out = process_->out();
      if (std::regex_search(out, m, std::regex("listening on http://[0-9.]+:(\\d+)"))) port_ = std::stoi(m[1]);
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
  // A network namespace of its own (empty: this machine's) and the address it serves chat on there.
  std::string netns;
  std::string address = "127.0.0.1";
  std::map<std::string, std::string> env;  // more environment for the node and its engines

  void start(const std::string& coordinator_url, double vram_gb, const std::string& join_token = "") {
    Config config;
    config.coordinator_url = coordinator_url;
    config.serve_url = "http://" + address + ":" + std::to_string(serve_port);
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
    for (const auto& [name, value] : env) o.env[name] = value;
    std::vector<std::string> argv{testing::node_binary(), "run", "--no-browser"};
    if (!netns.empty()) argv = testing::Lab::in(netns, std::move(argv));
    process = std::make_unique<RunningProcess>(argv, o);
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
  // Answers carry the name the client asked for, not the weight file's.
  std::string plain = http(coordinator.port(), "POST", "/v1/chat/completions",
                           R"({"model":"tiny","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_NE(plain.find(R"("model":"tiny")"), std::string::npos) << plain;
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

  // Each node logs the connection the copy came over, with its path: on one machine, direct.
  auto endpoint_of = [](RunningProcess& p) {
    auto at = p.wait_for_output("iroh endpoint ", 5s);
    return at ? p.out().substr(*at, 10) : std::string("(none)");
  };
  const auto first_id = endpoint_of(*first.process), second_id = endpoint_of(*second.process);
  EXPECT_TRUE(second.process->wait_for_output("p2p: connected to " + first_id + " via direct (kavor/weights/0)", 5s))
      << second.process->out();
  EXPECT_TRUE(first.process->wait_for_output("p2p: accepted " + second_id + " via direct (kavor/weights/0)", 5s))
      << first.process->out();
}

// Moves the calling thread into a network namespace until it goes; sockets it opens and processes
// it starts meanwhile stay there.
class EnteredNamespace {
 public:
  explicit EnteredNamespace(const std::string& name) {
    int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) ADD_FAILURE() << "cannot enter " << name;
    if (target >= 0) ::close(target);
  }
  ~EnteredNamespace() {
    if (::setns(home_, CLONE_NEWNET) != 0) std::abort();  // the rest of the process would run elsewhere
    ::close(home_);
  }
  EnteredNamespace(const EnteredNamespace&) = delete;
  EnteredNamespace& operator=(const EnteredNamespace&) = delete;

 private:
  int home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
};

// A TCP port in a namespace that leads to `to_host`:`to_port` as seen from there, like a port
// forwarded on a router.
class Forward {
 public:
  Forward(const std::string& netns, const char* listen_host, int listen_port, std::string to_host, int to_port)
      : host_(std::move(to_host)), port_(to_port) {
    {
      EnteredNamespace in(netns);
      listener_ = bind_listener(listen_host, listen_port);
      local_port_ = listen_port;
      if (listener_ < 0) ADD_FAILURE() << "cannot listen on " << listen_host << " in " << netns;
    }
    pump_ = std::thread([this, netns] {
      EnteredNamespace in(netns);
      accept_loop();
    });
  }
  ~Forward() {
    stop_ = true;
    pump_.join();
    for (auto& t : links_) t.join();
    ::close(listener_);
  }
  Forward(const Forward&) = delete;
  Forward& operator=(const Forward&) = delete;

  int port() const { return local_port_; }

 private:
  // `port` 0 picks a free one and is set to it.
  static int bind_listener(const char* host, int& port) {
    if (port == 0) return testing::listen_tcp(host, port);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host, &at.sin_addr);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd, 16) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }
  static bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::write(fd, data, size);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  static bool ready(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 100) > 0;
  }
  void accept_loop() {
    while (!stop_) {
      if (!ready(listener_)) continue;
      int near = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (near < 0) continue;
      int far = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(port_));
      ::inet_pton(AF_INET, host_.c_str(), &to.sin_addr);
      if (far < 0 || ::connect(far, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(near);
        if (far >= 0) ::close(far);
        continue;
      }
      // A stand-in for a router adds no delay of its own: with Nagle's algorithm against the far
      // side's delayed acknowledgement, small writes (relayed datagrams) waited tens of milliseconds.
      const int on = 1;
      ::setsockopt(near, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ::setsockopt(far, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      links_.emplace_back([this, near, far] { splice(near, far); });
    }
  }
  // Copies both ways until either side closes (or the test ends), then closes both.
  void splice(int a, int b) {
    char buffer[16384];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (!stop_) {
      if (::poll(p, 2, 100) <= 0) continue;
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
        open = n > 0 && write_all(p[1 - i].fd, buffer, static_cast<std::size_t>(n));
      }
      if (!open) break;
    }
    ::close(a);
    ::close(b);
  }

  std::string host_;
  int port_;
  int listener_ = -1;
  int local_port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread pump_;
  std::vector<std::thread> links_;  // touched by the pump thread only, until it has been joined
};

// The engine processes a node has started (its children, whichever thread spawned them).
std::vector<pid_t> engines_of(int node_pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(node_pid) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid; children >> pid;) out.push_back(pid);
  }
  return out;
}

// Each stage's RPC server listens on the same fixed port, so a group needs a machine per node: here
// a network namespace each, on one bridge with the coordinator and the origin (this thread).
class Group : public ::testing::Test {
 protected:
  static constexpr int kNodes = 4;

  void SetUp() override {
    if (auto why = testing::Lab::unavailable()) GTEST_SKIP() << "a group needs a namespace per node: " << *why;
    lab_ = std::make_unique<testing::Lab>();
    const std::string hub = lab_->add_namespace("hub");
    lab_->bridge(hub, "br0");
    lab_->ip(hub, {"addr", "add", "10.78.0.1/24", "dev", "br0"});
    for (int n = 0; n < kNodes; ++n) {
      nodes_[n].netns = lab_->add_namespace("node" + std::to_string(n));
      nodes_[n].address = "10.78.0." + std::to_string(10 + n);
      lab_->link(nodes_[n].netns, "up0", nodes_[n].address + "/24", hub, "n" + std::to_string(n), "");
      lab_->attach(hub, "n" + std::to_string(n), "br0");
    }
    in_hub_ = std::make_unique<EnteredNamespace>(hub);
    origin_ = std::make_unique<testing::HttpOrigin>(testing::HttpOrigin::model(kWeights), "10.78.0.1");
    coordinator_ = std::make_unique<Coordinator>(
        std::vector<Model>{{"big", sha256_hex(kWeights), origin_->model_url(), 12, 4, 32}}, "", "0.0.0.0:0");
    ASSERT_NE(coordinator_->port(), 0) << coordinator_->process().out() << coordinator_->process().err();
  }

  void TearDown() override {
    // Processes and sockets first, then this thread leaves the hub, then the namespaces go.
    for (auto& node : nodes_) node.process.reset();
    forwards_.clear();
    coordinator_.reset();
    origin_.reset();
    in_hub_.reset();
    lab_.reset();
  }

  // Each node sees the coordinator on its own loopback, which plain ws:// needs, and the coordinator
  // reaches each engine (which listens on loopback only) at the node's address.
  void start_nodes() {
    for (auto& node : nodes_) {
      auto& to_coordinator = *forwards_.emplace_back(
          std::make_unique<Forward>(node.netns, "127.0.0.1", 0, "10.78.0.1", coordinator_->port()));
      forwards_.push_back(
          std::make_unique<Forward>(node.netns, node.address.c_str(), node.serve_port, "127.0.0.1", node.serve_port));
      node.start("ws://127.0.0.1:" + std::to_string(to_coordinator.port()) + "/internal/node", 8);
    }
  }

  Node* registered_as(const std::string& node_id) {
    for (auto& node : nodes_) {
      if (node.process && node.process->out().find("registered as " + node_id) != std::string::npos) return &node;
    }
    return nullptr;
  }

  std::string everything() const {
    std::string all = "coordinator:\n" + coordinator_->process().out();
    for (const auto& node : nodes_) {
      if (node.process) all += "\nnode " + node.address + ":\n" + node.process->out() + node.process->err();
    }
    return all;
  }

  // Waits for the group to serve and answer a chat; its map, or null when it did not.
  json serving_group(std::chrono::seconds limit) {
    if (!coordinator_->process().wait_for_output("is serving", limit)) {
      ADD_FAILURE() << "no group came to serve\n" << everything();
      return nullptr;
    }
    json map = coordinator_->get("/internal/capacity");
    if (map["groups"].size() != 1u) {
      ADD_FAILURE() << "not one group: " << map;
      return nullptr;
    }
    std::string reply = http(coordinator_->port(), "POST", "/v1/chat/completions",
                             R"({"model":"big","messages":[{"role":"user","content":"hi"}]})");
    EXPECT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
    return map;
  }

  bool reformed(const json& before, std::chrono::seconds limit) {
    return eventually(
        [&] {
          json now = coordinator_->get("/internal/capacity");
          return now["groups"].size() == 1 && now["groups"][0]["group_id"] != before["groups"][0]["group_id"];
        },
        limit);
  }

  std::unique_ptr<testing::Lab> lab_;
  Node nodes_[kNodes];
  std::unique_ptr<EnteredNamespace> in_hub_;
  std::unique_ptr<testing::HttpOrigin> origin_;
  std::unique_ptr<Coordinator> coordinator_;
  std::vector<std::unique_ptr<Forward>> forwards_;
};

TEST_F(Group, FormsAndIsReformedWhenAStageStops) {
  start_nodes();
  json map = serving_group(90s);
  ASSERT_FALSE(map.is_null());
  Node* stage = registered_as(map["groups"][0]["stages"][1]["node_id"]);
  ASSERT_NE(stage, nullptr) << map;
  stage->process->signal(SIGTERM);
  EXPECT_EQ(stage->process->wait_exit(15s), 0);
  ASSERT_TRUE(coordinator_->process().wait_for_output("dissolved", 20s)) << everything();
  EXPECT_TRUE(reformed(map, 30s)) << coordinator_->get("/internal/capacity");
}

// As llama.cpp behaves on machines without an accelerator: no local device is listed, the head's
// server answers 503 while it loads, a stage's RPC server comes up late, and a head whose stage
// vanishes aborts.
TEST_F(Group, WithoutAcceleratorsWaitsForLateStagesAndReformsWhenAStageEngineDies) {
  for (auto& node : nodes_) {
    node.env = {{"KAVOR_TEST_ENGINE_DEVICES", "Available devices:"},
                {"KAVOR_TEST_ENGINE_LISTEN_DELAY", "4"},
                {"KAVOR_TEST_ENGINE_LOAD_SECONDS", "2"}};
  }
  start_nodes();
  // Serving is declared once the head answers, not while it loads: the first chat gets an answer.
  json map = serving_group(120s);
  ASSERT_FALSE(map.is_null());
  Node* head = registered_as(map["groups"][0]["head"]);
  ASSERT_NE(head, nullptr) << map;
  EXPECT_NE(head->process->out().find("to accept RPC connections"), std::string::npos) << head->process->out();
  EXPECT_NE(head->process->out().find("accepts RPC connections\n"), std::string::npos) << head->process->out();
  EXPECT_EQ(head->process->out().find("engine failed"), std::string::npos) << head->process->out();

  Node* stage = registered_as(map["groups"][0]["stages"][0]["node_id"]);
  ASSERT_NE(stage, nullptr) << map;
  auto engines = engines_of(stage->process->pid());
  ASSERT_EQ(engines.size(), 1u);
  ::kill(engines[0], SIGKILL);
  EXPECT_TRUE(stage->process->wait_for_output("engine exited: engine was killed by a signal (signal 9, SIGKILL)", 15s))
      << stage->process->out();
  ASSERT_TRUE(coordinator_->process().wait_for_output("reports its engine gone", 20s)) << everything();
  EXPECT_TRUE(reformed(map, 60s)) << coordinator_->get("/internal/capacity") << everything();
}

// Nodes in homes behind routers that masquerade, each with a network of its own; the coordinator
// and the origin on the public side (this thread). The coordinator cannot reach any serve_url.
class Homes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::Lab::nat_unavailable()) GTEST_SKIP() << "homes need routers that masquerade: " << *why;
    lab_ = std::make_unique<testing::Lab>();
    wan_ = lab_->add_namespace("wan");
    lab_->bridge(wan_, "br0");
    lab_->ip(wan_, {"addr", "add", "198.51.100.1/24", "dev", "br0"});
    in_wan_ = std::make_unique<EnteredNamespace>(wan_);
    origin_ = std::make_unique<testing::HttpOrigin>(testing::HttpOrigin::model(kWeights), "198.51.100.1");
  }

  void TearDown() override {
    for (auto& node : nodes_) node->process.reset();
    forwards_.clear();
    coordinator_.reset();
    origin_.reset();
    in_wan_.reset();
    lab_.reset();
  }

  void start_coordinator(const Model& model) {
    coordinator_ = std::make_unique<Coordinator>(std::vector<Model>{model}, "", "0.0.0.0:0");
    ASSERT_NE(coordinator_->port(), 0) << coordinator_->process().out() << coordinator_->process().err();
  }

  // A node alone in home `n` (router 198.51.100.1n, private network 10.78.n.0/24), started. It
  // reaches the coordinator through a port on its own loopback, as plain ws:// needs.
  Node& start_in_home(int n, double vram_gb) {
    const auto i = std::to_string(n);
    const auto router = lab_->add_namespace("router" + i);
    auto& node = *nodes_.emplace_back(std::make_unique<Node>());
    node.netns = lab_->add_namespace("home" + i);
    node.address = "10.78." + i + ".2";
    lab_->link(router, "wan0", "198.51.100.1" + i + "/24", wan_, "home" + i, "");
    lab_->attach(wan_, "home" + i, "br0");
    lab_->link(node.netns, "eth0", node.address + "/24", router, "lan0", "10.78." + i + ".1/24");
    lab_->ip(node.netns, {"route", "add", "default", "via", "10.78." + i + ".1"});
    lab_->masquerade(router, "wan0", testing::Lab::Nat::endpoint_independent);
    auto& forward = *forwards_.emplace_back(
        std::make_unique<Forward>(node.netns, "127.0.0.1", 0, "198.51.100.1", coordinator_->port()));
    node.start("ws://127.0.0.1:" + std::to_string(forward.port()) + "/internal/node", vram_gb);
    return node;
  }

  std::string everything() const {
    std::string all = "coordinator:\n" + coordinator_->process().out();
    for (const auto& node : nodes_) {
      if (node->process) all += "\nnode " + node->netns + ":\n" + node->process->out() + node->process->err();
    }
    return all;
  }

  // Chats to `model`, streamed and not, each answered; and how many chat connections the
  // coordinator made for them.
  std::size_t chat_connections_after_chats(const std::string& model) {
    for (const bool stream : {true, false, true}) {
      std::string answer = http(coordinator_->port(), "POST", "/v1/chat/completions",
                                R"({"model":")" + model + R"(","messages":[{"role":"user","content":"hi"}],"stream":)" +
                                    (stream ? "true" : "false") + "}");
      EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer << everything();
      EXPECT_NE(answer.find(stream ? "data: [DONE]" : R"("model":")" + model + "\""), std::string::npos) << answer;
    }
    const std::string log = coordinator_->process().out();
    std::size_t dialled = 0;
    for (auto at = log.find("(kavor/chat/0)"); at != std::string::npos; at = log.find("(kavor/chat/0)", at + 1))
      ++dialled;
    return dialled;
  }

  std::unique_ptr<testing::Lab> lab_;
  std::string wan_;
  std::unique_ptr<EnteredNamespace> in_wan_;
  std::unique_ptr<testing::HttpOrigin> origin_;
  std::unique_ptr<Coordinator> coordinator_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<std::unique_ptr<Forward>> forwards_;
};

// A node behind a home router serves a whole model: chats go to it over the peer-to-peer layer
// (found through the relay on the coordinator's port), one connection for all of them.
TEST_F(Homes, ANodeBehindARouterAnswersChatsThroughThePeerToPeerLayer) {
  start_coordinator({"tiny", sha256_hex(kWeights), origin_->model_url(), 2, 1, 8});
  Node& node = start_in_home(1, 4);
  ASSERT_TRUE(coordinator_->process().wait_for_output("is serving", 90s)) << everything();
  EXPECT_NE(coordinator_->process().out().find("chats go to it through the peer-to-peer layer"), std::string::npos)
      << everything();
  EXPECT_EQ(coordinator_->get("/internal/capacity")["classes"]["small_instruct"], 1);
  EXPECT_EQ(chat_connections_after_chats("tiny"), 1u) << "one connection carries every chat\n" << everything();

  node.process->signal(SIGTERM);
  EXPECT_EQ(node.process->wait_exit(15s), 0) << node.process->out();
  coordinator_->process().signal(SIGTERM);
  EXPECT_EQ(coordinator_->process().wait_exit(15s), 0) << coordinator_->process().out();
}

// A head and its stages, each behind a router of its own, form a group through the relay and the
// head answers chats the same way.
TEST_F(Homes, AGroupAcrossThreeRoutersAnswersChatsThroughThePeerToPeerLayer) {
  start_coordinator({"big", sha256_hex(kWeights), origin_->model_url(), 12, 4, 32});
  for (int home = 1; home <= 3; ++home) start_in_home(home, 8);
  ASSERT_TRUE(coordinator_->process().wait_for_output("is serving", 120s)) << everything();
  json map = coordinator_->get("/internal/capacity");
  ASSERT_EQ(map["groups"].size(), 1u) << map;
  EXPECT_EQ(chat_connections_after_chats("big"), 1u) << everything();
  // The head's tunnels came up through the relay and moved to direct paths between the homes.
  std::size_t moved = 0;
  for (const auto& node : nodes_) {
    const auto out = node->process->out();
    for (auto at = out.find(": direct after "); at != std::string::npos; at = out.find(": direct after ", at + 1))
      ++moved;
  }
  EXPECT_GE(moved, 2u) << everything();
}

TEST(EndToEnd, AWrongJoinTokenIsRefusedWithTheReasonOnTheStatusView) {
  Coordinator coordinator({}, "right-invite-code-0001 head\n");
  ASSERT_NE(coordinator.port(), 0) << coordinator.process().out();
  Node node;
  node.start(coordinator.url(), 4, "wrong-invite-code-0001");
  ASSERT_TRUE(node.process->wait_for_output("not joining a network: this network did not issue that invite code", 20s))
      << node.process->out() << coordinator.process().out();
  EXPECT_TRUE(eventually(
      [&] {
        return node.status()["live"]["last_event"].get<std::string>().find("did not issue that invite code") !=
               std::string::npos;
      },
      10s))
      << node.status();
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
