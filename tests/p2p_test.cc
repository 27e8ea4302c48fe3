// The peer-to-peer endpoint over real UDP sockets on 127.0.0.1 and ::1.
#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>

#include "p2p/detail/traversal.h"
#include "p2p/endpoint.h"
#include "support/process.h"
#include "support/quic_initial.h"

namespace kavor::p2p {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using asio::awaitable;
using asio::use_awaitable;

constexpr const char* kRpc = "kavor/rpc/0";
constexpr const char* kWeights = "kavor/weights/0";

// Equal arguments give equal keys, so a test can work out a peer's id without asking it: the
// server bound with 1 has the id from_seed(seed(1)).
std::array<std::uint8_t, 32> seed(std::uint8_t n) {
  std::array<std::uint8_t, 32> s;
  s.fill(n);
  return s;
}

// Port 0 lets the system pick a free port, so tests do not collide; the real one is read back from
// the bound endpoint.
EndpointOptions loopback(EndpointOptions options = {}) {
  options.bind_addr = {asio::ip::make_address("127.0.0.1"), 0};
  return options;
}

// Runs `body` on a two-thread io_context, as the node does, and fails the test if it overruns.
template <typename Body>
void run(Body body, std::chrono::seconds limit = 30s) {
  asio::io_context io;
  // Set by the completion handler, which may run on either thread, and still false after both
  // threads return if the watchdog stopped the context.
  std::atomic<bool> finished = false;
  std::exception_ptr error;
  asio::steady_timer watchdog(io, limit);
  // An expired timer arrives with no error and stops the context, which makes both run() calls
  // return. A cancelled one arrives with an error and is ignored.
  watchdog.async_wait([&](boost::system::error_code ec) {
    if (!ec) io.stop();
  });
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    error = e;
    finished = true;
    // Without this the pending timer would keep both run() calls busy until the limit. From here
    // on nothing bounds the wait: the calls return when no work is left, so a body has to close
    // what its detached coroutines wait on.
    watchdog.cancel();
  });
  std::thread second([&] { io.run(); });
  io.run();
  // Joined before ASSERT_TRUE, which returns from the function on failure; destroying a joinable
  // std::thread would terminate the program.
  second.join();
  ASSERT_TRUE(finished) << "timed out";
  // Rethrown on the test's own thread, so an exception from a body, such as the one bind_or_die
  // throws, fails just that test.
  if (error) std::rethrow_exception(error);
}

Endpoint bind_or_die(std::uint8_t n, std::vector<std::string> alpns, EndpointOptions options,
                     asio::any_io_executor ex) {
  auto e = Endpoint::bind(ex, seed(n), std::move(alpns), options);
  // Throws because a gtest ASSERT needs a function returning void. The exception travels through
  // the awaiting coroutine to run().
  if (!e) throw std::runtime_error(e.error().message());
  return *e;
}

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A view, not a copy: the string has to stay alive until the write using it completes, which is
// why callers keep replies in named variables.
asio::const_buffer bytes(std::string_view s) { return asio::buffer(s.data(), s.size()); }

TEST(EndpointId, TextFormRoundTripsInEitherCase) {
  const auto id = EndpointId::from_seed(seed(7));
  const auto hex = id.to_string();
  ASSERT_EQ(hex.size(), 64u);
  std::string upper = hex;
  // Through unsigned char because toupper is undefined for negative values other than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(EndpointId::parse(hex).value(), id);
  EXPECT_EQ(EndpointId::parse(upper).value(), id);
  EXPECT_EQ(id.short_text(), hex.substr(0, 10));
}

// Compares whole messages, so the wording, the quoted input and the counts are fixed here. The
// length cases sit one below and one above 64; the last two have 64 valid digits and fail only as
// keys.
TEST(EndpointId, RefusesMalformedText) {
  const std::string good = EndpointId::from_seed(seed(7)).to_string();
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {good.substr(0, 63),
       "iroh id \"" + good.substr(0, 63) + "\" is not 32 bytes of hex: expected 64 hex characters, got 63"},
      {good + "0", "iroh id \"" + good + "0\" is not 32 bytes of hex: expected 64 hex characters, got 65"},
      {"zz" + good.substr(2),
       "iroh id \"zz" + good.substr(2) + "\" is not 32 bytes of hex: invalid digit found in string"},
      // y = 2 is not the y of any curve point; all-ones is not a reduced coordinate.
      {"02" + std::string(62, '0'), "iroh id is not a valid public key: Cannot decompress Edwards point"},
      {"ff" + std::string(60, 'f') + "7f", "iroh id is not a valid public key: Cannot decompress Edwards point"},
  };
  for (const auto& c : cases) {
    auto r = EndpointId::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// A server that answers each stream with "echo:" + the request, then waits for the close.
awaitable<void> echo_server(Endpoint server, std::optional<CloseInfo>* seen = nullptr,
                            std::optional<EndpointId>* client = nullptr) {
  auto incoming = co_await server.accept();
  if (!incoming) co_return;
  auto conn = co_await incoming->accept();
  if (!conn) co_return;
  // Recorded before any stream is answered, so a client holding its first reply can rely on the
  // value being there.
  if (client) *client = conn->remote_id();
  // Streams are served one after another on this connection. A failing step leaves the loop
  // instead of the coroutine, so the close is still awaited and reported below.
  for (;;) {
    auto bi = co_await conn->accept_bi();
    if (!bi) break;
    auto request = co_await bi->recv.read_to_end(1 << 20);
    if (!request) break;
    auto reply = "echo:" + text(*request);
    if (!co_await bi->send.write_all(bytes(reply))) break;
    if (!co_await bi->send.finish()) break;
  }
  auto info = co_await conn->closed();
  // Written only when the connection has ended, so whoever owns `seen` must keep it alive until
  // then.
  if (seen) *seen = info;
}

// One request per new stream. The stream is finished before the reply is read because the server
// answers only after reading to the end; without the finish both sides would wait. The first
// failing step's error is returned.
awaitable<Result<std::string>> request(Connection& conn, std::string_view what) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return std::unexpected(bi.error());
  if (auto w = co_await bi->send.write_all(bytes(what)); !w) co_return std::unexpected(w.error());
  if (auto f = co_await bi->send.finish(); !f) co_return std::unexpected(f.error());
  auto reply = co_await bi->recv.read_to_end(1 << 20);
  if (!reply) co_return std::unexpected(reply.error());
  co_return text(*reply);
}

TEST(Endpoint, RequestAndResponseWithMutualKeys) {
  // Covers both address families. The client binds with no protocols of its own, since it only
  // dials, and asks for the second name on the server's list.
  for (const char* host : {"127.0.0.1", "::1"}) {
    run([host]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      EndpointOptions options;
      options.bind_addr = {asio::ip::make_address(host), 0};
      auto server = bind_or_die(1, {kRpc, kWeights}, options, ex);
      auto client = bind_or_die(2, {}, options, ex);
      EXPECT_EQ(server.id(), EndpointId::from_seed(seed(1)));
      std::optional<EndpointId> seen_client;
      asio::co_spawn(ex, echo_server(server, nullptr, &seen_client), asio::detached);

      auto conn = co_await client.connect(server.local_endpoint_addr(), kWeights);
      // gtest evaluates the streamed message only when the check fails, so error() is not reached
      // on success. A coroutine cannot use ASSERT, which contains a plain return, hence the check
      // followed by co_return.
      EXPECT_TRUE(conn) << conn.error().message();
      if (!conn) co_return;
      EXPECT_EQ(conn->remote_id(), server.id());
      EXPECT_EQ(conn->alpn(), kWeights);
      for (int i = 0; i < 3; ++i) {
        auto reply = co_await request(*conn, "hello " + std::to_string(i));
        EXPECT_EQ(reply ? *reply : reply.error().message(), "echo:hello " + std::to_string(i));
      }
      // Safe to read here because the echo server stores the id before its first reply, and three
      // replies have come back.
      EXPECT_EQ(seen_client, client.id());
      // The close makes the server's accept_bi fail, which lets the detached echo server end and
      // run() return.
      conn->close(0, "complete");
    });
  }
}

