// An endpoint in its own process (and network namespace) for the isolation tests:
//
//   relay_peer --seed N [--relay URL] [--lan-ms MS] [--reconnect-ms MS] [--serve]
//              [--dial ID --mib N [--pings N]]
//
// Prints "id <hex>" once bound. --serve answers every stream with the hex SHA-256 of all it
// received and prints "received <bytes> bytes sha256 <hex> via relay|direct". --dial connects to
// ID by id alone (retrying while the id is not yet known), sends N MiB on one stream and, once the
// peer's digest is back, prints "sent <bytes> bytes sha256 <hex> in <ms> ms" and "round 1 via
// relay|direct sha256 ok|mismatch" and "bytes direct <n> relayed <n>" (what this endpoint sent each
// way so far); every SIGUSR1 sends another MiB on the same connection
// ("round 2 ..."). --pings N then times N exchanges of one byte and its digest, each on a new
// stream, one after another (a tunnel's turn), and prints "pings N via relay|direct median <us> us
// min <us> us". The node's log lines go to stdout as well.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>

#include "p2p/discovery.h"
#include "p2p/endpoint.h"

namespace {

namespace asio = boost::asio;
using namespace kavor::p2p;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kAlpn = "kavor/test/0";

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string hex() {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    std::string out;
    char two[3];
    for (unsigned i = 0; i < len; ++i) {
      std::snprintf(two, sizeof two, "%02x", md[i]);
      out += two;
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string path_of(const Connection& c) { return std::string(name(c.path())); }

asio::awaitable<void> answer(BiStream stream, std::string path) {
  Sha256 sum;
  std::uint64_t bytes = 0;
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    auto n = co_await stream.recv.read(asio::buffer(buf));
    if (!n) co_return;
    if (*n == 0) break;
    sum.add(buf.data(), *n);
    bytes += *n;
  }
  const auto hex = sum.hex();
  say("received " + std::to_string(bytes) + " bytes sha256 " + hex + " via " + path);
  co_await stream.send.write_all(asio::buffer(hex));
  co_await stream.send.finish();
}

asio::awaitable<void> serve_connection(Incoming incoming) {
  auto conn = co_await incoming.accept();
  if (!conn) co_return;
  say("accepted " + conn->remote_id().short_text() + " via " + path_of(*conn));
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await conn->accept_bi();
    if (!stream) co_return;
    asio::co_spawn(ex, answer(std::move(*stream), path_of(*conn)), asio::detached);
  }
}

asio::awaitable<void> serve(Endpoint endpoint) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto incoming = co_await endpoint.accept();
    if (!incoming) co_return;
    asio::co_spawn(ex, serve_connection(std::move(*incoming)), asio::detached);
  }
}

// Sends `mib` MiB of a fixed pattern and checks the digest the peer computed.
asio::awaitable<bool> round_trip(Connection conn, std::size_t mib, int round) {
  auto stream = co_await conn.open_bi();
  if (!stream) {
    say("round " + std::to_string(round) + " failed: " + stream.error().message());
    co_return false;
  }
  const auto started = std::chrono::steady_clock::now();
  Sha256 sum;
  std::vector<std::uint8_t> chunk(1 << 20);
  for (std::size_t i = 0; i < mib; ++i) {
    for (std::size_t j = 0; j < chunk.size(); ++j)
      chunk[j] = static_cast<std::uint8_t>(((i << 20) + j) * 2654435761u >> 13);
    sum.add(chunk.data(), chunk.size());
    if (auto w = co_await stream->send.write_all(asio::buffer(chunk)); !w) {
      say("round " + std::to_string(round) + " failed: " + w.error().message());
      co_return false;
    }
  }
  co_await stream->send.finish();
  auto digest = co_await stream->recv.read_to_end(128);
  if (!digest) {
    say("round " + std::to_string(round) + " failed: " + digest.error().message());
    co_return false;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const auto hex = sum.hex();
  say("sent " + std::to_string(mib << 20) + " bytes sha256 " + hex + " in " + std::to_string(took.count()) + " ms");
  const bool same = std::string(digest->begin(), digest->end()) == hex;
  say("round " + std::to_string(round) + " via " + path_of(conn) + " sha256 " + (same ? "ok" : "mismatch"));
  co_return true;
}

// Times `count` exchanges of one byte on streams of their own; false on the first failure.
asio::awaitable<bool> ping(Connection conn, int count) {
  std::vector<std::chrono::microseconds> took;
  for (int i = 0; i < count; ++i) {
    const auto started = std::chrono::steady_clock::now();
    auto stream = co_await conn.open_bi();
    if (!stream) {
      say("pings failed: " + stream.error().message());
      co_return false;
    }
    const std::uint8_t one = 1;
    auto sent = co_await stream->send.write_all(asio::buffer(&one, 1));
    if (sent) sent = co_await stream->send.finish();
    auto digest = co_await stream->recv.read_to_end(128);
    if (!sent || !digest) {
      say("pings failed: " + (sent ? digest.error() : sent.error()).message());
      co_return false;
    }
    took.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started));
  }
  if (took.empty()) co_return true;
  std::sort(took.begin(), took.end());
  say("pings " + std::to_string(count) + " via " + path_of(conn) + " median " +
      std::to_string(took[took.size() / 2].count()) + " us min " + std::to_string(took.front().count()) + " us");
  co_return true;
}

