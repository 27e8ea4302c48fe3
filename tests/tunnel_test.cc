// Stage tunnels between real endpoints on 127.0.0.1, carrying real TCP connections to the test
// engine's RPC server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_support.h"
#include "fetch_peer.h"
#include "hex.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "tunnel.h"
#include "tunnel_support.h"

namespace kavor {
namespace {

using namespace kavor::testing;
using namespace boost::asio::experimental::awaitable_operators;
using asio::awaitable;
using asio::use_awaitable;

// A blocking TCP client of 127.0.0.1:port, closed on destruction.
class Tcp {
 public:
  explicit Tcp(std::uint16_t port) {
    fd_ = testing::connect_loopback(port);
    if (fd_ < 0) throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  ~Tcp() { ::close(fd_); }
  Tcp(const Tcp&) = delete;
  Tcp& operator=(const Tcp&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void half_close() { ::shutdown(fd_, SHUT_WR); }
  // Up to `n` bytes; fewer only at the end of data.
  std::string receive(std::size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got < 0) throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
      if (got == 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  std::string line() {
    std::string out;
    char c;
    while (::recv(fd_, &c, 1, 0) == 1 && c != '\n') out += c;
    return out;
  }

 private:
  int fd_ = -1;
};

// Streams `total` pseudo-random bytes through the RPC server's SUM and returns whether the
// server's digest equals the one of the bytes sent.
void expect_sum_survives(Tcp& tcp, std::uint64_t total) {
  tcp.send("SUM " + std::to_string(total) + "\n");
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  EVP_DigestInit_ex(digest, EVP_sha256(), nullptr);
  std::vector<std::uint64_t> chunk(1 << 17);
  std::uint64_t state = 88172645463325252ull;
  for (std::uint64_t sent = 0; sent < total;) {
    for (auto& word : chunk) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      word = state;
    }
    const auto n = std::min<std::uint64_t>(total - sent, chunk.size() * sizeof(std::uint64_t));
    EVP_DigestUpdate(digest, chunk.data(), n);
    tcp.send(std::string_view(reinterpret_cast<const char*>(chunk.data()), n));
    sent += n;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(digest, out, &size);
  EVP_MD_CTX_free(digest);
  EXPECT_EQ(tcp.line(), "SUM " + std::to_string(total) + " " + lower_hex({out, size}));
}

std::string hello(Tcp& tcp, const std::string& token) {
  tcp.send("HELLO " + token + "\n");
  return tcp.line();
}

const std::string kGreeting = std::string(test_engine::kRpcGreeting);

// A node with a tunnel on 127.0.0.1.
struct Node {
  Node(Runtime& rt, std::uint8_t n, std::uint16_t stage_rpc_port = 1) {
    tunnel::Limits limits;
    limits.stage_rpc_port = stage_rpc_port;
    tunnel = tunnel::Tunnel::bind(rt.executor(), seed(n), cache.path(), loopback(), limits).value();
  }
  TempDir cache;
  std::unique_ptr<tunnel::Tunnel> tunnel;
  p2p::EndpointAddr addr() const { return tunnel->endpoint().local_endpoint_addr(); }
  const p2p::EndpointId& id() const { return tunnel->endpoint().id(); }
};

// How a connection to `to` over "kavor/rpc/0" ended: "code: reason".
awaitable<std::string> refusal(p2p::Endpoint from, p2p::EndpointAddr to) {
  auto conn = co_await dial(from, to, "kavor/rpc/0");
  if (!conn) co_return conn.error().message();
  auto info = co_await conn->closed();
  co_return std::to_string(info.code) + ": " + info.reason;
}

TEST(Tunnel, HeadCarriesEachPortToItsStage) {
  LogCapture log;
  Runtime rt;
  RpcServer rpc_a(static_cast<std::uint16_t>(free_tcp_port()));
  RpcServer rpc_c(static_cast<std::uint16_t>(free_tcp_port()));
  Node head(rt, 1), a(rt, 2, rpc_a.port()), c(rt, 3, rpc_c.port());
  a.tunnel->serve_as_stage(head.id());
  c.tunnel->serve_as_stage(head.id());
  auto ports = head.tunnel->forward_to_stages({{a.addr(), 0}, {c.addr(), 0}});
  ASSERT_TRUE(ports) << ports.error().message();
  ASSERT_EQ(ports->size(), 2u);
  EXPECT_EQ((*ports)[1].address().to_string(), "127.0.0.1");

  Tcp to_c((*ports)[1].port());
  EXPECT_EQ(hello(to_c, "via-port-1"), "HELLO via-port-1 " + kGreeting);
  // The server notes the handshake just after answering it.
  EXPECT_TRUE(wait_until([&] { return rpc_c.notes().find("rpc handshake via-port-1") != std::string::npos; }));
  EXPECT_EQ(rpc_a.notes().find("rpc handshake via-port-1"), std::string::npos);
  expect_sum_survives(to_c, 512ull << 20);

  // Half-closed by the head's side: the stage's server sees the end of data, and the echo
  // still flows back.
  Tcp to_a((*ports)[0].port());
  EXPECT_EQ(hello(to_a, "via-port-0"), "HELLO via-port-0 " + kGreeting);
  const std::string payload(3 << 20, 'p');
  std::thread writer([&] {
    to_a.send("ECHO " + std::to_string(payload.size()) + "\n" + payload);
    to_a.half_close();
  });
  EXPECT_EQ(to_a.receive(payload.size()), payload);
  writer.join();
  EXPECT_EQ(to_a.receive(1), "") << "the stage's server closed after the end of data";
  EXPECT_FALSE(log.has("tunnel: ")) << log.text();
}

TEST(Tunnel, StageServesOnlyItsHead) {
  LogCapture log;
  Runtime rt;
  Node head(rt, 1), stage(rt, 2), other(rt, 3);
  stage.tunnel->serve_as_stage(head.id());
  EXPECT_EQ(rt.wait(refusal(other.tunnel->endpoint(), stage.addr())), "1: not this stage's head");
  EXPECT_TRUE(wait_until([&] {
    return log.has("tunnel: refused a tunnel connection from " + other.id().to_string().substr(0, 10) +
                   " — this stage serves " + head.id().to_string().substr(0, 10));
  })) << log.text();

  // With no head, "kavor/rpc/0" is refused without a log line, and weights are still served.
  stage.tunnel->shut_down();
  const auto before = log.text();
  EXPECT_EQ(rt.wait(refusal(head.tunnel->endpoint(), stage.addr())), "1: not a stage right now");
  write_file(stage.cache / (test_engine::sha256_hex("weights") + ".gguf"), "weights");
  TempDir mine;
  fetch::Progress progress;
  auto fetched = rt.wait(fetch::fetch_from(head.tunnel->endpoint(), stage.addr(), mine.path(),
                                           test_engine::sha256_hex("weights"), "gguf", progress));
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(read_file(*fetched), "weights");
  EXPECT_EQ(log.text().find("tunnel: ", before.size()), std::string::npos) << log.text();
}

TEST(Tunnel, ShutDownRefusesNewStreamsButLetsRunningOnesFinish) {
  LogCapture log;
  Runtime rt;
  RpcServer rpc(static_cast<std::uint16_t>(free_tcp_port()));
  Node head(rt, 1), stage(rt, 2, rpc.port());
  stage.tunnel->serve_as_stage(head.id());
  auto ports = head.tunnel->forward_to_stages({{stage.addr(), 0}});
  ASSERT_TRUE(ports);
  Tcp carried((*ports)[0].port());
  EXPECT_EQ(hello(carried, "before"), "HELLO before " + kGreeting);

  // The head's raw connection with one bridged stream, then a role change on the stage.
  auto outcome =
      rt.wait([](p2p::Endpoint head, p2p::EndpointAddr stage, tunnel::Tunnel* stage_tunnel) -> awaitable<std::string> {
        auto conn = co_await dial(head, stage, "kavor/rpc/0");
        if (!conn) co_return conn.error().message();
        auto first = co_await conn->open_bi();
        const std::string hello_first = "HELLO first\n", hello_second = "HELLO second\n";
        (void)co_await first->send.write_all(asio::buffer(hello_first));
        std::vector<char> buf(4096);
        auto n = co_await first->recv.read(asio::buffer(buf));
        if (!n || std::string(buf.data(), *n).rfind("HELLO first", 0) != 0) co_return "first stream not bridged";

        stage_tunnel->shut_down();
        auto second = co_await conn->open_bi();
        (void)co_await second->send.write_all(asio::buffer(hello_second));
        auto refused = co_await second->recv.read(asio::buffer(buf));
        if (refused) co_return "the second stream was answered";

        // The running stream on the same connection still works; when it ends, the connection goes.
        const std::string echo = "ECHO 5\nhello";
        (void)co_await first->send.write_all(asio::buffer(echo));
        std::string back;
        while (back.size() < 5) {
          auto got = co_await first->recv.read(asio::buffer(buf));
          if (!got || *got == 0) co_return "first stream cut";
          back.append(buf.data(), *got);
        }
        if (back != "hello") co_return "first stream garbled: " + back;
        (void)co_await first->send.finish();
        auto info = co_await conn->closed();
        co_return std::to_string(info.code) + ": " + info.reason;
      }(head.tunnel->endpoint(), stage.addr(), stage.tunnel.get()));
  EXPECT_EQ(outcome, "1: this stage no longer serves that head");

  // The TCP connection carried before the change goes on.
  carried.send("ECHO 3\nabc");
  EXPECT_EQ(carried.receive(3), "abc");
}

TEST(Tunnel, StageWithoutEngineDropsEachStream) {
  LogCapture log;
  Runtime rt;
  Node head(rt, 1), stage(rt, 2, static_cast<std::uint16_t>(free_tcp_port()));
  stage.tunnel->serve_as_stage(head.id());
  auto ports = head.tunnel->forward_to_stages({{stage.addr(), 0}});
  ASSERT_TRUE(ports);
  for (int i = 0; i < 2; ++i) {
    Tcp tcp((*ports)[0].port());
    tcp.send("HELLO nobody\n");
    EXPECT_EQ(tcp.receive(1), "");
  }
  EXPECT_TRUE(wait_until([&] { return log.count("tunnel: this stage's engine is not listening: ") == 2; }))
      << log.text();
}

// A head looks at each stage before starting its engine: only a stage serving it with an RPC
// server listening says yes, and each no says why.
TEST(Tunnel, StageAcceptsOnlyWhenItsRpcServerTakesTheConnection) {
  LogCapture log;
  Runtime rt;
  RpcServer rpc(static_cast<std::uint16_t>(free_tcp_port()));
  Node head(rt, 1), listening(rt, 2, rpc.port()), silent(rt, 3, static_cast<std::uint16_t>(free_tcp_port())),
      elsewhere(rt, 4, rpc.port());
  listening.tunnel->serve_as_stage(head.id());
  silent.tunnel->serve_as_stage(head.id());
  elsewhere.tunnel->serve_as_stage(listening.id());
  struct Case {
    const char* name;
    Node& stage;
    const char* error;  // part of the failure; empty: accepted
  } cases[] = {
      {"an RPC server listens", listening, ""},
      {"nothing listens on the stage", silent, "its RPC server did not take the connection"},
      {"the stage serves another head", elsewhere, "not this stage's head"},
  };
  for (const auto& c : cases) {
    auto looked = rt.wait(tunnel::stage_accepts(head.tunnel->endpoint(), c.stage.addr(), std::chrono::seconds(5)));
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(looked) << c.name << ": " << looked.error().message();
    } else {
      ASSERT_FALSE(looked) << c.name;
      EXPECT_NE(looked.error().message().find(c.error), std::string::npos)
          << c.name << ": " << looked.error().message();
    }
  }
}

TEST(Tunnel, HeadSideFailures) {
  LogCapture log;
  Runtime rt;
  Node head(rt, 1), stage(rt, 2);
  auto first = head.tunnel->forward_to_stages({{stage.addr(), 0}});
  ASSERT_TRUE(first);
  const auto taken = (*first)[0].port();

  // A port in use fails; the listeners opened before it stay until `shut_down`.
  auto again = head.tunnel->forward_to_stages({{stage.addr(), 0}, {stage.addr(), taken}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "binding the tunnel port " + std::to_string(taken) + ": Address already in use");
  head.tunnel->shut_down();
  auto rebound = head.tunnel->forward_to_stages({{p2p::EndpointAddr{stage.id(), {}}, taken}});
  ASSERT_TRUE(rebound) << rebound.error().message();

  // A stage that cannot be reached: the TCP connection is closed and the failure logged.
  Tcp tcp(taken);
  EXPECT_EQ(tcp.receive(1), "");
  EXPECT_TRUE(wait_until([&] {
    return log.has("tunnel: dialling stage " + stage.id().to_string().substr(0, 10) + ": ");
  })) << log.text();
  head.tunnel->shut_down();
  EXPECT_THROW(Tcp{taken}, std::runtime_error) << "the port is closed";
}

// The node's own ports: 47200 + n on the head, 50052 on the stage; in a network namespace of its
// own so that they cannot collide with anything else on the machine.
TEST(Tunnel, FixedPortsInAPrivateNetwork) {
  if (!private_loopback()) GTEST_SKIP() << "no private network namespace here";
  LogCapture log;
  Runtime rt;
  RpcServer rpc_c(50052);
  RpcServer rpc_a(static_cast<std::uint16_t>(free_tcp_port()));
  Node head(rt, 1), a(rt, 2, rpc_a.port()), c(rt, 3, 50052);
  a.tunnel->serve_as_stage(head.id());
  c.tunnel->serve_as_stage(head.id());
  auto ports = head.tunnel->forward_to_stages({{a.addr(), 47200}, {c.addr(), 47201}});
  ASSERT_TRUE(ports) << ports.error().message();
  Tcp tcp(47201);
  EXPECT_EQ(hello(tcp, "fixed"), "HELLO fixed " + kGreeting);
  EXPECT_TRUE(wait_until([&] { return rpc_c.notes().find("rpc handshake fixed") != std::string::npos; }));
}

// The stage and the weights it holds in another process, reached over real UDP.
TEST(Tunnel, AcrossProcesses) {
  LogCapture log;
  Runtime rt;
  RpcServer rpc(static_cast<std::uint16_t>(free_tcp_port()));
  Node head(rt, 1);
  TempDir stage_cache;
  write_file(stage_cache / (test_engine::sha256_hex("held elsewhere") + ".gguf"), "held elsewhere");
  RunningProcess stage(
      {KAVOR_TUNNEL_NODE, "2", stage_cache.path().string(), std::to_string(rpc.port()), head.id().to_string()});
  auto ready = stage.wait_for_output("\n", 20s);
  ASSERT_TRUE(ready) << stage.err();
  const auto udp_port = static_cast<std::uint16_t>(std::stoi(stage.out().substr(6)));
  const p2p::EndpointAddr stage_addr{p2p::EndpointId::from_seed(seed(2)),
                                     {{asio::ip::make_address("127.0.0.1"), udp_port}}};

  auto ports = head.tunnel->forward_to_stages({{stage_addr, 0}});
  ASSERT_TRUE(ports);
  Tcp tcp((*ports)[0].port());
  EXPECT_EQ(hello(tcp, "other-process"), "HELLO other-process " + kGreeting);
  expect_sum_survives(tcp, 16 << 20);

  TempDir mine;
  fetch::Progress progress;
  auto fetched = rt.wait(fetch::fetch_from(head.tunnel->endpoint(), stage_addr, mine.path(),
                                           test_engine::sha256_hex("held elsewhere"), "gguf", progress));
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(read_file(*fetched), "held elsewhere");
}

// The test engine as llama-server on 127.0.0.1, answering chats.
class HttpEngine {
 public:
  HttpEngine()
      : port_(static_cast<std::uint16_t>(free_tcp_port())),
        model_((write_file(dir_ / "model.gguf", "weights"), dir_ / "model.gguf")),
        process_({std::string(KAVOR_TEST_ENGINE_DIR) + "/llama-server", "--model", model_.string(), "--host",
                  "127.0.0.1", "--port", std::to_string(port_)}) {
    if (!wait_until([&] { return process_.err().find("listening") != std::string::npos; }))
      throw std::runtime_error("the test engine did not start: " + process_.err());
  }
  std::uint16_t port() const { return port_; }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::filesystem::path model_;
  RunningProcess process_;
};

std::string chat_request(bool stream) {
  const std::string body = std::string(R"({"messages":[{"role":"user","content":"hi there"}],"stream":)") +
                           (stream ? "true" : "false") + "}";
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\nConnection: "
         "close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One exchange on a new stream of `conn`: the request, then everything the engine sends until it
// closes; the send half stays open meanwhile, as the coordinator keeps it. A refused stream reads
// as "refused: ...".
awaitable<std::string> chat_on(p2p::Connection conn, std::string request) {
  auto opening = conn.open_bi();
  auto stream = co_await std::move(opening);
  if (!stream) co_return "no stream: " + stream.error().message();
  auto writing = stream->send.write_all(asio::buffer(request));
  if (auto written = co_await std::move(writing); !written) co_return "refused: " + written.error().message();
  auto reading = stream->recv.read_to_end(1 << 20);
  auto answer = co_await std::move(reading);
  if (!answer) co_return "refused: " + answer.error().message();
  co_return std::string(answer->begin(), answer->end());
}

TEST(TunnelChat, OnlyTheCoordinatorReachesTheEngineWhileAModelIsServed) {
  LogCapture log;
  Runtime rt;
  HttpEngine engine;
  Node node(rt, 1), coordinator(rt, 2), stranger(rt, 3);

  // How a chat connection to the node ends, for each setting that refuses it.
  auto refused = [&](const Node& from) {
    return rt.wait([](p2p::Endpoint from, p2p::EndpointAddr to) -> awaitable<std::string> {
      auto conn = co_await dial(from, to, "kavor/chat/0");
      if (!conn) co_return conn.error().message();
      auto info = co_await conn->closed();
      co_return std::to_string(info.code) + ": " + info.reason;
    }(from.tunnel->endpoint(), node.addr()));
  };
  struct Case {
    const char* what;
    std::optional<p2p::EndpointId> trusted;
    std::optional<std::uint16_t> port;
    const Node* from;
    std::string expected;
  } cases[] = {
      {"no coordinator known", std::nullopt, engine.port(), &coordinator,
       "1: chats are taken from the coordinator only"},
      {"another key", coordinator.id(), engine.port(), &stranger, "1: chats are taken from the coordinator only"},
      {"nothing served", coordinator.id(), std::nullopt, &coordinator, "1: this node serves no model right now"},
  };
  for (const auto& c : cases) {
    node.tunnel->trust_coordinator(c.trusted);
    node.tunnel->serve_chats(c.port);
    EXPECT_EQ(refused(*c.from), c.expected) << c.what;
  }
  EXPECT_TRUE(wait_until([&] {
    return log.has("tunnel: refused a chat connection from " + stranger.id().short_text() + ": the coordinator is " +
                   coordinator.id().short_text());
  })) << log.text();

  // Trusted and serving: plain and streamed answers come back byte for byte on streams of one
  // connection; once nothing is served a new stream is refused and the connection stays for later.
  node.tunnel->trust_coordinator(coordinator.id());
  node.tunnel->serve_chats(engine.port());
  auto conn = rt.wait(dial(coordinator.tunnel->endpoint(), node.addr(), "kavor/chat/0"));
  ASSERT_TRUE(conn) << conn.error().message();
  const std::string plain = rt.wait(chat_on(*conn, chat_request(false)));
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 200")) << plain;
  EXPECT_NE(plain.find("You said: hi there"), std::string::npos) << plain;
  const std::string streamed = rt.wait(chat_on(*conn, chat_request(true)));
  EXPECT_NE(streamed.find("Content-Type: text/event-stream"), std::string::npos) << streamed;
  EXPECT_TRUE(streamed.ends_with("data: [DONE]\n\n")) << streamed;

  node.tunnel->serve_chats(std::nullopt);
  EXPECT_TRUE(rt.wait(chat_on(*conn, chat_request(false))).starts_with("refused: ")) << "a stream while not serving";
  node.tunnel->serve_chats(engine.port());
  EXPECT_TRUE(rt.wait(chat_on(*conn, chat_request(false))).starts_with("HTTP/1.1 200")) << "the same connection later";

  // The coordinator's key changes: the old one's next stream closes its connection.
  node.tunnel->trust_coordinator(stranger.id());
  EXPECT_TRUE(rt.wait(chat_on(*conn, chat_request(false))).starts_with("refused: "));
  const auto info = rt.wait(conn->closed());
  EXPECT_EQ(info.reason, "chats are taken from the coordinator only");
}

}  // namespace
}  // namespace kavor