TEST(Endpoint, RefusesWrongKeyMissingKeyAndUnknownProtocol) {
  // Each row breaks one thing and leaves the rest valid, so a refusal can come only from that one.
  struct Case {
    const char* name;
    bool dial_wrong_id;
    bool dial_without_key;
    std::string alpn;
  } cases[] = {
      {"wrong server key", true, false, kRpc},
      {"client presents no key", false, true, kRpc},
      {"unknown protocol", false, false, "kavor/other/9"},
  };
  for (const auto& c : cases) {
    run([&c]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto server = bind_or_die(1, {kRpc, kWeights}, loopback(), ex);
      EndpointOptions client_options = loopback();
      // The client still binds with seed 2, so it has an id for the server-side check even when it
      // dials without presenting a key.
      client_options.dial_without_key = c.dial_without_key;
      auto client = bind_or_die(2, {}, client_options, ex);
      // The server never hands out a connection from a refused handshake, and keeps serving.
      auto refused_was_accepted = std::make_shared<bool>(false);
      // The lambda gets its values as parameters, which are copied into the coroutine's frame.
      // Captures would live in the temporary lambda object, which is gone by the time the
      // coroutine resumes.
      asio::co_spawn(
          ex,
          [](Endpoint server, EndpointId refused, std::shared_ptr<bool> flag) -> awaitable<void> {
            for (;;) {
              auto incoming = co_await server.accept();
              if (!incoming) co_return;
              auto conn = co_await incoming->accept();
              // A refused handshake must not end the loop, as the honest client further down needs
              // the same server.
              if (!conn) continue;
              if (conn->remote_id() == refused) *flag = true;
            }
          }(server, client.id(), refused_was_accepted),
          asio::detached);

      auto target = server.local_endpoint_addr();
      // The address stays right and only the expected id changes, so the packets reach the real
      // server and the handshake fails on its key.
      if (c.dial_wrong_id) target.id = EndpointId::from_seed(seed(3));
      auto conn = co_await client.connect(target, c.alpn);
      EXPECT_FALSE(conn) << c.name;
      if (!conn) {
        EXPECT_NE(conn.error().message().find("handshake failed"), std::string::npos) << conn.error().message();
      }
      // A different seed from the refused client's, so the flag tells the two apart: it is set
      // only for the id of seed 2.
      auto good_client = bind_or_die(4, {}, loopback(), ex);
      auto good = co_await good_client.connect(server.local_endpoint_addr(), kRpc);
      EXPECT_TRUE(good) << c.name;
      EXPECT_FALSE(*refused_was_accepted) << c.name;
      // Ends the accepting loop, which would otherwise keep run() from returning.
      server.close();
      client.close();
    });
  }
}

// The server closes as soon as it has accepted, and each side then reports the same close from its
// own view: closed_by_peer with code and reason at the client, closed_here at the server.
TEST(Endpoint, PeerSeesCloseCodeAndReason) {
  struct Case {
    std::uint64_t code;
    std::string reason;
  } cases[] = {{0, "complete"}, {1, "not this stage's head"}};
  for (const auto& c : cases) {
    run([&c]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto server = bind_or_die(1, {kRpc}, loopback(), ex);
      auto client = bind_or_die(2, {}, loopback(), ex);
      // Doubly wrapped on purpose: the shared_ptr keeps the slot alive for the detached server,
      // and the empty optional means it has not seen its close yet.
      auto server_saw = std::make_shared<std::optional<CloseInfo>>();
      asio::co_spawn(
          ex,
          [](Endpoint server, Case c, std::shared_ptr<std::optional<CloseInfo>> saw) -> awaitable<void> {
            auto incoming = co_await server.accept();
            if (!incoming) co_return;
            auto conn = co_await incoming->accept();
            if (!conn) co_return;
            conn->close(c.code, c.reason);
            *saw = co_await conn->closed();
          }(server, c, server_saw),
          asio::detached);
      auto conn = co_await client.connect(server.local_endpoint_addr(), kRpc);
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      auto info = co_await conn->closed();
      EXPECT_EQ(info.kind, CloseInfo::Kind::closed_by_peer);
      EXPECT_EQ(info.code, c.code);
      EXPECT_EQ(info.reason, c.reason);
      // A stream operation after the close names it.
      auto bi = co_await conn->open_bi();
      EXPECT_FALSE(bi);
      if (!bi) {
        EXPECT_NE(bi.error().message().find(c.reason), std::string::npos) << bi.error().message();
      }
      // The server's result comes from another coroutine with nothing to await, so it is polled
      // for up to 100 * 10 ms, about one second.
      for (int i = 0; i < 100 && !*server_saw; ++i) co_await sleep_for(10ms);
      EXPECT_TRUE(*server_saw);
      if (!*server_saw) co_return;
      EXPECT_EQ((*server_saw)->kind, CloseInfo::Kind::closed_here);
      EXPECT_EQ((*server_saw)->code, c.code);
    });
  }
}

// Hashes data piece by piece, so bulk transfers can be compared without being held in memory.
// hex() finalises the context: call it once, after the last update.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void update(const std::uint8_t* data, std::size_t len) { EVP_DigestUpdate(ctx_, data, len); }
  std::string hex() {
    std::array<unsigned char, 32> digest;
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, digest.data(), &len);
    std::string out;
    // High half of the byte first: 0x5a becomes "5" then "a". The comma joins both appends into
    // the loop's single statement.
    for (auto b : digest) out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Writes `total` bytes of varying content on a new stream and finishes it; returns their hash.
awaitable<Result<std::string>> send_bulk(Connection conn, std::uint64_t total, bool* done = nullptr) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return std::unexpected(bi.error());
  std::vector<std::uint8_t> block(1 << 20);
  // A fixed seed makes the content the same on each run.
  std::mt19937 rng(42);
  for (auto& b : block) b = static_cast<std::uint8_t>(rng());
  Sha256 sha;
  for (std::uint64_t sent = 0; sent < total;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), total - sent));
    // Block number k has byte k flipped, and earlier flips stay. A block lost, repeated or swapped
    // therefore changes the hash, which identical blocks would hide.
    block[sent / block.size() % block.size()] ^= 0x5a;  // no two blocks alike
    // Hashed after the flip and before the write, so the digest covers exactly what is sent. The
    // last block may be shorter than 1 MiB.
    sha.update(block.data(), n);
    if (auto w = co_await bi->send.write_all(asio::buffer(block.data(), n)); !w) co_return std::unexpected(w.error());
    sent += n;
  }
  if (auto f = co_await bi->send.finish(); !f) co_return std::unexpected(f.error());
  // Set when all bytes and the finish have been handed over, before the peer's reply. The stall
  // test uses it to tell whether the writer was held back.
  if (done) *done = true;
  // The reply (its length as text) says everything arrived.
  auto reply = co_await bi->recv.read_to_end(64);
  if (!reply) co_return std::unexpected(reply.error());
  if (text(*reply) != std::to_string(total)) co_return fail("peer counted " + text(*reply));
  co_return sha.hex();
}

// Reads one stream to its end after `stall`, hashing it, and answers with the byte count.
awaitable<Result<std::string>> receive_bulk(Connection conn, std::chrono::milliseconds stall = 0ms) {
  auto bi = co_await conn.accept_bi();
  if (!bi) co_return std::unexpected(bi.error());
  // The stall comes after the stream is accepted and before its first read, so incoming bytes pile
  // up unread and the sender runs into flow control.
  if (stall > 0ms) co_await sleep_for(stall);
  Sha256 sha;
  std::vector<std::uint8_t> buf(256 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await bi->recv.read(asio::buffer(buf));
    if (!n) co_return std::unexpected(n.error());
    // A read of zero bytes marks the end of the stream, not a pause; errors come back through `n`
    // itself.
    if (*n == 0) break;
    sha.update(buf.data(), *n);
    total += *n;
  }
  // The count goes back on the same stream. send_bulk compares it with what it sent, so a short
  // transfer fails on the sending side too.
  const auto count = std::to_string(total);
  if (auto w = co_await bi->send.write_all(bytes(count)); !w) co_return std::unexpected(w.error());
  if (auto f = co_await bi->send.finish(); !f) co_return std::unexpected(f.error());
  co_return sha.hex();
}

// The connections are named by where they lead: `to_server` is the client's end and `to_client`
// the server's.
struct Pair {
  Endpoint server;
  Endpoint client;
  Connection to_server;
  Connection to_client;
};

// Connected over loopback, or through the options' relay only when `relayed`.
awaitable<Pair> connected_pair(EndpointOptions server_options = loopback(), EndpointOptions client_options = loopback(),
                               bool relayed = false) {
  auto ex = co_await asio::this_coro::executor;
  auto server = bind_or_die(1, {kRpc}, server_options, ex);
  auto client = bind_or_die(2, {}, client_options, ex);
  // Captures nothing and takes the server as a parameter, so the coroutine holds its own handle.
  auto accepting = [](Endpoint server) -> awaitable<Result<Connection>> {
    auto incoming = co_await server.accept();
    if (!incoming) co_return std::unexpected(incoming.error());
    co_return co_await incoming->accept();
  };
  // With no direct addresses given, the dial can reach the server only through the discovery's
  // relay. Passing `relayed` therefore needs options with a discovery on both sides.
  const EndpointAddr to = relayed ? EndpointAddr{server.id(), {}} : server.local_endpoint_addr();
  // Accepting and dialling have to run at the same time, as each needs the other to finish. An
  // error inside a Result does not count as a failure for `&&`, so the other side is not
  // cancelled; the time limit of run() bounds that case.
  auto [accepted, dialled] = co_await (accepting(server) && client.connect(to, kRpc));
  if (!accepted || !dialled) throw std::runtime_error("no connection");
  // The order crosses over: the dialled connection becomes `to_server`, the accepted one
  // `to_client`.
  co_return Pair{server, client, *dialled, *accepted};
}