asio::awaitable<void> dial(Endpoint endpoint, EndpointId to, std::size_t mib, int pings) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  kavor::Result<Connection> conn = kavor::fail("not dialled");
  while (std::chrono::steady_clock::now() < until) {
    conn = co_await endpoint.connect(EndpointAddr{to, {}}, std::string(kAlpn));
    if (conn) break;
    pause.expires_after(std::chrono::milliseconds(200));
    co_await pause.async_wait(kTuple);
  }
  if (!conn) {
    say("dial failed: " + conn.error().message());
    co_return;
  }
  say(std::string("connected via ") + path_of(*conn));
  int round = 1;
  if (!co_await round_trip(*conn, mib, round)) co_return;
  const auto stats = co_await endpoint.stats();
  say("bytes direct " + std::to_string(stats.bytes_sent_direct) + " relayed " +
      std::to_string(stats.bytes_sent_relayed));
  if (pings > 0 && !co_await ping(*conn, pings)) co_return;
  asio::signal_set again(ex, SIGUSR1);
  for (;;) {
    auto [ec, signo] = co_await again.async_wait(kTuple);
    if (ec) co_return;
    if (!co_await round_trip(*conn, 1, ++round)) co_return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::array<std::uint8_t, 32> seed{};
  std::vector<std::string> relays;
  std::optional<LanOptions> lan;
  RelayClientOptions relay_options;
  relay_options.reconnect_min = std::chrono::milliseconds(200);
  relay_options.reconnect_max = std::chrono::milliseconds(1000);
  bool serving = false;
  std::optional<EndpointId> target;
  std::size_t mib = 1;
  int pings = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--serve") {
      serving = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s wants a value\n", argv[i]);
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--seed") {
      seed.fill(static_cast<std::uint8_t>(std::atoi(value.c_str())));
    } else if (arg == "--relay") {
      relays.push_back(value);
    } else if (arg == "--lan-ms") {
      lan.emplace();
      lan->interval = std::chrono::milliseconds(std::atoi(value.c_str()));
    } else if (arg == "--reconnect-ms") {
      relay_options.reconnect_min = relay_options.reconnect_max = std::chrono::milliseconds(std::atoi(value.c_str()));
    } else if (arg == "--dial") {
      auto id = EndpointId::parse(value);
      if (!id) {
        std::fprintf(stderr, "error: %s\n", id.error().message().c_str());
        return 2;
      }
      target = *id;
    } else if (arg == "--pings") {
      pings = std::atoi(value.c_str());
    } else if (arg == "--mib") {
      mib = std::strtoul(value.c_str(), nullptr, 10);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i - 1]);
      return 2;
    }
  }
  asio::io_context io;
  EndpointOptions options;
  options.log_connections = true;
  options.discovery = std::make_shared<RelayDiscovery>(io.get_executor(), seed, relays, relay_options, lan);
  auto endpoint = Endpoint::bind(io.get_executor(), seed, {std::string(kAlpn)}, options);
  if (!endpoint) {
    std::fprintf(stderr, "error: %s\n", endpoint.error().message().c_str());
    return 1;
  }
  say("id " + endpoint->id().to_string());
  if (serving) asio::co_spawn(io, serve(*endpoint), asio::detached);
  if (target) asio::co_spawn(io, dial(*endpoint, *target, mib, pings), asio::detached);
  asio::signal_set stop(io, SIGTERM, SIGINT);
  stop.async_wait([&](boost::system::error_code, int) {
    endpoint->close();
    io.stop();
  });
  io.run();
  return 0;
}
