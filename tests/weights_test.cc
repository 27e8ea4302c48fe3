// The weights protocol between real endpoints on 127.0.0.1: the weight server behind a node's
// tunnel, and `fetch_from` on the requesting side.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fetch_peer.h"
#include "support/temp_dir.h"
#include "tunnel.h"
#include "tunnel_support.h"
#include "weights.h"

namespace kavor {
namespace {

namespace fs = std::filesystem;
using namespace kavor::testing;
using namespace boost::asio::experimental::awaitable_operators;
using asio::awaitable;
using asio::use_awaitable;

std::string random_bytes(std::size_t n, unsigned seed_value) {
  std::mt19937_64 rng(seed_value);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  return names;
}

// A node serving weights from its own cache directory.
struct Server {
  Server(Runtime& rt, std::uint8_t n, tunnel::Limits limits = {})
      : tunnel(tunnel::Tunnel::bind(rt.executor(), seed(n), cache.path(), loopback(), limits).value()) {}
  TempDir cache;
  std::unique_ptr<tunnel::Tunnel> tunnel;

  p2p::EndpointAddr addr() const { return tunnel->endpoint().local_endpoint_addr(); }
  std::string short_id() const { return tunnel->endpoint().id().to_string().substr(0, 12); }
  // Puts `bytes` in the cache under their hash; returns the hash.
  std::string hold(const std::string& bytes) {
    auto hash = test_engine::sha256_hex(bytes);
    write_file(cache / (hash + ".gguf"), bytes);
    return hash;
  }
};

// One request made by hand: the answer's bytes (an empty answer is "").
awaitable<Result<std::string>> ask(p2p::Endpoint client, p2p::EndpointAddr server, std::string request,
                                   bool close_after = true) {
  auto conn = co_await dial(client, server, "kavor/weights/0");
  if (!conn) co_return std::unexpected(conn.error());
  auto bi = co_await conn->open_bi();
  if (!bi) co_return std::unexpected(bi.error());
  if (auto w = co_await bi->send.write_all(asio::buffer(request)); !w) co_return std::unexpected(w.error());
  if (auto f = co_await bi->send.finish(); !f) co_return std::unexpected(f.error());
  auto answer = co_await bi->recv.read_to_end(64 << 20);
  if (!answer) co_return std::unexpected(answer.error());
  if (close_after) conn->close(0, "complete");
  co_return std::string(answer->begin(), answer->end());
}

TEST(ParseRequest, AcceptsOnlyFinalCacheNames) {
  const std::string hash(64, 'a');
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {hex + ".gguf", true},
      {hash + ".GGUF", true},
      {hash + ".12345678", true},
      {hash + ".g", true},
      {"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef.gguf", false},
      {hash.substr(1) + ".gguf", false},
      {hash + "a.gguf", false},
      {hash + ".123456789", false},
      {hash + ".gguf.1.0.partial", false},
      {hash + ".", false},
      {hash, false},
      {hash + ".gg/f", false},
      {hash + ".gguf\n", false},  // trimming is the server's, not the parser's
      {"../" + hash.substr(3) + ".gguf", false},
  };
  for (const auto& c : cases) {
    auto parsed = weights::parse_request(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    if (parsed && c.ok) {
      EXPECT_EQ(parsed->entry_hash + "." + parsed->extension, c.text);
    }
  }
}

TEST(Weights, CachedFileMovesToAPeerAndVerifies) {
  LogCapture log;
  Runtime rt;
  Server server(rt, 1);
  // Larger than one 4 MiB buffer on either side, and not a multiple of it.
  const auto bytes = random_bytes(9 * 1024 * 1024 + 123, 1);
  const auto hash = server.hold(bytes);
  TempDir mine;
  auto client = bare_endpoint(rt.executor(), 2);
  fetch::Progress progress;
  auto fetched = rt.wait(fetch::fetch_from(client, server.addr(), mine.path(), hash, "gguf", progress));
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(*fetched, mine / (hash + ".gguf"));
  EXPECT_EQ(read_file(*fetched), bytes);
  EXPECT_EQ(files_in(mine.path()), std::vector<std::string>{hash + ".gguf"});
  EXPECT_EQ(progress.received.load(), bytes.size());
  EXPECT_TRUE(wait_until([&] {
    return log.has("weights: sent 0.01 GiB of " + hash.substr(0, 12) + " to " + client.id().to_string().substr(0, 12));
  }));
}

TEST(Weights, FailuresLeaveNothingBehind) {
  LogCapture log;
  Runtime rt;
  Server server(rt, 1);
  const auto bytes = random_bytes(100000, 2);
  const auto real_hash = server.hold(bytes);
  // A file held under a hash its bytes do not have.
  const std::string wrong_hash(64, 'c');
  write_file(server.cache / (wrong_hash + ".gguf"), bytes);
  // A staging file is never served, even when asked for by the server's own naming.
  write_file(server.cache / (std::string(64, 'd') + ".gguf.7.0.partial"), bytes);
  auto client = bare_endpoint(rt.executor(), 2);
  struct Case {
    std::string hash;
    std::string extension;
    std::string error;
  } cases[] = {
      {std::string(64, 'b'), "gguf", "peer does not hold it"},
      {real_hash, "bin", "peer does not hold it"},
      {wrong_hash, "gguf", "hash mismatch: expected " + wrong_hash + ", got " + real_hash},
  };
  for (const auto& c : cases) {
    TempDir mine;
    fetch::Progress progress;
    auto fetched = rt.wait(fetch::fetch_from(client, server.addr(), mine.path(), c.hash, c.extension, progress));
    ASSERT_FALSE(fetched) << c.hash;
    EXPECT_EQ(fetched.error().message().substr(0, c.error.size()), c.error);
    EXPECT_TRUE(files_in(mine.path()).empty()) << c.hash;
  }
  EXPECT_EQ(rt.wait(ask(client, server.addr(), std::string(64, 'd') + ".gguf.7.0.partial")).value(), "");
  EXPECT_TRUE(wait_until([&] { return log.count("weights: sent") == 1; }));
  EXPECT_EQ(log.count("weights: sent"), 1u) << "only the mismatching file was sent";
}

TEST(Weights, MalformedRequestsAreRefusedAndLogged) {
  LogCapture log;
  Runtime rt;
  Server server(rt, 1);
  const auto bytes = random_bytes(1000, 3);
  const auto hash = server.hold(bytes);
  std::string upper = hash;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto client = bare_endpoint(rt.executor(), 2);
  const std::string peer = client.id().to_string().substr(0, 12);

  // Surrounding white space is trimmed, the line feed above all.
  EXPECT_EQ(rt.wait(ask(client, server.addr(), hash + ".gguf\n")).value(), bytes);
  EXPECT_EQ(rt.wait(ask(client, server.addr(), " \t" + hash + ".gguf\r\n")).value(), bytes);

  const std::string malformed[] = {
      upper + ".gguf\n", hash.substr(1) + ".gguf\n", hash + "0.gguf\n", hash + ".ggufggufg\n", hash + ".gg.uf\n", "",
  };
  for (const auto& request : malformed) {
    EXPECT_EQ(rt.wait(ask(client, server.addr(), request)).value(), "") << request;
  }
  EXPECT_TRUE(wait_until([&] { return log.count("weights: refused a malformed request from " + peer) == 6; }))
      << log.text();

  // Too long, or not text: no answer, and the error is logged by the tunnel.
  EXPECT_EQ(rt.wait(ask(client, server.addr(), hash + ".gguf" + std::string(64, ' '))).value(), "");
  EXPECT_TRUE(wait_until([&] { return log.has("tunnel: reading the request: "); })) << log.text();
  EXPECT_EQ(rt.wait(ask(client, server.addr(), "\xff\xfe.gguf")).value(), "");
  EXPECT_TRUE(wait_until([&] { return log.has("tunnel: request is not UTF-8"); })) << log.text();
}

TEST(Weights, SilentRequestersAreGivenUp) {
  LogCapture log;
  Runtime rt;
  tunnel::Limits limits;
  limits.serve.ask = 200ms;
  limits.serve.request = 200ms;
  Server server(rt, 1, limits);
  auto client = bare_endpoint(rt.executor(), 2);
  rt.wait([](p2p::Endpoint client, p2p::EndpointAddr server) -> awaitable<void> {
    // One connection that never opens a stream, one that never finishes its request.
    auto idle = co_await dial(client, server, "kavor/weights/0");
    auto slow = co_await dial(client, server, "kavor/weights/0");
    if (!idle || !slow) throw std::runtime_error("connect failed");
    auto bi = co_await slow->open_bi();
    if (!bi) throw std::runtime_error("open failed");
    const std::string partial = "abc";
    (void)co_await bi->send.write_all(asio::buffer(partial));
    co_await sleep_for(600ms);
  }(client, server.addr()));
  EXPECT_TRUE(wait_until([&] { return log.has("tunnel: a peer opened a connection and never asked for anything"); }));
  EXPECT_TRUE(wait_until([&] { return log.has("tunnel: a peer began a request and never finished it"); }));
}

// A request whose answer is left unread: the server's writes fill the stream's window and wait.
struct Hoard {
  p2p::Connection connection;
  p2p::BiStream stream;
};

awaitable<std::optional<Hoard>> hoard(p2p::Endpoint client, p2p::EndpointAddr server, std::string request) {
  auto conn = co_await dial(client, server, "kavor/weights/0");
  if (!conn) co_return std::nullopt;
  auto bi = co_await conn->open_bi();
  if (!bi) co_return std::nullopt;
  (void)co_await bi->send.write_all(asio::buffer(request));
  (void)co_await bi->send.finish();
  co_return Hoard{*conn, std::move(*bi)};
}

// True when nothing of the answer arrives on `stream` within `quiet`.
awaitable<bool> silent_for(p2p::RecvStream& stream, std::chrono::milliseconds quiet) {
  std::vector<char> buf(4096);
  asio::steady_timer timer(co_await asio::this_coro::executor, quiet);
  auto racing = stream.read(asio::buffer(buf)) || timer.async_wait(asio::as_tuple(use_awaitable));
  auto first = co_await std::move(racing);
  co_return first.index() == 1;
}

awaitable<std::string> read_all(p2p::RecvStream& stream) {
  auto answer = co_await stream.read_to_end(64 << 20);
  co_return answer ? std::string(answer->begin(), answer->end()) : answer.error().message();
}

// Larger than the stream's window and send buffer together, so an unread answer stays unsent.
constexpr std::size_t kUnsendableBytes = 12 * 1024 * 1024;

TEST(Weights, AFifthRequesterWaitsForAPermit) {
  LogCapture log;
  Runtime rt;
  Server server(rt, 1);
  const auto bytes = random_bytes(kUnsendableBytes, 4);
  const auto hash = server.hold(bytes);
  std::vector<p2p::Endpoint> hoarders;
  for (std::uint8_t n = 10; n < 14; ++n) hoarders.push_back(bare_endpoint(rt.executor(), n));
  auto client = bare_endpoint(rt.executor(), 2);
  ASSERT_EQ(weights::serving_permits().available(), weights::kServingPermits);
  rt.wait([](std::vector<p2p::Endpoint> hoarders, p2p::Endpoint client, p2p::EndpointAddr server, std::string request,
             std::string bytes) -> awaitable<void> {
    // Four requesters, each with its own key, leave their answers unread.
    std::vector<Hoard> held;
    for (auto& hoarder : hoarders) {
      auto h = co_await hoard(hoarder, server, request);
      EXPECT_TRUE(h);
      if (!h) co_return;
      held.push_back(std::move(*h));
    }
    auto fifth = co_await hoard(client, server, request);
    EXPECT_TRUE(fifth);
    if (!fifth) co_return;
    EXPECT_TRUE(co_await silent_for(fifth->stream.recv, 500ms))
        << "the fifth requester was answered while four held their permits";
    EXPECT_EQ(weights::serving_permits().available(), 0u);
    held.front().connection.close(0, "complete");
    EXPECT_EQ(co_await read_all(fifth->stream.recv), bytes);
    fifth->connection.close(0, "complete");
    for (auto& h : held) h.connection.close(0, "complete");
  }(hoarders, client, server.addr(), hash + ".gguf\n", bytes));
  EXPECT_TRUE(wait_until([] { return weights::serving_permits().available() == weights::kServingPermits; }));
}

// One key is served one answer at a time, and an answer that has been read gives its permit back
// even while the requester keeps the connection open.
TEST(Weights, OneKeyHoldsOnePermitUntilItsAnswerIsRead) {
  Runtime rt;
  Server server(rt, 1);
  const auto bytes = random_bytes(kUnsendableBytes, 5);
  const auto hash = server.hold(bytes);
  auto greedy = bare_endpoint(rt.executor(), 2);
  auto other = bare_endpoint(rt.executor(), 3);
  rt.wait([](p2p::Endpoint greedy, p2p::Endpoint other, p2p::EndpointAddr server, std::string request,
             std::string bytes) -> awaitable<void> {
    auto first = co_await hoard(greedy, server, request);
    auto second = co_await hoard(greedy, server, request);
    EXPECT_TRUE(first && second);
    if (!first || !second) co_return;
    EXPECT_TRUE(co_await silent_for(second->stream.recv, 500ms)) << "one key was given a second permit";
    EXPECT_EQ(weights::serving_permits().available(), weights::kServingPermits - 1);
    // Another key is not held up by the one waiting.
    auto third = co_await hoard(other, server, request);
    EXPECT_TRUE(third);
    if (!third) co_return;
    EXPECT_EQ(co_await read_all(third->stream.recv), bytes);
    // The first answer read to its end, the connection kept open: the second is served.
    EXPECT_EQ(co_await read_all(first->stream.recv), bytes);
    EXPECT_EQ(co_await read_all(second->stream.recv), bytes);
    for (auto* h : {&*first, &*second, &*third}) h->connection.close(0, "complete");
  }(greedy, other, server.addr(), hash + ".gguf\n", bytes));
  EXPECT_TRUE(wait_until([] { return weights::serving_permits().available() == weights::kServingPermits; }));
}

// Requesters that take every permit and read nothing are cut off, and a node that needs the file
// gets it from the same peer.
TEST(Weights, RequestersThatReadNothingLoseTheirPermits) {
  LogCapture log;
  Runtime rt;
  tunnel::Limits limits;
  limits.serve.stall = 300ms;
  Server server(rt, 1, limits);
  const auto bytes = random_bytes(kUnsendableBytes, 6);
  const auto hash = server.hold(bytes);
  std::vector<p2p::Endpoint> hoarders;
  for (std::uint8_t n = 10; n < 10 + weights::kServingPermits; ++n) hoarders.push_back(bare_endpoint(rt.executor(), n));
  auto client = bare_endpoint(rt.executor(), 2);
  auto held = rt.wait([](std::vector<p2p::Endpoint> hoarders, p2p::EndpointAddr server,
                         std::string request) -> awaitable<std::vector<Hoard>> {
    std::vector<Hoard> held;
    for (auto& hoarder : hoarders) {
      if (auto h = co_await hoard(hoarder, server, request)) held.push_back(std::move(*h));
    }
    co_return held;
  }(hoarders, server.addr(), hash + ".gguf\n"));
  ASSERT_EQ(held.size(), weights::kServingPermits);
  TempDir mine;
  fetch::Progress progress;
  auto fetched = rt.wait(fetch::fetch_from(client, server.addr(), mine.path(), hash, "gguf", progress));
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(read_file(*fetched), bytes);
  EXPECT_TRUE(
      log.has("tunnel: peer " + hoarders.front().id().to_string().substr(0, 12) + " stopped reading its answer"))
      << log.text();
  for (auto& h : held) h.connection.close(0, "complete");
}

// A peer that sends `first` of its answer and then nothing.
awaitable<void> then_silence(p2p::Endpoint server, std::string first) {
  auto incoming = co_await server.accept();
  if (!incoming) co_return;
  auto conn = co_await incoming->accept();
  if (!conn) co_return;
  auto bi = co_await conn->accept_bi();
  if (!bi) co_return;
  (void)co_await bi->recv.read_to_end(128);
  (void)co_await bi->send.write_all(asio::buffer(first));
  co_await conn->closed();
}

TEST(FetchFrom, StallsAndSilentPeersAreGivenUp) {
  Runtime rt;
  auto stalling = bare_endpoint(rt.executor(), 1, {"kavor/weights/0"});
  asio::co_spawn(rt.executor(), then_silence(stalling, "x"), asio::detached);
  auto mute = bare_endpoint(rt.executor(), 4, {"kavor/weights/0"});
  asio::co_spawn(rt.executor(), then_silence(mute, ""), asio::detached);
  auto client = bare_endpoint(rt.executor(), 2);
  fetch::PeerLimits limits{.connect = 500ms, .stall = 300ms, .start = 300ms, .max_bytes = std::nullopt};
  const std::string hash(64, 'e');
  {
    TempDir mine;
    fetch::Progress progress;
    auto fetched =
        rt.wait(fetch::fetch_from(client, stalling.local_endpoint_addr(), mine.path(), hash, "gguf", progress, limits));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(), "the transfer stalled");
    EXPECT_TRUE(files_in(mine.path()).empty());
  }
  {
    // Silent from the start: given up after `start`, however long later reads may take.
    TempDir mine;
    fetch::Progress progress;
    auto patient = limits;
    patient.stall = 60s;
    auto fetched = rt.wait(
        fetch::fetch_from(client, mute.local_endpoint_addr(), mine.path(), hash, "gguf", progress, patient), 10s);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(), "the transfer stalled");
  }
  {
    // An endpoint that never answers: its key is right, but nothing reads its address.
    TempDir mine;
    fetch::Progress progress;
    auto gone = bare_endpoint(rt.executor(), 3, {"kavor/weights/0"});
    auto addr = gone.local_endpoint_addr();
    auto silent = asio::ip::udp::socket(rt.executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    addr.direct_addresses = {silent.local_endpoint()};
    auto fetched = rt.wait(fetch::fetch_from(client, addr, mine.path(), hash, "gguf", progress, limits));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(), "peer " + gone.id().to_string().substr(0, 12) + " did not answer");
  }
  {
    // Known by id alone, with no address to dial.
    TempDir mine;
    fetch::Progress progress;
    auto fetched = rt.wait(fetch::fetch_from(client, stalling.id(), mine.path(), hash, "gguf", progress, limits));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message().rfind("dialling peer " + stalling.id().to_string().substr(0, 12) + ": ", 0), 0u)
        << fetched.error().message();
  }
}

// Writing zero bytes completes at once (it once parked the writer for good).
TEST(P2pEndpoint, EmptyWriteCompletes) {
  Runtime rt;
  auto server = bare_endpoint(rt.executor(), 1, {"kavor/weights/0"});
  auto client = bare_endpoint(rt.executor(), 2);
  auto wrote = rt.wait(
      [](p2p::Endpoint client, p2p::EndpointAddr server) -> awaitable<bool> {
        auto conn = co_await dial(client, server, "kavor/weights/0");
        if (!conn) co_return false;
        auto bi = co_await conn->open_bi();
        if (!bi) co_return false;
        auto racing = bi->send.write_all(asio::const_buffer()) || sleep_for(2s);
        auto first = co_await std::move(racing);
        co_return first.index() == 0;
      }(client, server.local_endpoint_addr()),
      10s);
  EXPECT_TRUE(wrote) << "write_all of an empty buffer did not complete";
}

}  // namespace
}  // namespace kavor