TEST(Endpoint, MovesQuarterGibibyteIntact) {
  run(
      []() -> awaitable<void> {
        auto p = co_await connected_pair();
        // 256 MiB, so 256 blocks in send_bulk. Sender and receiver must run together, because the
        // sender waits for the receiver's count.
        constexpr std::uint64_t total = 256ull << 20;
        auto [sent, received] = co_await (send_bulk(p.to_server, total) && receive_bulk(p.to_client));
        EXPECT_TRUE(sent) << sent.error().message();
        EXPECT_TRUE(received) << received.error().message();
        if (sent && received) {
          EXPECT_EQ(*sent, *received);
        }
      },
      60s);
}

// A UDP hop between a client and a server that drops every `nth` datagram each way, so that
// losses at a flight's tail are repaired only when the connections' timers fire.
class LossyHop {
 public:
  LossyHop(asio::ip::udp::endpoint server, int nth)
      : server_(std::move(server)), nth_(nth), socket_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // Started in the constructor's body, after all members are initialised, since forward() uses
    // them from its first step.
    thread_ = std::thread([this] { forward(); });
  }
  // The flag is set before the join. forward() looks at it at least every 20 ms when idle, because
  // its poll times out, so the destructor does not hang on a silent socket.
  ~LossyHop() {
    stop_ = true;
    thread_.join();
  }
  // The address to dial in place of the server's. Both directions share this socket, so the server
  // too sees the hop as its peer.
  asio::ip::udp::endpoint address() const { return socket_.local_endpoint(); }
  int dropped() const { return dropped_; }
  // From now on everything passes (so that a close reaches the peer).
  void stop_dropping() { dropping_ = false; }
  // From now on nothing passes, either way.
  void cut() { cut_ = true; }

 private:
  void forward() {
    std::vector<char> buffer(65536);
    // After poll reports data a receive could still find none; non-blocking turns that into an
    // error and the loop goes on, instead of a wait that would miss `stop_`.
    socket_.non_blocking(true);
    asio::ip::udp::endpoint client, from;
    int seen = 0;
    while (!stop_) {
      pollfd ready{socket_.native_handle(), POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      boost::system::error_code ec;
      const std::size_t n = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec) continue;
      // Whatever does not come from the server is taken as the client, and the latest such sender
      // gets the replies. One client per hop, then.
      if (from != server_) client = from;
      // One counter serves both directions: with nth = 5 the 5th, 10th and 15th datagrams seen are
      // lost, whichever way they go. Datagrams are counted in `seen` only while dropping is on and
      // the hop is not cut; a cut loses all of them and adds to `dropped_` as well.
      if (cut_ || (dropping_ && ++seen % nth_ == 0)) {
        ++dropped_;
        continue;
      }
      // A send error is left in `ec` and ignored, which to the endpoints is one more lost
      // datagram.
      socket_.send_to(asio::buffer(buffer.data(), n), from == server_ ? client : server_, 0, ec);
    }
  }
  // Never run: the socket's calls are synchronous on the hop's own thread. It precedes `socket_`
  // because the socket is built from it.
  asio::io_context io_;
  asio::ip::udp::endpoint server_;
  int nth_;
  asio::ip::udp::socket socket_;
  // These flags and the counter are atomic because the test sets or reads them from the context's
  // threads while forward() runs on its own.
  std::atomic<bool> stop_ = false;
  std::atomic<bool> dropping_ = true;
  std::atomic<bool> cut_ = false;
  std::atomic<int> dropped_ = 0;
  std::thread thread_;
};

// Small exchanges, where a lost request or reply is its flight's only packet, then half a
// mebibyte each way, all through a hop that drops every `nth` datagram.
awaitable<void> exchange_through_lossy_hop(int nth) {
  auto ex = co_await asio::this_coro::executor;
  auto server = bind_or_die(1, {kRpc}, loopback(), ex);
  auto client = bind_or_die(2, {}, loopback(), ex);
  LossyHop hop(server.local_addrs().front(), nth);
  // Lives in this coroutine's frame while the detached server holds a pointer to it, so the
  // function waits for it to be filled before returning.
  std::optional<CloseInfo> server_saw;
  asio::co_spawn(ex, echo_server(server, &server_saw), asio::detached);
  // The server's real id with the hop's address: the key check still passes, while the traffic has
  // to cross the hop.
  EndpointAddr through_hop{server.id(), {hop.address()}};
  auto dialling = client.connect(std::move(through_hop), kRpc);
  auto conn = co_await std::move(dialling);
  if (!conn) throw std::runtime_error("no connection through the lossy hop: " + conn.error().message());
  for (int i = 0; i < 40; ++i) {
    const std::string asked = "ping " + std::to_string(i);
    auto answer = co_await request(*conn, asked);
    EXPECT_TRUE(answer) << answer.error().message();
    if (!answer) co_return;
    EXPECT_EQ(*answer, "echo:" + asked);
  }
  std::string big(512 * 1024, 'x');
  // Changes 128 of the bytes, one every 4099, to letters that vary with the position: offset 0
  // gets 'a', offset 4099 gets 'r' (4099 % 26 = 17). A misplaced piece then shows up in a text
  // otherwise all 'x'.
  for (std::size_t k = 0; k < big.size(); k += 4099) big[k] = static_cast<char>('a' + k % 26);
  auto answer = co_await request(*conn, big);
  EXPECT_TRUE(answer) << answer.error().message();
  if (!answer) co_return;
  // Compared into a bool, since a failing EXPECT_EQ would print both half-mebibyte strings.
  const bool intact = *answer == "echo:" + big;
  EXPECT_TRUE(intact);
  // Shows that datagrams really were lost, so the test cannot pass on a clean path.
  EXPECT_GT(hop.dropped(), 10);
  hop.stop_dropping();
  conn->close(0, "");
  // The hop lives until the close has crossed it.
  for (int waited = 0; !server_saw && waited < 500; ++waited) co_await sleep_for(10ms);
  EXPECT_TRUE(server_saw);
}

TEST(Endpoint, RecoversFromLostPacketsOnItsTimers) {
  for (const int nth : {5, 13}) {
    SCOPED_TRACE("every " + std::to_string(nth) + "th datagram dropped");
    run([nth] { return exchange_through_lossy_hop(nth); });
  }
}

TEST(Endpoint, StalledReaderHoldsTheWriterBackThenResumes) {
  run([]() -> awaitable<void> {
    auto p = co_await connected_pair();
    // Far more than the send buffer and flow-control windows together can hold.
    constexpr std::uint64_t total = 96ull << 20;
    bool written = false;
    // Starts as true so that the test fails if the watcher never gets to run.
    bool written_during_stall = true;
    auto watch = [&]() -> awaitable<void> {
      // 600 ms falls inside the reader's 800 ms stall, when the writer must still be blocked. It
      // also ends before the transfer can, so the variables captured by reference are still there.
      co_await sleep_for(600ms);
      written_during_stall = written;
    };
    asio::co_spawn(co_await asio::this_coro::executor, watch(), asio::detached);
    auto [sent, received] = co_await (send_bulk(p.to_server, total, &written) && receive_bulk(p.to_client, 800ms));
    EXPECT_FALSE(written_during_stall);
    EXPECT_TRUE(sent) << sent.error().message();
    EXPECT_TRUE(received) << received.error().message();
    if (sent && received) {
      EXPECT_EQ(*sent, *received);
    }
  });
}

