// The control page under hostile load from this machine: connections beyond the cap, stalled
// large bodies, a descriptor shortage, foreign Host names (DNS rebinding) and framing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "config.h"
#include "status.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "web/connections.h"
#include "web/fake_http.h"
#include "web/page_fixture.h"

namespace kavor::testing {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t MiB = 1u << 20;

std::string get(const std::string& path, const std::string& host) {
  return "GET " + path + " HTTP/1.1\r\nhost: " + host + "\r\n\r\n";
}

std::string post(const std::string& path, const std::string& host, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nhost: " + host +
         "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// True when the server closed `fd` (end of stream or reset) within `limit`.
bool closed_by_server(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return true;
  }
  return false;
}

// Sockets the test holds open, closed at the end.
std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

class PageLimits : public ::testing::Test {
 protected:
  void start() { page = std::make_unique<RunningPage>(ui, table); }
  std::string own() const { return "127.0.0.1:" + std::to_string(page->port()); }

  TempDir dir;
  std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<web::Ui> ui = test_ui(dir / "kavor.toml", stops);
  std::shared_ptr<web::Connections> table;
  std::unique_ptr<RunningPage> page;
};

TEST(ConnectionTable, TheQuietestUnfinishedRequestMakesRoom) {
  auto table = std::make_shared<web::Connections>(2, 100);
  std::vector<std::string> dropped;
  auto admit = [&](const std::string& name) { return table->admit([&dropped, name] { dropped.push_back(name); }); };
  auto a = admit("a");
  auto b = admit("b");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->hold(60));
  std::this_thread::sleep_for(2ms);
  b->progress();
  // Full: the newcomer takes the place of a, quiet since it was admitted.
  auto c = admit("c");
  ASSERT_TRUE(c);
  EXPECT_EQ(dropped, std::vector<std::string>{"a"});
  EXPECT_EQ(table->held(), 0u);
  EXPECT_FALSE(a->hold(1));
  EXPECT_FALSE(a->answering());
  // Requests being answered never give way: with both places answering a newcomer is refused.
  EXPECT_TRUE(b->hold(70));
  EXPECT_TRUE(b->answering());
  EXPECT_TRUE(c->answering());
  EXPECT_FALSE(admit("d"));
  EXPECT_FALSE(c->hold(31));  // only answering connections hold the rest: nobody is cut
  EXPECT_TRUE(c->hold(30));
  EXPECT_EQ(table->held(), 100u);
  EXPECT_EQ(dropped, std::vector<std::string>{"a"});
  b.reset();
  EXPECT_EQ(table->held(), 30u);
  auto e = admit("e");
  ASSERT_TRUE(e);
  // A request larger than the whole budget cuts nobody; one that fits cuts the quiet holder.
  auto f_table = std::make_shared<web::Connections>(4, 100);
  std::vector<int> cut;
  auto g = f_table->admit([&] { cut.push_back(1); });
  auto h = f_table->admit([&] { cut.push_back(2); });
  EXPECT_TRUE(g->hold(80));
  EXPECT_FALSE(h->hold(101));
  EXPECT_TRUE(cut.empty());
  EXPECT_TRUE(h->hold(50));
  EXPECT_EQ(cut, std::vector<int>{1});
  EXPECT_EQ(f_table->held(), 50u);
  EXPECT_EQ(f_table->peak_held(), 80u);
}