TEST(Endpoint, GarbageDatagramsDoNoHarm) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = bind_or_die(1, {kRpc}, loopback(), ex);
    asio::co_spawn(ex, echo_server(server), asio::detached);
    asio::ip::udp::socket junk(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto target = server.local_endpoint_addr().direct_addresses.front();
    std::mt19937 rng(7);
    std::vector<std::uint8_t> datagram;
    for (int i = 0; i < 1000; ++i) {
      // Every third datagram has 1200 bytes, the smallest size in which QUIC allows a client's
      // Initial, so it is not turned away for length alone. The others have 1 to 1500 bytes.
      datagram.resize(i % 3 == 0 ? 1200 : 1 + rng() % 1500);
      for (auto& b : datagram) b = static_cast<std::uint8_t>(rng());
      // This case comes before the Initial one: i = 6 satisfies both conditions and is sent as a
      // signal.
      if (i % 5 == 1) {
        // Shaped like a path probe or a call, with a nonce no call of the server's has.
        datagram = signal::encode({static_cast<signal::Kind>(1 + i % 3), {}, {}});
        // Keeps the first six bytes, the five-byte prefix and the kind, and randomises the rest,
        // nonce included.
        for (std::size_t k = 6; k < datagram.size(); ++k) datagram[k] = static_cast<std::uint8_t>(rng());
      } else if (i % 3 == 0) {
        // Shaped like a client's first packet: long header, Initial, QUIC v1, 16-byte ids.
        datagram[0] = 0xc0;
        // Bytes 1 to 4 hold version 1. Byte 5 is the length of the destination id, which fills
        // bytes 6 to 21, so the source id's length is at byte 22. What follows stays random.
        datagram[1] = 0, datagram[2] = 0, datagram[3] = 0, datagram[4] = 1;
        datagram[5] = 16;
        datagram[22] = 16;
      }
      co_await junk.async_send_to(asio::buffer(datagram), target, use_awaitable);
    }
    // The server has to serve an honest client after all that, not just survive it.
    auto client = bind_or_die(2, {}, loopback(), ex);
    auto conn = co_await client.connect(server.local_endpoint_addr(), kRpc);
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) co_return;
    auto reply = co_await request(*conn, "still here");
    EXPECT_EQ(reply ? *reply : reply.error().message(), "echo:still here");
    // Nothing was answered: a probe's answer goes only to whoever knows the call's nonce.
    EXPECT_EQ(junk.available(), 0u);
  });
}

// The signals that open direct paths read back as written, and anything else is refused whole.
TEST(Signal, ReadsBackWhatWasWrittenAndRefusesTheMalformed) {
  const signal::Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<asio::ip::udp::endpoint> many;
  // Ten IPv4 addresses and then one IPv6, eleven in all. Only the first eight are encoded, so the
  // IPv6 one is cut off here and gets its own round trip further down.
  for (int i = 0; i < 10; ++i) many.emplace_back(asio::ip::make_address("10.0.0." + std::to_string(i)), 4000 + i);
  many.emplace_back(asio::ip::make_address("2001:db8::1"), 443);
  const auto call = signal::encode({signal::Kind::call_me, nonce, many});
  auto read = signal::decode(call);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kind, signal::Kind::call_me);
  EXPECT_EQ(read->nonce, nonce);
  // At most eight addresses travel; the first ones, in order.
  EXPECT_EQ(read->candidates, std::vector(many.begin(), many.begin() + signal::kMostCandidates));
  const auto v6 = signal::encode({signal::Kind::call_me, nonce, {many.back()}});
  ASSERT_TRUE(signal::decode(v6));
  EXPECT_EQ(signal::decode(v6)->candidates, std::vector{many.back()});
  const auto ping = signal::encode({signal::Kind::ping, nonce, many});
  ASSERT_TRUE(signal::decode(ping));
  // A ping carries no addresses, even when it is given some: they are left out of the datagram,
  // whose 14 bytes are the prefix (5), the kind (1) and the nonce (8).
  EXPECT_TRUE(signal::decode(ping)->candidates.empty());
  EXPECT_EQ(ping.size(), 14u);

  // Takes the datagram by value, so each row changes its own copy of a valid one and differs from
  // it in a single respect.
  auto with = [](std::vector<std::uint8_t> d, auto change) {
    change(d);
    return d;
  };
  // The offsets follow the layout: the kind is at 5, a call's address count at 14 and the family
  // of its first address at 15.
  const struct {
    const char* name;
    std::vector<std::uint8_t> datagram;
  } malformed[] = {
      {"empty", {}},
      {"prefix only", std::vector<std::uint8_t>(ping.begin(), ping.begin() + 5)},
      {"short nonce", std::vector<std::uint8_t>(ping.begin(), ping.end() - 1)},
      {"unknown kind", with(ping, [](auto& d) { d[5] = 9; })},
      {"ping with a tail", with(ping, [](auto& d) { d.push_back(0); })},
      {"call without a count", std::vector<std::uint8_t>(call.begin(), call.begin() + 14)},
      {"call counting too many", with(call, [](auto& d) { d[14] = 9; })},
      {"call cut in an address", std::vector<std::uint8_t>(call.begin(), call.end() - 1)},
      {"call with a tail", with(call, [](auto& d) { d.push_back(0); })},
      {"unknown address family", with(call, [](auto& d) { d[15] = 5; })},
      {"QUIC short header", with(ping, [](auto& d) { d[0] = 0x40; })},
  };
  for (const auto& m : malformed) EXPECT_FALSE(signal::decode(m.datagram)) << m.name;
  // Row 10 is the QUIC short header. It must not even look like a signal, or ordinary QUIC packets
  // would be kept from the connection. A row added before it shifts this index.
  EXPECT_FALSE(signal::is_signal(malformed[10].datagram));
}

TEST(Endpoint, PeerStreamsAreLimited) {
  run([]() -> awaitable<void> {
    EndpointOptions limited = loopback();
    // Set on the server only: it limits the streams the client may open towards it.
    limited.max_streams_per_connection = 4;
    auto p = co_await connected_pair(limited);
    std::vector<BiStream> open;
    for (int i = 0; i < 4; ++i) {
      auto bi = co_await p.to_server.open_bi();
      EXPECT_TRUE(bi);
      if (!bi) co_return;
      co_await bi->send.write_all(bytes("x"));
      co_await bi->send.finish();
      // The handles are kept so that the streams are not released from the client's side; only the
      // server's progress may make room.
      open.push_back(std::move(*bi));
    }
    // `||` cancels the slower operand, and the index tells which one finished: 1 is the sleep, so
    // open_bi was still waiting after 300 ms.
    auto fifth = co_await (p.to_server.open_bi() || sleep_for(300ms));
    EXPECT_EQ(fifth.index(), 1u) << "a fifth stream opened past the limit";

    // Once the server is done with one stream, the client may open another.
    auto served = co_await p.to_client.accept_bi();
    EXPECT_TRUE(served);
    if (!served) co_return;
    auto got = co_await served->recv.read_to_end(16);
    EXPECT_EQ(got ? text(*got) : got.error().message(), "x");
    co_await served->send.finish();
    // Drops the server's handle after both directions are finished, which leaves the stream done
    // with on the server's side.
    served.value() = {};
    auto sixth = co_await (p.to_server.open_bi() || sleep_for(5s));
    EXPECT_EQ(sixth.index(), 0u);
  });
}

// Forwards datagrams between a client and a server until told to go silent, like a peer whose
// machine vanished from the network.
struct Blackhole {
  // The client talks to `front` and the server sees `back`, so each side's traffic arrives on its
  // own socket and no sender needs to be told apart.
  asio::ip::udp::socket front, back;
  asio::ip::udp::endpoint server, client;
  bool silent = false;

  Blackhole(asio::any_io_executor ex, asio::ip::udp::endpoint to)
      : front(ex, {asio::ip::make_address("127.0.0.1"), 0}),
        back(ex, {asio::ip::make_address("127.0.0.1"), 0}),
        server(to) {}

  // Learns the client's address from each datagram. Receiving goes on while silent, with the data
  // thrown away, so the senders see no error. Closing the socket makes the receive fail, which
  // ends the loop; as_tuple hands that error over as a value instead of an exception.
  awaitable<void> forward() {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await front.async_receive_from(asio::buffer(buf), from, asio::as_tuple(use_awaitable));
      if (ec) co_return;
      client = from;
      if (!silent) co_await back.async_send_to(asio::buffer(buf.data(), n), server, asio::as_tuple(use_awaitable));
    }
  }
  awaitable<void> backward() {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await back.async_receive_from(asio::buffer(buf), from, asio::as_tuple(use_awaitable));
      if (ec) co_return;
      // `client` is known by now, because the server sends here only after forward() has passed on
      // a first datagram.
      if (!silent) co_await front.async_send_to(asio::buffer(buf.data(), n), client, asio::as_tuple(use_awaitable));
    }
  }
};

TEST(Endpoint, KeepAliveHoldsIdleConnectionsAndIdleTimeoutEndsVanishedOnes) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    EndpointOptions quick = loopback();
    // Keep-alives come four times per idle time-out, so a single late one does not end the
    // connection. Both sides use the same options.
    quick.idle_timeout = 400ms;
    quick.keep_alive = 100ms;
    auto server = bind_or_die(1, {kRpc}, quick, ex);
    auto client = bind_or_die(2, {}, quick, ex);
    asio::co_spawn(ex, echo_server(server), asio::detached);
    Blackhole hole(ex, server.local_endpoint_addr().direct_addresses.front());
    asio::co_spawn(ex, hole.forward(), asio::detached);
    asio::co_spawn(ex, hole.backward(), asio::detached);

    EndpointAddr via_hole{server.id(), {hole.front.local_endpoint()}};
    auto conn = co_await client.connect(via_hole, kRpc);
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) co_return;
    // Three idle time-outs pass with nothing to say; keep-alives hold the connection.
    auto idle = co_await (conn->closed() || sleep_for(1200ms));
    EXPECT_EQ(idle.index(), 1u) << "an idle but living connection ended";
    auto reply = co_await request(*conn, "awake");
    EXPECT_EQ(reply ? *reply : reply.error().message(), "echo:awake");

    hole.silent = true;
    auto ended = co_await (conn->closed() || sleep_for(5s));
    // Index 0 means closed() finished first, well inside the five seconds that bound the wait for
    // a 400 ms time-out.
    EXPECT_EQ(ended.index(), 0u) << "a connection to a vanished peer stayed up";
    if (ended.index() == 0) {
      EXPECT_EQ(std::get<0>(ended).kind, CloseInfo::Kind::timed_out);
    }
    // Closing both sockets fails the pending receives, so the two forwarding coroutines end and
    // run() can return.
    hole.front.close();
    hole.back.close();
    server.close();
  });
}

// Carries datagrams between the endpoints whose discovery it made, as a relay would, and counts
// what it is given; with `drop` set it loses everything.
struct Hub {
  // Guards `attached`. It is not held while a datagram is delivered.
  std::mutex mutex;
  std::map<EndpointId, RelayDeliver> attached;
  // Counts datagrams handed in, including those then lost to `drop` or to an unknown recipient, so
  // it measures what senders attempt.
  std::atomic<int> carried = 0;
  std::atomic<bool> drop = false;
};

// One instance per endpoint, since each remembers its own id as the sender; instances that share a
// hub can reach each other. It never reports a direct address, so with this discovery alone peers
// can meet only through the hub.
class HubDiscovery final : public Discovery {
 public:
  explicit HubDiscovery(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) {}

  void attach(const EndpointId& self, std::vector<asio::ip::udp::endpoint>, RelayDeliver deliver) override {
    std::lock_guard lock(hub_->mutex);
    self_ = self;
    hub_->attached[self] = std::move(deliver);
  }
  void detach() override {
    std::lock_guard lock(hub_->mutex);
    hub_->attached.erase(self_);
  }
  awaitable<std::vector<asio::ip::udp::endpoint>> resolve(EndpointId) override {
    co_return std::vector<asio::ip::udp::endpoint>{};
  }
  // Does not look at `drop`: a hub that loses everything still claims to relay, so a dial does try
  // that path.
  bool can_relay(const EndpointId& id) override {
    std::lock_guard lock(hub_->mutex);
    return hub_->attached.contains(id);
  }
  void send_relayed(const EndpointId& to, std::span<const std::uint8_t> datagram) override {
    RelayDeliver deliver;
    {
      std::lock_guard lock(hub_->mutex);
      ++hub_->carried;
      auto it = hub_->attached.find(to);
      if (hub_->drop || it == hub_->attached.end()) return;
      // Copied out so that it can be called after the lock is released. The receiver may send
      // through the hub in turn, which under the lock would deadlock. A copy taken just before
      // detach() can still be called after it.
      deliver = it->second;
    }
    deliver(self_, datagram);
  }

 private:
  std::shared_ptr<Hub> hub_;
  EndpointId self_;
};

// A UDP port that never answers, counting what reaches it.
struct Silent {
  asio::ip::udp::socket socket;
  std::atomic<int> received = 0;

  // The port is bound, so the system takes the datagrams in instead of reporting it unreachable; a
  // dialler gets no sign that nobody answers.
  explicit Silent(asio::any_io_executor ex) : socket(ex, {asio::ip::make_address("127.0.0.1"), 0}) {}
  awaitable<void> count() {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto [ec, n] = co_await socket.async_receive(asio::buffer(buf), asio::as_tuple(use_awaitable));
      if (ec) co_return;
      ++received;
    }
  }
};

// Once a dial is decided, by a winner or by the caller giving up, the attempts that did not win
// stop at once instead of retrying their handshakes until these time out.
TEST(Endpoint, DiallingStopsEveryLosingPath) {
  struct Case {
    const char* name;
    // How long the dial waits before it tries its next path, given to the client as dial_stagger.
    std::chrono::milliseconds stagger;
    bool relay_works;
    std::chrono::milliseconds give_up;  // zero: wait for the dial
  } cases[] = {
      {"the relay wins over a silent direct address", 20ms, true, 0ms},
      {"the caller gives up while both paths are tried", 20ms, false, 150ms},
      {"the caller gives up before the relay's turn", 200ms, true, 100ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&c]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto hub = std::make_shared<Hub>();
      hub->drop = !c.relay_works;
      EndpointOptions server_options = loopback();
      server_options.discovery = std::make_shared<HubDiscovery>(hub);
      EndpointOptions client_options = server_options;
      // The client starts from a copy of the server's options but needs its own discovery object,
      // as each holds the id of one endpoint.
      client_options.discovery = std::make_shared<HubDiscovery>(hub);
      client_options.dial_stagger = c.stagger;
      auto server = bind_or_die(1, {kRpc}, server_options, ex);
      auto client = bind_or_die(2, {}, client_options, ex);
      asio::co_spawn(ex, echo_server(server), asio::detached);
      Silent hole(ex);
      asio::co_spawn(ex, hole.count(), asio::detached);

      // The server's real id with the silent port's address: the direct attempt can never succeed,
      // and the relay is the only way through.
      const EndpointAddr to{server.id(), {hole.socket.local_endpoint()}};
      if (c.give_up.count() == 0) {
        auto conn = co_await client.connect(to, kRpc);
        EXPECT_TRUE(conn) << conn.error().message();
        if (conn) {
          EXPECT_TRUE(is_relay_path(conn->remote_addr()));
        }
      } else {
        // When the sleep finishes first, `||` cancels the connect. That cancellation is the caller
        // giving up.
        auto dialled = co_await (client.connect(to, kRpc) || sleep_for(c.give_up));
        EXPECT_EQ(dialled.index(), 1u) << "a dial with no working path succeeded";
      }
      // A handshake left running would retry a few times within this second.
      co_await sleep_for(100ms);
      // The baseline is taken after 100 ms, so datagrams already on their way when the dial ended
      // are not blamed on a surviving attempt.
      const int hole_before = hole.received.load(), relay_before = hub->carried.load();
      co_await sleep_for(900ms);
      EXPECT_EQ(hole.received.load(), hole_before) << "the direct attempt went on";
      // Checked only when the caller gave up. In the first case the relay carries the live
      // connection, so its count may rightly go on rising.
      if (c.give_up.count() > 0) {
        EXPECT_EQ(hub->carried.load(), relay_before) << "the relayed attempt went on";
      }
      // Holds for the last row alone: 200 ms of stagger against giving up at 100 ms. The second
      // condition shuts out the first row, where a give_up of zero means no giving up.
      if (c.stagger > c.give_up && c.give_up.count() > 0) {
        EXPECT_EQ(hub->carried.load(), 0) << "the relay was tried after the caller gave up";
      }
      hole.socket.close();
      client.close();
      server.close();
    });
  }
}

// A context stopped with connections open never runs the turns that would release them; going
// away, it still closes its endpoints, so their sockets (and all that hangs on them) are let go.
TEST(Endpoint, ContextGoingAwayReleasesOpenEndpoints) {
  asio::ip::udp::endpoint server_addr;
  {
    // The scope ends the context's life before the port is probed. On the way out the coroutines
    // still suspended in it are destroyed with whatever they hold.
    asio::io_context io;
    auto server = bind_or_die(1, {kRpc}, loopback(), io.get_executor());
    auto client = bind_or_die(2, {kRpc}, loopback(), io.get_executor());
    server_addr = server.local_addrs().front();
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          auto incoming = co_await server.accept();
          if (!incoming) co_return;
          auto conn = co_await incoming->accept();
          // Waits here for a stream, so the server's connection is still open when the context
          // stops.
          if (conn) co_await conn->accept_bi();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          auto conn = co_await client.connect(server.local_endpoint_addr(), kRpc);
          EXPECT_TRUE(conn) << conn.error().message();
          if (!conn) co_return;
          auto bi = co_await conn->open_bi();
          if (bi) co_await bi->send.write_all(bytes("parked"));
          // Makes run() return although work is pending. The closed() after it keeps the
          // connection in the suspended frame instead of releasing it.
          io.stop();
          co_await conn->closed();
        },
        asio::detached);
    io.run();
  }
  asio::io_context probe;
  // Opened without binding, so that the bind below can report a port still in use through `ec`
  // rather than by an exception.
  asio::ip::udp::socket again(probe, server_addr.protocol());
  boost::system::error_code ec;
  again.bind(server_addr, ec);
  EXPECT_FALSE(ec) << "the server's port is still held: " << ec.message();
}