TEST_F(PageLimits, EveryAnswerForbidsFraming) {
  start();
  const std::string requests[] = {
      get("/", own()),
      get("/api/status", own()),
      get("/nowhere", own()),
      get("/", "evil.example:" + std::to_string(page->port())),
      post("/api/contributing", own(), "{\"on\":\"true\"}"),
      "POST /api/contributing HTTP/1.1\r\nhost: " + own() + "\r\ncontent-length: 1\r\n\r\nx",
      "GET / HTTP/1.1\r\nx-fill: " + std::string(17000, 'a'),
  };
  for (const auto& raw : requests) {
    SCOPED_TRACE(raw.substr(0, 60));
    std::string answer = round_trip(page->port(), raw);
    std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    ASSERT_NE(status_of(answer), 0);
    EXPECT_NE(head.find("\r\nx-frame-options: DENY\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\ncontent-security-policy: frame-ancestors 'none'\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("content-security-policy", head.find("content-security-policy") + 1), std::string::npos);
  }
}

TEST_F(PageLimits, OnlyThePageItselfIsAnsweredAsHost) {
  std::atomic<int> asked{0};
  FakeHttp coordinator([&](const Recorded&, Reply& reply) {
    ++asked;
    reply.send(http_answer(200, "application/json", "{\"nodes\":[]}"));
  });
  ASSERT_TRUE(config::save(ui->config_path, [&] {
    Config config;
    config.coordinator_url = "ws://127.0.0.1:" + std::to_string(coordinator.port()) + "/internal/node";
    config.serve_url = "http://127.0.0.1:18080";
    config.allocation = AllocationFile::empty();
    return config;
  }()));
  status::update(ui->status, [](status::Live& live) { live.api_key = proto::Secret("node-key"); });
  start();
  const std::string port = std::to_string(page->port());
  struct Case {
    std::string raw;
    int status;
  };
  const Case foreign[] = {
      {get("/api/network-map", "evil.example:" + port), 403},
      {get("/api/status", "evil.example:" + port), 403},
      {get("/", "127.0.0.1.evil.example:" + port), 403},
      {get("/", "127.0.0.1"), 403},
      {get("/", "localhost:1" + port), 403},
      {"GET / HTTP/1.1\r\n\r\n", 403},
      {"GET / HTTP/1.1\r\nhost: " + own() + "\r\nhost: evil.example:" + port + "\r\n\r\n", 403},
      {post("/api/contributing", "evil.example:" + port, "{\"on\":\"false\"}"), 403},
      {post("/api/shutdown", "evil.example:" + port, ""), 403},
      {"HEAD / HTTP/1.1\r\nhost: evil.example:" + port + "\r\n\r\n", 403},
  };
  for (const auto& c : foreign) {
    SCOPED_TRACE(c.raw);
    std::string answer = round_trip(page->port(), c.raw);
    EXPECT_EQ(status_of(answer), c.status);
    EXPECT_NE(answer.find("content-type: text/plain\r\n"), std::string::npos);
    EXPECT_EQ(body_of(answer), "this page answers only at http://127.0.0.1:" + port + " and http://localhost:" + port);
  }
  EXPECT_EQ(asked, 0);  // the node's key never went to the coordinator for a foreign page
  EXPECT_FALSE(status::read(ui->status).paused);
  std::this_thread::sleep_for(400ms);  // past the stop's delay
  EXPECT_EQ(*stops, 0);

  for (const std::string& host : {own(), "localhost:" + port, "LocalHost:" + port}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(status_of(round_trip(page->port(), get("/api/network-map", host))), 200);
    EXPECT_EQ(status_of(round_trip(page->port(), get("/", host))), 200);
    EXPECT_EQ(body_of(round_trip(page->port(), post("/api/contributing", host, "{\"on\":\"true\"}"))),
              "{\"contributing\":true}");
  }
  EXPECT_EQ(asked, 3);
}

TEST_F(PageLimits, ConnectionsBeyondTheCapGiveWayToAnHonestRequest) {
  ui->limits.connections = 8;
  table = std::make_shared<web::Connections>(ui->limits.connections, ui->limits.buffered_bytes);
  start();
  HeldSockets idle;
  for (int i = 0; i < 30; ++i) {
    int fd = connect_loopback(page->port());
    ASSERT_GE(fd, 0);
    // Half of them start a request and stall in its head.
    if (i % 2 == 0) {
      ASSERT_TRUE(send_all(fd, "GET / HTTP/1.1\r\nhost: " + own() + "\r\n"));
    }
    idle.fds.push_back(fd);
  }
  std::vector<bool> gone(idle.fds.size(), false);
  int closed = 0;
  for (int round = 0; round < 200 && closed < 22; ++round) {
    for (std::size_t i = 0; i < idle.fds.size(); ++i) {
      if (gone[i] || !closed_by_server(idle.fds[i], 1ms)) continue;
      gone[i] = true;
      ++closed;
    }
  }
  EXPECT_GE(closed, 22);  // 30 stalled connections, room for 8
  EXPECT_LE(table->open(), 8u);
  // The earliest stalled connections made room, not the latest.
  EXPECT_FALSE(closed_by_server(idle.fds.back(), 100ms));

  std::string answer = round_trip(page->port(), {get("/api/status", own())}, 0ms, 10s);
  EXPECT_EQ(status_of(answer), 200);
  EXPECT_LE(table->open(), 8u);
}

TEST_F(PageLimits, StalledLargeBodiesStayWithinTheBudget) {
  ui->limits.buffered_bytes = 8 * MiB;
  table = std::make_shared<web::Connections>(ui->limits.connections, ui->limits.buffered_bytes);
  start();
  // Each connection declares 4 MiB and sends one byte less, then waits; one shared body keeps
  // the test's own memory small.
  const std::string body(4 * MiB - 1, ' ');
  const std::string head = "POST /api/contributing HTTP/1.1\r\nhost: " + own() +
                           "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(4 * MiB) +
                           "\r\n\r\n";
  std::size_t before = resident_bytes();
  constexpr int attackers = 30;
  HeldSockets stalled;
  stalled.fds.resize(attackers, -1);
  std::vector<std::thread> senders;
  for (int i = 0; i < attackers; ++i) {
    senders.emplace_back([&, i] {
      int fd = connect_loopback(page->port());
      stalled.fds[i] = fd;
      if (fd >= 0 && send_all(fd, head)) send_all(fd, body);
    });
  }
  for (auto& t : senders) t.join();
  std::this_thread::sleep_for(300ms);  // what was sent is read (or refused) by now
  std::size_t grown = resident_bytes() - std::min(before, resident_bytes());

  EXPECT_LE(table->peak_held(), 8 * MiB);
  // 120 MiB were sent; without a shared budget each stalled body is kept whole.
  EXPECT_LT(grown, 40 * MiB) << "resident memory grew by " << grown / MiB << " MiB";
  // An honest request still gets through, taking the room of the quietest stalled bodies.
  std::string honest = std::string(MiB - 16, ' ') + "{\"on\":\"false\"}";
  EXPECT_EQ(body_of(round_trip(page->port(), {post("/api/contributing", own(), honest)}, 0ms, 10s)),
            "{\"contributing\":false}");
  EXPECT_TRUE(status::read(ui->status).paused);
  EXPECT_LE(table->peak_held(), 8 * MiB);
}

// The page in a child process whose descriptors run out: it must answer again once they are
// given back, saying once that it could not accept and once that it can again.
TEST_F(PageLimits, KeepsAcceptingAfterRunningOutOfDescriptors) {
  std::filesystem::path log = dir / "page.log";
  int ports[2];
  int hold[2];
  ASSERT_EQ(::pipe(ports), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ports[0]);
    ::close(hold[1]);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) ::_exit(2);
    rlimit few{48, 48};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(3);
    ui->limits.connections = 1000;  // the cap is not what saves it here
    ui->limits.accept_pause = 100ms;
    {
      RunningPage running(ui);
      int port = running.port();
      if (::write(ports[1], &port, sizeof port) != sizeof port) ::_exit(4);
      char ignored;
      while (::read(hold[0], &ignored, 1) > 0) {
      }
      std::fflush(stdout);
      ::_exit(0);
    }
  }
  ::close(ports[1]);
  ::close(hold[0]);
  struct Reap {
    pid_t pid;
    int hold;
    ~Reap() {
      if (hold >= 0) ::close(hold);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child, hold[1]};
  int port = 0;
  ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(ports[0]);
  auto logged = [&] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto count = [](const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const std::string host = "127.0.0.1:" + std::to_string(port);

  HeldSockets flood;
  for (int i = 0; i < 100; ++i) {
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    flood.fds.push_back(fd);
  }
  for (int i = 0; i < 100 && count(logged(), "control page unavailable on port") == 0; ++i)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(500ms);  // several pauses into the shortage
  EXPECT_EQ(count(logged(), "control page unavailable on port " + std::to_string(port) + ": Too many open files"), 1)
      << logged();
  flood.close_all();

  std::string answer = round_trip(port, {get("/api/status", host)}, 0ms, 10s);
  EXPECT_EQ(status_of(answer), 200) << logged();
  EXPECT_EQ(count(logged(), "control page unavailable on port"), 1) << logged();
  EXPECT_EQ(count(logged(), "control page available again on port " + std::to_string(port)), 1) << logged();
}

}  // namespace
}  // namespace kavor::testing