TEST(Endpoint, TalksToAPeerInAnotherProcess) {
  // A socket bound to port 0 finds a free port and is closed again at the end of the scope, so the
  // child can bind the same number.
  unsigned short port = 0;
  {
    asio::io_context probe;
    asio::ip::udp::socket s(probe, {asio::ip::make_address("127.0.0.1"), 0});
    port = s.local_endpoint().port();
  }
  // run_process gives its result once the child has exited, so it runs on another thread while the
  // dialling goes on here. "9" is the child's seed byte, which fixes the id expected below.
  auto child = std::async(std::launch::async, [port] {
    kavor::testing::ProcessOptions options;
    options.timeout = 30s;
    return kavor::testing::run_process({KAVOR_BINARY_DIR "/p2p_peer", "9", std::to_string(port)}, options);
  });
  run([port]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    EndpointOptions quick = loopback();
    // Dialling before the child listens then fails quickly. The loop has 50 tries of about 300 +
    // 100 ms, some 20 seconds in all, which stays under the 30-second limits.
    quick.handshake_timeout = 300ms;
    auto client = bind_or_die(2, {}, quick, ex);
    const asio::ip::udp::endpoint where{asio::ip::make_address("127.0.0.1"), port};
    const EndpointAddr peer{EndpointId::from_seed(seed(9)), {where}};

    // The child needs a moment to bind its port.
    Result<Connection> conn = fail("never dialled");
    for (int i = 0; i < 50 && !conn; ++i) {
      conn = co_await client.connect(peer, kRpc);
      if (!conn) co_await sleep_for(100ms);
    }
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) co_return;
    EXPECT_EQ(conn->remote_id(), peer.id);

    // The same address with the id of seed 8: the peer is up and answering, so only its key can
    // cause the refusal.
    const EndpointAddr impostor{EndpointId::from_seed(seed(8)), {where}};
    auto refused = co_await client.connect(impostor, kRpc);
    EXPECT_FALSE(refused);

    auto reply = co_await request(*conn, "across processes");
    EXPECT_EQ(reply ? *reply : reply.error().message(), "echo:across processes");

    // A second connection between the same two endpoints. The peer closes this one on request, and
    // the later "exit" on the first shows that the first was not affected.
    auto second = co_await client.connect(peer, kRpc);
    EXPECT_TRUE(second);
    if (second) {
      auto bi = co_await second->open_bi();
      if (bi) {
        co_await bi->send.write_all(bytes("close-me"));
        co_await bi->send.finish();
      }
      auto info = co_await second->closed();
      EXPECT_EQ(info.kind, CloseInfo::Kind::closed_by_peer);
      EXPECT_EQ(info.code, 1u);
      EXPECT_EQ(info.reason, "not this stage's head");
    }

    auto bye = co_await request(*conn, "exit");
    EXPECT_EQ(bye ? *bye : bye.error().message(), "echo:exit");
    // The child answers "exit" and then waits for this connection to close before it closes its
    // endpoint, so the close is what lets the process end.
    conn->close(0, "complete");
  });
  auto result = child.get();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The child prints its id after binding. An equal text means that both processes derive the same
  // key from the seed.
  EXPECT_EQ(result.out, EndpointId::from_seed(seed(9)).to_string() + "\n");
}

// Client Initials from one UDP socket, each starting a handshake that goes no further.
struct Flooder {
  kavor::testing::InitialMaker maker{seed(66), kRpc};
  asio::ip::udp::socket socket;

  Flooder(asio::any_io_executor ex, const char* host) : socket(ex, {asio::ip::make_address(host), 0}) {}
  awaitable<void> send(asio::ip::udp::endpoint to, int count) {
    for (int i = 0; i < count; ++i) {
      const auto datagram = maker.next();
      EXPECT_FALSE(datagram.empty());
      // Awaited one by one, so `datagram` stays alive until it has been sent.
      co_await socket.async_send_to(asio::buffer(datagram), to, use_awaitable);
    }
  }
};

// Takes every connection attempt as the node does, each waiting for its handshake on its own.
awaitable<void> finish_handshake(Incoming incoming) { (void)co_await incoming.accept(); }
// Each attempt gets its own coroutine because a flooder's handshake never completes; awaiting it
// in the loop would keep later clients from being accepted. finish_handshake discards its result,
// so a completed connection is not kept here.
awaitable<void> accept_all(Endpoint server) {
  for (;;) {
    auto incoming = co_await server.accept();
    if (!incoming) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, finish_handshake(std::move(*incoming)), asio::detached);
  }
}

// The endpoint's counts once `done` holds for them (the endpoint takes datagrams in as they come);
// after a generous bound, the last counts seen.
template <typename Done>
awaitable<EndpointStats> stats_once(const Endpoint& endpoint, Done done) {
  EndpointStats stats;
  // Up to 1000 rounds of 10 ms, about ten seconds. If the condition never holds, the caller's own
  // checks fail and show the last counts.
  for (int i = 0; i < 1000; ++i) {
    stats = co_await endpoint.stats();
    if (done(stats)) break;
    co_await sleep_for(10ms);
  }
  co_return stats;
}

// Half-made handshakes the test starts must not time out while it counts them.
EndpointOptions patient(EndpointOptions options = {}) {
  // Longer than the 30 seconds run() allows by default, so no pending entry can expire during a
  // test and upset the exact counts.
  options.handshake_timeout = 120s;
  return options;
}

awaitable<Result<Connection>> connect_honestly(asio::any_io_executor ex, const Endpoint& server) {
  auto honest = bind_or_die(2, {}, loopback(), ex);
  const EndpointAddr at{server.id(), {{asio::ip::make_address("127.0.0.1"), server.local_addrs().front().port()}}};
  auto connecting = honest.connect(at, kRpc);
  co_return co_await std::move(connecting);
}

TEST(Endpoint, HandshakeFloodFromOneSourceStopsAtItsShare) {
  struct Case {
    const char* name;
    const char* host;  // none: through the relay
  } cases[] = {
      {"one IPv4 address", "127.0.0.2"},
      {"one IPv6 /64", "::1"},
      {"one relayed peer", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&c]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto hub = std::make_shared<Hub>();
      // Built on default options and not on loopback(), because the rows reach the same port over
      // both IPv4 and IPv6.
      EndpointOptions options = patient();
      options.discovery = std::make_shared<HubDiscovery>(hub);
      auto server = bind_or_die(1, {kRpc}, options, ex);
      asio::co_spawn(ex, accept_all(server), asio::detached);
      const auto port = server.local_addrs().front().port();

      // Two sockets: the port is no part of the source.
      constexpr int kSent = 40;
      if (c.host) {
        const asio::ip::udp::endpoint to{asio::ip::make_address(std::string(c.host) == "::1" ? "::1" : "127.0.0.1"),
                                         port};
        Flooder first(ex, c.host), second(ex, c.host);
        co_await first.send(to, kSent / 2);
        co_await second.send(to, kSent / 2);
      } else {
        // With no socket involved, the server's own deliver function is taken from the hub and
        // called as if the peer with seed 9 had sent each Initial.
        RelayDeliver deliver;
        {
          std::lock_guard lock(hub->mutex);
          deliver = hub->attached.at(server.id());
        }
        kavor::testing::InitialMaker maker(seed(66), kRpc);
        for (int i = 0; i < kSent; ++i) deliver(EndpointId::from_seed(seed(9)), maker.next());
      }
      // Each Initial ends up either pending or dropped, so a sum of 40 says that all have been
      // taken in and the counts have settled.
      const auto flooded = co_await stats_once(
          server, [&](const EndpointStats& s) { return s.pending_handshakes + s.dropped_initials >= kSent; });
      // One source gets 16 places, so 40 - 16 = 24 Initials are dropped. There are no evictions,
      // since the source is stopped at its share and not by a full table.
      EXPECT_EQ(flooded.pending_handshakes, 16u);
      EXPECT_EQ(flooded.dropped_initials, kSent - 16u);
      EXPECT_EQ(flooded.evictions, 0u);

      auto conn = co_await connect_honestly(ex, server);
      EXPECT_TRUE(conn) << conn.error().message();
      const auto after = co_await server.stats();
      // Still 16: the honest handshake has completed and no longer counts as pending.
      EXPECT_EQ(after.pending_handshakes, 16u);
      server.close();
    });
  }
}

// One source may take the whole table while no other wants it; a newcomer from elsewhere then
// takes the place of its oldest handshake, and the one source cannot win it back.
TEST(Endpoint, FullHandshakeTableMakesRoomForANewSource) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    EndpointOptions options = patient();
    options.max_pending_handshakes = 8;
    // Raised to the size of the table, so that one source can fill it and the table's own limit is
    // what gets tested.
    options.max_pending_handshakes_per_source = 8;
    auto server = bind_or_die(1, {kRpc}, options, ex);
    asio::co_spawn(ex, accept_all(server), asio::detached);
    const asio::ip::udp::endpoint to{asio::ip::make_address("127.0.0.1"), server.local_addrs().front().port()};

    Flooder hog(ex, "127.0.0.2"), newcomer(ex, "127.0.0.3");
    // Of 12 Initials from one source 8 fill the table and 4 are dropped. A full table held by the
    // sender's own source evicts nothing.
    co_await hog.send(to, 12);
    auto s = co_await stats_once(server, [](const EndpointStats& s) { return s.dropped_initials >= 4; });
    EXPECT_EQ(s.pending_handshakes, 8u);
    EXPECT_EQ(s.dropped_initials, 4u);

    // The newcomer takes one of the hog's places: 7 + 1 pending, still 8 in all, with one
    // eviction.
    co_await newcomer.send(to, 1);
    s = co_await stats_once(server, [](const EndpointStats& s) { return s.evictions >= 1; });
    EXPECT_EQ(s.evictions, 1u);
    EXPECT_EQ(s.pending_handshakes, 8u);

    // With 7 places the hog still holds the most, so its next Initial is dropped (the fifth) and
    // the newcomer keeps its place.
    co_await hog.send(to, 1);
    s = co_await stats_once(server, [](const EndpointStats& s) { return s.dropped_initials >= 5; });
    EXPECT_EQ(s.dropped_initials, 5u) << "the source holding the most took another's place";
    EXPECT_EQ(s.evictions, 1u);

    auto conn = co_await connect_honestly(ex, server);
    EXPECT_TRUE(conn) << conn.error().message();
    s = co_await server.stats();
    // The honest client finds the table full and causes the second eviction. Its handshake then
    // completes and leaves the table, so 8 - 1 = 7 stay pending.
    EXPECT_EQ(s.evictions, 2u);
    EXPECT_EQ(s.pending_handshakes, 7u);
    server.close();
  });
}

// Each connection reports the path it is on, and the endpoint counts the bytes each way of
// sending carried, so a transfer's bytes show up under its path alone.
TEST(Endpoint, BytesSentAreCountedByPath) {
  for (const Path path : {Path::direct, Path::relay}) {
    SCOPED_TRACE(name(path));
    run([path]() -> awaitable<void> {
      auto hub = std::make_shared<Hub>();
      EndpointOptions server_options = loopback(), client_options = loopback();
      // Both rows have a relay available; only the address given to the dial differs. The direct
      // row thus also shows that the relay is left unused when a direct address works.
      server_options.discovery = std::make_shared<HubDiscovery>(hub);
      client_options.discovery = std::make_shared<HubDiscovery>(hub);
      auto p = co_await connected_pair(server_options, client_options, path == Path::relay);
      EXPECT_EQ(p.to_server.path(), path);
      EXPECT_EQ(p.to_client.path(), path);
      EXPECT_EQ(is_relay_path(p.to_server.remote_addr()), path == Path::relay);
      constexpr std::uint64_t total = 4 << 20;
      auto [sent, received] = co_await (send_bulk(p.to_server, total) && receive_bulk(p.to_client));
      EXPECT_TRUE(sent && received);
      // Read from the client because it sends the bulk data. Its count is at least the 4 MiB of
      // payload, as packet overhead and repeats come on top, and the other path must have carried
      // nothing at all.
      const auto s = co_await p.client.stats();
      const auto on_path = path == Path::relay ? s.bytes_sent_relayed : s.bytes_sent_direct;
      const auto off_path = path == Path::relay ? s.bytes_sent_direct : s.bytes_sent_relayed;
      EXPECT_GE(on_path, total);
      EXPECT_EQ(off_path, 0u);
      p.client.close();
      p.server.close();
    });
  }
}

// Reads one stream to its end no faster than about 100 MB/s, so that a transfer lasts long
// enough to be moved while it runs; counts what arrived in `got` and answers with the total.
awaitable<Result<std::string>> receive_paced(Connection conn, std::atomic<std::uint64_t>* got) {
  auto bi = co_await conn.accept_bi();
  if (!bi) co_return std::unexpected(bi.error());
  Sha256 sha;
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = co_await bi->recv.read(asio::buffer(buf));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    sha.update(buf.data(), *n);
    *got += *n;
    // A read takes at most 256 KiB, so with 2 ms between reads the ceiling is 131 MB/s; the time
    // spent reading and hashing brings it lower.
    co_await sleep_for(2ms);
  }
  // The reply is the value of the shared counter, so `got` has to start at zero for send_bulk to
  // accept the count.
  const auto count = std::to_string(got->load());
  if (auto w = co_await bi->send.write_all(bytes(count)); !w) co_return std::unexpected(w.error());
  if (auto f = co_await bi->send.finish(); !f) co_return std::unexpected(f.error());
  co_return sha.hex();
}

// True once `conn` is on `path`, false after `limit`.
awaitable<bool> reaches(const Connection& conn, Path path, std::chrono::milliseconds limit = 3s) {
  // Adds up the sleeps and not the clock, so the real wait can be somewhat longer than `limit`.
  // One last look follows the loop.
  for (auto waited = 0ms; waited < limit; waited += 1ms) {
    if (conn.path() == path) co_return true;
    co_await sleep_for(1ms);
  }
  co_return conn.path() == path;
}

// A pair connected through an in-process relay, as peers behind home routers first are.
awaitable<Pair> relayed_pair(EndpointOptions client_options = loopback()) {
  auto hub = std::make_shared<Hub>();
  EndpointOptions server_options = loopback();
  // Each side gets its own discovery object on one hub; these objects keep the hub alive after
  // this function returns.
  server_options.discovery = std::make_shared<HubDiscovery>(hub);
  client_options.discovery = std::make_shared<HubDiscovery>(hub);
  auto connecting = connected_pair(server_options, std::move(client_options), true);
  co_return co_await std::move(connecting);
}

// `total` bytes from the dialler, read at the dialled side's pace (`got` counts them), while
// `alongside` runs: the digest each side computed, and what `alongside` returned.
struct Transfer {
  Result<std::string> sent, received;
  bool alongside = false;
};
awaitable<Transfer> transfer_while(Pair& p, std::uint64_t total, std::atomic<std::uint64_t>& got,
                                   std::function<awaitable<bool>()> alongside) {
  // These lambdas capture by reference. That holds because this coroutine's frame, with its
  // parameters, stays suspended until all three parts are done.
  auto sending = [&]() -> awaitable<Result<std::string>> {
    auto bulk = send_bulk(p.to_server, total);
    co_return co_await std::move(bulk);
  };
  auto receiving = [&]() -> awaitable<Result<std::string>> {
    auto paced = receive_paced(p.to_client, &got);
    co_return co_await std::move(paced);
  };
  // `alongside` returns a value: `&&` mishandles a void awaitable after a pair of results.
  auto all = (sending() && receiving()) && alongside();
  // Chained `&&` gives one flat tuple of three, in the order written.
  auto [sent, received, done] = co_await std::move(all);
  co_return Transfer{std::move(sent), std::move(received), done};
}

// A connection made through the relay moves to the direct path and back while a stream carries a
// transfer: the bytes arrive intact, both sides' `path()` follows each move, and the bytes go the
// way the path says meanwhile.
TEST(Endpoint, LiveConnectionMovesFromRelayToDirectAndBack) {
  run([]() -> awaitable<void> {
    EndpointOptions client_options = loopback();
    client_options.log_connections = true;
    auto p = co_await relayed_pair(client_options);
    EXPECT_EQ(p.to_server.path(), Path::relay);
    // While the connection is relayed, remote_addr() is an address that stands for the relay. It
    // is kept because giving it to try_path later is how the connection is sent back.
    const auto stand_in = p.to_server.remote_addr();
    const auto direct = p.server.local_addrs().front();
    // Only the dialling side may move a connection; the dialled side must be refused even for a
    // valid address.
    auto refused = co_await p.to_client.try_path(p.client.local_addrs().front());
    EXPECT_FALSE(refused) << "the dialled side moved the connection";

    // Up to the flow-control windows (24 MiB) may be sent ahead of what has arrived.
    constexpr std::uint64_t total = 128ull << 20, leg = 16ull << 20;
    std::atomic<std::uint64_t> got = 0;
    // Snapshots of the client's counters around the direct leg and after the return, compared once
    // the transfer has finished.
    struct Moves {
      EndpointStats on_direct, leaving_direct, back_on_relay;
      bool direct = false, relay = false;
    } moves;
    auto moving = [&]() -> awaitable<bool> {
      while (got < leg) co_await sleep_for(1ms);
      auto to_direct = co_await p.to_server.try_path(direct);
      EXPECT_TRUE(to_direct) << to_direct.error().message();
      // Both ends must report the new path before any bytes are measured, since each side turns at
      // its own moment.
      moves.direct = co_await reaches(p.to_server, Path::direct) && co_await reaches(p.to_client, Path::direct);
      EXPECT_TRUE(moves.direct) << "the connection did not turn direct";
      if (!moves.direct) co_return false;
      EXPECT_EQ(p.to_server.remote_addr(), direct);
      moves.on_direct = co_await p.client.stats();
      const auto turned_at = got.load();
      while (got < turned_at + leg) co_await sleep_for(1ms);
      // Taken before the move back, so the difference from `on_direct` covers only the time on the
      // direct path, during which 16 MiB arrived.
      moves.leaving_direct = co_await p.client.stats();
      auto to_relay = co_await p.to_server.try_path(stand_in);
      EXPECT_TRUE(to_relay) << to_relay.error().message();
      moves.relay = co_await reaches(p.to_server, Path::relay) && co_await reaches(p.to_client, Path::relay);
      EXPECT_TRUE(moves.relay) << "the connection did not go back to the relay";
      moves.back_on_relay = co_await p.client.stats();
      // 128 - 3 * 16 = 80 MiB at most may have arrived. At least 48 MiB are then missing, of which
      // up to 24 may already have been sent, so at least 24 MiB are still to go by the relay: more
      // than the 16 checked at the end.
      EXPECT_LT(got.load(), total - 3 * leg) << "the transfer ended too soon to cross both moves";
      co_return moves.relay;
    };
    auto transfer = transfer_while(p, total, got, moving);
    auto [sent, received, moved] = co_await std::move(transfer);
    EXPECT_TRUE(moved);
    EXPECT_TRUE(sent) << sent.error().message();
    EXPECT_TRUE(received) << received.error().message();
    if (sent && received) {
      EXPECT_EQ(*sent, *received);
    }
    if (moves.direct && moves.relay) {
      const auto end = co_await p.client.stats();
      const auto direct_leg = moves.leaving_direct.bytes_sent_direct - moves.on_direct.bytes_sent_direct;
      const auto relayed_during_direct = moves.leaving_direct.bytes_sent_relayed - moves.on_direct.bytes_sent_relayed;
      // Half a leg and not a whole one, because part of what arrived meanwhile may have been sent
      // ahead, before the first snapshot.
      EXPECT_GE(direct_leg, leg / 2) << "little went direct while the path was direct";
      EXPECT_LT(relayed_during_direct, direct_leg / 10) << "the relay kept carrying the transfer";
      EXPECT_GE(end.bytes_sent_relayed - moves.back_on_relay.bytes_sent_relayed, leg)
          << "the rest did not go through the relay";
    }
    p.client.close();
    p.server.close();
  });
}

// A connection that came up through the relay and moved to a direct path goes back to the relay on
// its own when the direct path falls silent, and the transfer under way arrives whole.
TEST(Endpoint, ASilentDirectPathHandsTheConnectionBackToTheRelay) {
  run([]() -> awaitable<void> {
    EndpointOptions client_options = loopback();
    client_options.log_connections = true;
    // A sender held back by flow control has nothing in flight when the cut comes; its next
    // keep-alive is what goes unanswered.
    client_options.keep_alive = 300ms;
    auto p = co_await relayed_pair(client_options);
    // The direct path goes through a hop that can be cut: no drops until then.
    LossyHop hop(p.server.local_addrs().front(), 1 << 30);
    constexpr std::uint64_t total = 64ull << 20, leg = 8ull << 20;
    std::atomic<std::uint64_t> got = 0;
    auto cutting = [&]() -> awaitable<bool> {
      while (got < leg) co_await sleep_for(1ms);
      // The direct path given is the hop's address, so the server is reached over UDP but the test
      // can silence the way.
      auto to_direct = co_await p.to_server.try_path(hop.address());
      EXPECT_TRUE(to_direct) << to_direct.error().message();
      const bool direct = co_await reaches(p.to_server, Path::direct);
      EXPECT_TRUE(direct) << "the connection did not turn direct";
      if (!direct) co_return false;
      const auto cut_at = got.load();
      while (got < cut_at + leg) co_await sleep_for(1ms);
      // Cut after 8 MiB more have arrived since the move, so the direct path was really in use and
      // the transfer is still under way.
      hop.cut();
      // The client gets ten seconds, as it first has to notice the silence. The server follows
      // once the client has moved, within the default three.
      const bool back = co_await reaches(p.to_server, Path::relay, 10s) && co_await reaches(p.to_client, Path::relay);
      EXPECT_TRUE(back) << "the connection stayed on the silent path";
      EXPECT_LT(got.load(), total) << "the transfer ended before the cut";
      co_return back;
    };
    auto transfer = transfer_while(p, total, got, cutting);
    auto [sent, received, fell_back] = co_await std::move(transfer);
    EXPECT_TRUE(fell_back);
    EXPECT_TRUE(sent) << sent.error().message();
    EXPECT_TRUE(received) << received.error().message();
    if (sent && received) {
      EXPECT_EQ(*sent, *received);
    }
    p.client.close();
    p.server.close();
  });
}

// Answers each stream of `conn` with "echo:" + the request.
awaitable<void> echo_streams(Connection conn) {
  // Like the loop of echo_server, but on a connection that is already accepted, and it just ends
  // when the connection does.
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    auto request = co_await bi->recv.read_to_end(1 << 20);
    if (!request) co_return;
    auto reply = "echo:" + text(*request);
    if (!co_await bi->send.write_all(bytes(reply))) co_return;
    if (!co_await bi->send.finish()) co_return;
  }
}

// The same while the connection is quiet: ngtcp2 sets no probe time-out for a keep-alive, so only
// the overdue answer to it shows the path is gone (at the idle time-out the connection would end).
TEST(Endpoint, AQuietConnectionOnASilentDirectPathReturnsToTheRelayAndServesAgain) {
  run([]() -> awaitable<void> {
    EndpointOptions client_options = loopback();
    client_options.keep_alive = 300ms;
    auto p = co_await relayed_pair(client_options);
    asio::co_spawn(co_await asio::this_coro::executor, echo_streams(p.to_client), asio::detached);
    LossyHop hop(p.server.local_addrs().front(), 1 << 30);
    auto to_direct = co_await p.to_server.try_path(hop.address());
    EXPECT_TRUE(to_direct) << to_direct.error().message();
    // Both ends must be on the direct path before the cut; otherwise the later return to the relay
    // would prove nothing.
    EXPECT_TRUE(co_await reaches(p.to_server, Path::direct) && co_await reaches(p.to_client, Path::direct));
    auto before = co_await request(p.to_server, "on the direct path");
    EXPECT_EQ(before ? *before : before.error().message(), "echo:on the direct path");
    hop.cut();
    EXPECT_TRUE(co_await reaches(p.to_server, Path::relay, 10s)) << "the quiet connection stayed on the silent path";
    // A new request after the return shows that the connection works in both directions again, not
    // just that path() reports the relay.
    auto after = co_await request(p.to_server, "back on the relay");
    EXPECT_EQ(after ? *after : after.error().message(), "echo:back on the relay");
    p.client.close();
    p.server.close();
  });
}

TEST(Endpoint, RelayStandInsAreBounded) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto hub = std::make_shared<Hub>();
    EndpointOptions options = loopback();
    // The limit under test: how many relayed senders the endpoint keeps an address for at a time.
    options.max_relay_stand_ins = 4;
    options.discovery = std::make_shared<HubDiscovery>(hub);
    auto server = bind_or_die(1, {kRpc}, options, ex);
    RelayDeliver deliver;
    {
      std::lock_guard lock(hub->mutex);
      deliver = hub->attached.at(server.id());
    }
    const std::vector<std::uint8_t> junk(1200, 0);
    for (std::uint8_t n = 10; n < 20; ++n) deliver(EndpointId::from_seed(seed(n)), junk);
    // Counted after the deliveries: both are turns of the endpoint's strand, in order.
    const auto s = co_await server.stats();
    EXPECT_EQ(s.stand_ins, 4u);
    server.close();
  });
}

}  // namespace
}  // namespace kavor::p2p
