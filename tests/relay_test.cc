// The relay server and the node's relay client on 127.0.0.1, in one process.
#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <net/if.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "p2p/discovery.h"
#include "p2p/interfaces.h"
#include "p2p/relay_client.h"
#include "p2p/relay_protocol.h"
#include "p2p/relay_writer.h"
#include "support/temp_dir.h"
#include "tools/relay/relay.h"

namespace kavor::p2p {
namespace {

namespace asio = boost::asio;
namespace server = ::kavor::relay;
using namespace std::chrono_literals;

// One number stands for one node throughout these tests: clients, endpoints and `id_of` built from
// the same `n` share a seed and so an identity, and different numbers give different peers.
std::array<std::uint8_t, 32> seed_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> s{};
  s.fill(n);
  return s;
}

// A relay on 127.0.0.1 and an io_context run by two threads for everything in the test.
class RelayTest : public ::testing::Test {
 protected:
  // Port 0 lets the kernel choose a free port, so `url_` can only be built once `listen` has
  // returned. The scheme follows the options: `wss` with a certificate, `ws` without. A failed
  // ASSERT leaves this helper only, before the threads start, and the test body goes on.
  void start(server::ServerOptions options = {}) {
    server_ = std::make_unique<server::Server>(io_.get_executor(), options);
    auto bound = server_->listen({asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(bound) << bound.error().message();
    url_ = (options.certificate.empty() ? "ws" : "wss") + std::string("://127.0.0.1:") + std::to_string(bound->port()) +
           "/relay";
    run_threads();
  }
  // Called by `start`, or directly by a test that brings its own relay. `work_` keeps both `run()`
  // calls from returning while no handler is pending.
  void run_threads() {
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  // Clients and discoveries go before the server they talk to, and all of them while the threads
  // still run `io_`. Dropping `work_` alone would not end `run()` while a coroutine still waits,
  // hence `stop()` before the joins. Threads that were never started are not joinable and are
  // skipped.
  void TearDown() override {
    discoveries_.clear();
    clients_.clear();
    server_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  // Bridges the synchronous test body to a coroutine: the task runs on the `io_` threads while the
  // caller blocks, and an exception thrown in it comes out of `get()`. With no thread running
  // `io_` this would block forever, so `start` or `run_threads` has to come first.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  // Needs `url_`, so `start` comes first. Whatever the caller put into `url` and `lookup_timeout`
  // is overwritten; the other options are kept. The returned reference stays valid when more
  // clients are added, because the vector holds pointers, and the client lives until TearDown.
  RelayClient& client(std::uint8_t n, RelayClientOptions options = {}) {
    options.url = url_;
    options.lookup_timeout = 2s;
    const auto seed = seed_of(n);
    clients_.push_back(std::make_unique<RelayClient>(io_.get_executor(), seed, options));
    return *clients_.back();
  }

  void connected(RelayClient& c) {
    auto r = run(c.wait_connected(5s));
    ASSERT_TRUE(r) << r.error().message();
  }

  // An endpoint that finds peers through the relay at `url` (this test's relay by default); its
  // discovery is kept in `discoveries_`.
  Result<Endpoint> endpoint(std::uint8_t n, std::string url = {}) {
    const auto seed = seed_of(n);
    // Tests reach a discovery by its index, so the order of the `endpoint` calls matters: the
    // first endpoint made owns `discoveries_[0]`, the second `discoveries_[1]`. Discovery and
    // endpoint get the same seed and so speak for the same identity.
    discoveries_.push_back(
        std::make_shared<RelayDiscovery>(io_.get_executor(), seed, std::vector<std::string>{url.empty() ? url_ : url}));
    EndpointOptions options;
    options.discovery = discoveries_.back();
    return Endpoint::bind(io_.get_executor(), seed, {"test/0"}, options);
  }

  // Declared first and so destroyed last: the members below hold its executor.
  asio::io_context io_;
  // An optional, so that TearDown can release the guard before the fixture itself is destroyed.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::array<std::thread, 2> threads_;
  std::unique_ptr<server::Server> server_;
  std::vector<std::unique_ptr<RelayClient>> clients_;
  std::vector<std::shared_ptr<RelayDiscovery>> discoveries_;
  std::string url_;
};

EndpointId id_of(std::uint8_t n) { return EndpointId::from_seed(seed_of(n)); }

// Polls `done` until it holds or `limit` has passed.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
  // The limit is checked only between polls. A `done` that blocks, such as a lookup with its 2 s
  // timeout, can carry the wait past it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

// Follows one pair of clients through the relay's services in turn: the address it observed, a
// published record, a lookup that finds nothing, and a forwarded datagram.
TEST_F(RelayTest, PublishLookupAndForward) {
  start();
  auto& a = client(1);
  auto& b = client(2);
  connected(a);
  connected(b);
  ASSERT_TRUE(a.observed_address());
  EXPECT_EQ(a.observed_address()->address().to_string(), "127.0.0.1");

  const asio::ip::udp::endpoint where(asio::ip::make_address("192.0.2.7"), 4433);
  a.publish({where});
  // The record published on connecting (no addresses yet) is replaced by this one.
  Result<relay::Record> record = fail("not looked up");
  // Publishing does not wait for the relay to store the record, so B asks again until the answer
  // carries an address. The last answer stays in `record` for the checks below.
  ASSERT_TRUE(eventually([&] {
    record = run(b.lookup(id_of(1)));
    return record && !record->direct_addresses.empty();
  }));
  EXPECT_EQ(record->relay_url, url_);
  // The relay saw A on loopback, which is no address to publish.
  EXPECT_EQ(record->direct_addresses, std::vector<asio::ip::udp::endpoint>{where});

  // Id 9 never connected, so the relay has no record of it. The error has to be recognisable as
  // "not found", apart from other failures of a lookup.
  auto unknown = run(b.lookup(id_of(9)));
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("knows no address"), std::string::npos) << unknown.error().message();
  EXPECT_TRUE(unknown.error().is_not_found());

  std::promise<std::pair<EndpointId, std::string>> got;
  // A promise may be set only once and a second `set_value` would throw, so `call_once` lets just
  // the first datagram through. A `once_flag` can be neither copied nor moved, so the lambda holds
  // it through a shared pointer.
  b.on_datagram(
      [&got, once = std::make_shared<std::once_flag>()](const EndpointId& from, std::span<const std::uint8_t> d) {
        std::call_once(*once, [&] { got.set_value({from, std::string(d.begin(), d.end())}); });
      });
  const std::string payload = "a QUIC datagram";
  // True although nobody with id 9 is connected: the result tells that the client took the
  // datagram, not that it arrived. The relay's `forwarded` count of 1 below covers only the
  // datagram to B.
  EXPECT_TRUE(a.send(id_of(9), {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}));
  ASSERT_TRUE(a.send(id_of(2), {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}));
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  auto [from, data] = future.get();
  EXPECT_EQ(from, id_of(1));
  EXPECT_EQ(data, payload);
  EXPECT_EQ(server_->stats().forwarded, 1u);
}

// The client presents the key of seed 3 but signs with seed 7, so the relay can tell that it does
// not hold the key it names. The refusals are checked as "at least one" because the client may
// redial within the second it is given; `clients` must stay 0 however often it tries.
TEST_F(RelayTest, RefusesAClientThatCannotSignForItsKey) {
  start();
  RelayClientOptions forged;
  forged.sign_with = seed_of(7);
  auto& liar = client(3, forged);
  EXPECT_FALSE(run(liar.wait_connected(1s)));
  EXPECT_NE(liar.last_error().find("signature does not hold"), std::string::npos) << liar.last_error();
  EXPECT_GE(server_->stats().refused, 1u);
  EXPECT_EQ(server_->stats().clients, 0u);
}

// Both clients dial the same relay and differ only in the token. The one that has it connects
// first, which shows that the relay is up and that the other one's failure comes from the missing
// token.
TEST_F(RelayTest, AccessTokenGatesTheRelay) {
  server::ServerOptions options;
  options.access_token = "let-me-in";
  start(options);
  auto& without = client(1);
  RelayClientOptions with_token;
  with_token.access_token = "let-me-in";
  auto& with = client(2, with_token);
  connected(with);
  EXPECT_FALSE(run(without.wait_connected(500ms)));
  EXPECT_NE(without.last_error().find("access token"), std::string::npos) << without.last_error();
}

TEST_F(RelayTest, SecondConnectionWithTheSameKeyReplacesTheFirst) {
  start();
  RelayClientOptions slow;
  // With a short back-off the replaced client would dial again, replace `second` in its turn, and
  // the two would keep trading places while the checks run.
  slow.reconnect_min = 10s;  // the replaced one stays away for the test
  auto& first = client(1, slow);
  connected(first);
  auto& second = client(1);
  connected(second);
  EXPECT_TRUE(eventually([&] { return !first.connected(); }));
  EXPECT_TRUE(second.connected());
  EXPECT_EQ(server_->stats().clients, 1u);
}

// A sends 2000 datagrams to a B that no longer reads. Once the kernel buffers on the way and B's
// queue at the relay are full, the relay has to drop the rest. A queue of 1 MiB holds 17 datagrams
// of 60000 bytes.
TEST_F(RelayTest, AClientThatStopsReadingLosesDatagramsNotTheRelaysMemory) {
  server::ServerOptions options;
  options.queue_bytes = 1 << 20;
  start(options);
  // B's client lives on an io_context of its own, stopped once connected: B reads nothing more.
  asio::io_context stalled_io;
  auto stalled_work = asio::make_work_guard(stalled_io);
  std::thread stalled_thread([&] { stalled_io.run(); });
  RelayClientOptions b_options;
  b_options.url = url_;
  // Built by hand because `client()` would put it on `io_`, whose threads must go on serving A and
  // the relay. Stopping `stalled_io` leaves B's socket open but unread, so the relay sees a slow
  // client and not a lost one.
  auto b = std::make_unique<RelayClient>(stalled_io.get_executor(), seed_of(2), b_options);
  ASSERT_TRUE(eventually([&] { return b->connected(); }));
  stalled_io.stop();
  stalled_thread.join();

  auto& a = client(1);
  connected(a);
  const std::vector<std::uint8_t> datagram(60000, 7);
  constexpr std::uint64_t kSent = 2000;  // 120 MB
  // Counts only the sends A's client accepted and retries the others, so exactly `kSent` datagrams
  // head for the relay. The wait below depends on that: every one of them must end up as either
  // forwarded or dropped.
  for (std::uint64_t sent = 0; sent < kSent;) {
    if (a.send(id_of(2), datagram)) {
      ++sent;
    } else {
      std::this_thread::sleep_for(1ms);  // A's own queue is full
    }
  }
  // 120 MB through the relay: generous, for a loaded machine under the sanitizers.
  ASSERT_TRUE(eventually(
      [&] {
        const auto stats = server_->stats();
        return stats.forwarded + stats.dropped == kSent;
      },
      60s));
  const auto stats = server_->stats();
  // At least one drop proves that the limit was reached. The bound that follows is 33,554,432
  // bytes, so at most 559 of the 2000 datagrams may count as forwarded (559 × 60000 = 33,540,000).
  EXPECT_GT(stats.dropped, 0u);
  // What was taken is what B's queue and the two kernel buffers on the way could hold.
  EXPECT_LT(stats.forwarded * datagram.size(), 32u << 20) << stats.forwarded << " forwarded";
  b.reset();
}

TEST_F(RelayTest, RecordsOutliveTheirOwnerOnlyForTheGrace) {
  server::ServerOptions server_options;
  // With no grace a record goes as soon as its owner's connection does, so the test need not wait
  // for one to expire.
  server_options.record_grace = 0ms;
  start(server_options);
  auto& looker = client(2);
  connected(looker);
  {
    RelayClientOptions options;
    options.url = url_;
    // Scoped by hand instead of made with `client()`, so that the closing brace destroys the owner
    // and ends its connection in the middle of the test.
    RelayClient owner(io_.get_executor(), seed_of(1), options);
    ASSERT_TRUE(run(owner.wait_connected(5s)));
    owner.publish({});
    // One record belongs to `looker`, which published its own on connecting, and the second to
    // `owner`. An empty address list still makes a record that can be looked up.
    ASSERT_TRUE(eventually([&] { return server_->stats().records >= 2; }));
    EXPECT_TRUE(run(looker.lookup(id_of(1))));
  }
  // The relay notices the closed connection some time after the owner is gone. Looking up before
  // its client count falls to 1 could still find the record.
  ASSERT_TRUE(eventually([&] { return server_->stats().clients == 1; }));
  EXPECT_FALSE(run(looker.lookup(id_of(1))));
}

// A self-signed certificate for 127.0.0.1 and its key, as PEM files.
bool make_certificate(const std::filesystem::path& certificate, const std::filesystem::path& key) {
  // The unique_ptrs free key and certificate on every early return. Neither is handed on:
  // `X509_set_pubkey` takes a reference of its own.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                           EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x509(X509_new(), X509_free);
  if (!pkey || !x509) return false;
  // The version field counts from zero, so 2 means X.509 v3, the version that has extensions.
  X509_set_version(x509.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 1);
  // Valid from a minute ago, so that a small clock difference does not make it "not yet valid",
  // until an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(x509.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(x509.get()), 3600);
  X509_set_pubkey(x509.get(), pkey.get());
  auto* name = X509_get_subject_name(x509.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test relay"), -1, -1, 0);
  // Issuer and subject are the same name, which together with signing by its own key makes the
  // certificate self-signed.
  X509_set_issuer_name(x509.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x509.get(), x509.get(), nullptr, nullptr, 0);
  // The alternative name has to match the host in `url_`, as the client connects to an IP address
  // and not to a DNS name. `CA:TRUE` lets the same file serve as the client's trust anchor.
  for (auto [nid, value] :
       {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, {NID_basic_constraints, "critical,CA:TRUE"}}) {
    auto* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    // `X509_add_ext` stores a copy, so the extension is still ours to free.
    X509_add_ext(x509.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field and extension set above; a later
  // change would invalidate it. The call returns the signature's length, or 0 on failure.
  if (!X509_sign(x509.get(), pkey.get(), EVP_sha256())) return false;
  // Gives false both when the file cannot be opened and when `pem` fails. The BIO is closed as the
  // lambda returns, so the file is complete before the relay reads it.
  auto write = [](const std::filesystem::path& path, auto&& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "w"), BIO_free);
    return bio && pem(bio.get());
  };
  return write(certificate, [&](BIO* b) { return PEM_write_bio_X509(b, x509.get()) == 1; }) && write(key, [&](BIO* b) {
           // No cipher and no passphrase: the key is written unencrypted, so the relay can load it
           // without asking.
           return PEM_write_bio_PrivateKey(b, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
         });
}

// Both clients dial the same `wss` relay, and only `good` is told to trust its certificate. The
// other has to fail in the TLS handshake, before it counts as a client, which is why the relay
// must report exactly one.
TEST_F(RelayTest, SecureRelayIsReachedOnlyByClientsThatTrustItsCertificate) {
  testing::TempDir dir;
  ASSERT_TRUE(make_certificate(dir / "relay.pem", dir / "relay.key"));
  server::ServerOptions options;
  options.certificate = dir / "relay.pem";
  options.private_key = dir / "relay.key";
  start(options);
  ASSERT_TRUE(url_.starts_with("wss://"));
  RelayClientOptions trusting;
  trusting.trusted_certificates = dir / "relay.pem";
  auto& good = client(1, trusting);
  auto& doubting = client(2);
  connected(good);
  EXPECT_FALSE(run(doubting.wait_connected(1s)));
  EXPECT_NE(doubting.last_error().find("certificate verify failed"), std::string::npos) << doubting.last_error();
  EXPECT_EQ(server_->stats().clients, 1u);
}

// Serves one stream of one connection. `read_to_end` returns only once the sender has finished its
// stream, and more than 8 MiB is an error that ends the coroutine without an answer. Waiting for
// `closed()` keeps `conn` in scope while the echoed bytes may still be on their way.
asio::awaitable<void> echo_one(Incoming incoming) {
  auto conn = co_await incoming.accept();
  if (!conn) co_return;
  auto stream = co_await conn->accept_bi();
  if (!stream) co_return;
  auto data = co_await stream->recv.read_to_end(8 << 20);
  if (!data) co_return;
  co_await stream->send.write_all(asio::buffer(*data));
  co_await stream->send.finish();
  co_await conn->closed();
}

// B echoes every stream back to its sender.
asio::awaitable<void> echo(Endpoint b) {
  for (;;) {
    // `accept` fails once the endpoint is closed, and that is how this loop ends. Each connection
    // gets a coroutine of its own, so one that stays open does not hold up the next.
    auto incoming = co_await b.accept();
    if (!incoming) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, echo_one(std::move(*incoming)), asio::detached);
  }
}

// Returns whether the dial ended on the relay, together with the echoed bytes. The parameters are
// taken by value so that they live in the coroutine's frame: `asio::buffer(data)` only points at
// the bytes and must stay valid until the write completes.
asio::awaitable<Result<std::pair<bool, std::vector<std::uint8_t>>>> round_trip(Endpoint a, EndpointAddr to,
                                                                               std::vector<std::uint8_t> data) {
  auto conn = co_await a.connect(to, "test/0");
  if (!conn) co_return std::unexpected(conn.error());
  // The path the dial ended on: a relayed connection may then find a direct path and move there.
  const bool relayed = conn->path() == Path::relay;
  auto stream = co_await conn->open_bi();
  if (!stream) co_return std::unexpected(stream.error());
  if (auto w = co_await stream->send.write_all(asio::buffer(data)); !w) co_return std::unexpected(w.error());
  // Without the end of the stream the echo would keep reading and never answer, and the
  // `read_to_end` below would wait for it.
  co_await stream->send.finish();
  auto back = co_await stream->recv.read_to_end(8 << 20);
  if (!back) co_return std::unexpected(back.error());
  co_return std::pair{relayed, std::move(*back)};
}

TEST_F(RelayTest, EndpointsConnectByIdAloneDirectlyOrThroughTheRelay) {
  start();
  auto a = endpoint(1);
  auto b = endpoint(2);
  ASSERT_TRUE(a && b);
  // Both links have to be up before anything is dialled: A needs its own for lookups and B needs
  // one to be reached through the relay.
  for (auto& d : discoveries_) connected(*d->relays()[0]);
  // B's first record may hold no address yet. A dial by id alone made too early could find no
  // direct path and end on the relay, contrary to the first case.
  ASSERT_TRUE(eventually([&] {
    auto record = run(discoveries_[0]->relays()[0]->lookup(b->id()));
    return record && !record->direct_addresses.empty();
  }));
  asio::co_spawn(io_, echo(*b), asio::detached);

  std::vector<std::uint8_t> data(3 << 20);
  // A pattern that varies from byte to byte, so lost or reordered parts show up in the comparison.
  // Multiplication binds tighter than the shift: i = 0 gives 0, i = 1 gives 2654435761 >> 13 =
  // 324027, whose low byte is 187.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  // Each case dials B afresh. The first names no address and leaves it to discovery; the other two
  // name an address where B does not answer, so only the relay can carry the connection.
  struct Case {
    const char* name;
    EndpointAddr to;
    bool relayed;
  } cases[] = {
      {"by id alone, found directly", {b->id(), {}}, false},
      {"a stand-in address only: through the relay", {b->id(), {{asio::ip::make_address("240.255.255.254"), 1}}}, true},
      {"an unreachable address and the relay", {b->id(), {{asio::ip::make_address("127.0.0.1"), 9}}}, true},
  };
  for (const auto& c : cases) {
    auto r = run(round_trip(*a, c.to, data));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->first, c.relayed) << c.name;
    EXPECT_TRUE(r->second == data) << c.name;
  }
  a->close();
  b->close();
}

// Passes one TCP connection on to `to`, but only `delay` after accepting it: a client's first
// attempt to reach the relay is under way for that long.
asio::awaitable<void> copy_until_closed(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
  // Copies one direction only. The buffer can be reused because `async_write` completes only when
  // all `n` bytes are written.
  std::array<char, 16384> buffer;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto [wec, written] =
        co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
  // Closes only the sending side: the receiver sees the end of the data while the opposite
  // direction can still drain. An error is ignored because the socket may already be gone.
  boost::system::error_code ignored;
  to.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// Accepts a single connection; a client that dials again finds nobody to serve it. The shared
// pointer keeps the acceptor alive for as long as this coroutine runs, whenever the test lets go
// of it.
asio::awaitable<void> slow_front(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, asio::ip::tcp::endpoint to,
                                 std::chrono::milliseconds delay) {
  using namespace asio::experimental::awaitable_operators;
  auto [ec, client] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  // The client's TCP connection is already accepted, so it does not fail. Its WebSocket handshake
  // simply gets no answer until the delay is over.
  asio::steady_timer wait(acceptor->get_executor(), delay);
  co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  asio::ip::tcp::socket relay(acceptor->get_executor());
  if (auto [cec] = co_await relay.async_connect(to, asio::as_tuple(asio::use_awaitable)); cec) co_return;
  auto up = copy_until_closed(client, relay);
  auto down = copy_until_closed(relay, client);
  // Runs both directions at once and waits for both. The copies hold references to the two sockets
  // in this frame, so it must not return before they are done.
  co_await (std::move(up) && std::move(down));
}

// A node is given work moments after it starts: a dial by id alone made while its own relay link
// is still connecting waits for that link rather than failing at once.
TEST_F(RelayTest, ADialMadeWhileTheRelayLinkIsStillConnectingWaitsForIt) {
  start();
  auto front =
      std::make_shared<asio::ip::tcp::acceptor>(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto relay_port = static_cast<std::uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
  asio::co_spawn(io_, slow_front(front, {asio::ip::make_address("127.0.0.1"), relay_port}, 300ms), asio::detached);
  const std::string slow_url = "ws://127.0.0.1:" + std::to_string(front->local_endpoint().port()) + "/relay";

  // B uses the relay directly and is connected before A exists, so the only link still on its way
  // during the dial is A's.
  auto b = endpoint(2);
  ASSERT_TRUE(b);
  connected(*discoveries_[0]->relays()[0]);
  asio::co_spawn(io_, echo(*b), asio::detached);

  auto a = endpoint(1, slow_url);
  ASSERT_TRUE(a);
  // Guards the premise: if A's link were already up, the dial would succeed without having waited
  // for anything.
  ASSERT_FALSE(discoveries_[1]->relays()[0]->connected());
  const std::vector<std::uint8_t> data{1, 2, 3};
  auto r = run(round_trip(*a, {b->id(), {}}, data));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->second, data);
  a->close();
  b->close();
  front->close();
}

// A relay that answers every lookup with a record of its own making, which a real relay would
// never hand out. Serves one client, synchronously, on its own thread.
class LyingRelay {
 public:
  // The port is bound and `url` is set before the thread starts, so a client may dial as soon as
  // the constructor returns. `io_` is never run; it only backs the sockets, whose calls all block.
  explicit LyingRelay(std::string record)
      : record_(std::move(record)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    url = "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/relay";
    thread_ = std::thread([this] { serve(); });
  }
  // The thread may be blocked in `accept` or in a read, and shutting the sockets down wakes it
  // with an error. The join has to come after both shutdowns, or it could wait forever.
  ~LyingRelay() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (int fd = client_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
  }
  std::string url;

 private:
  // Plays just enough of the protocol to be believed: it sends a challenge, reads the reply
  // without checking it, and sends a welcome. After the handshake, everything but a lookup is
  // ignored.
  void serve() {
    namespace websocket = boost::beast::websocket;
    boost::system::error_code ec;
    asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    client_fd_ = socket.native_handle();
    websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
    ws.accept(ec);
    ws.binary(true);
    const std::string nonce(32, '\0');
    if (!ec) ws.write(asio::buffer(relay::message(relay::Type::challenge, nonce)), ec);
    boost::beast::flat_buffer in;
    if (!ec) ws.read(in, ec);
    if (!ec) ws.write(asio::buffer(relay::message(relay::Type::welcome, "127.0.0.1:1")), ec);
    while (!ec) {
      // Reads append to the buffer, so the previous message has to be cleared first. The views in
      // `messages` point into this buffer and hold only until the next round.
      in.clear();
      ws.read(in, ec);
      const std::string_view data(static_cast<const char*>(in.data().data()), in.size());
      auto parsed = relay::parse(data);
      // On a read error `continue` goes back to the loop condition, which then ends the loop. A
      // message that does not parse is merely skipped.
      if (ec || !parsed) continue;
      // A lookup queued while the record was being written arrives in one batch with it.
      std::vector<std::string_view> messages{data};
      if (parsed->type == relay::Type::batch) messages = relay::split_batch(parsed->payload).value_or(messages);
      for (auto message : messages) {
        auto lookup = relay::parse(message);
        if (!lookup || lookup->type != relay::Type::lookup) continue;
        auto split = relay::split_key(lookup->payload);
        // The answer carries the key that was asked for, so the client matches it to its lookup.
        // Only the record inside gives it away.
        if (split) ws.write(asio::buffer(relay::message(relay::Type::lookup_result, split->first, record_)), ec);
      }
    }
  }

  std::string record_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  // Set by the serving thread and read by the destructor on another one, hence atomic. It stays -1
  // until a client has been accepted.
  std::atomic<int> client_fd_{-1};
  std::thread thread_;
};

// Three records that each fail differently: one altered after signing, one that verifies but
// belongs to another key, and one with the peer's key put over another key's signature. The second
// shows that a valid signature is not enough; the client must also compare the record's key with
// the one it asked for.
TEST_F(RelayTest, ALookupAnswerThatDoesNotVerifyIsRejected) {
  relay::Record genuine;
  genuine.key = id_of(2).bytes();
  genuine.relay_url = "ws://relay.test/relay";
  genuine.direct_addresses = {{asio::ip::make_address("192.0.2.1"), 7}};
  genuine.timestamp_ms = 1700000000000;
  auto good = relay::sign_record(genuine, seed_of(2));
  ASSERT_TRUE(good);
  auto moved = *good;  // the relay says the peer is elsewhere
  // Both addresses are nine characters long, so the record keeps its length and structure and only
  // the signature can reveal the change.
  moved.replace(moved.find("192.0.2.1"), 9, "192.0.2.9");
  relay::Record other = genuine;
  other.key = id_of(5).bytes();
  auto someone_else = relay::sign_record(other, seed_of(5));  // valid, but for another key
  ASSERT_TRUE(someone_else);
  auto relabelled = *someone_else;  // another key's signature under the peer's key
  // A signed record starts with its key, so copying over the first bytes relabels it and leaves
  // signature and body as they were.
  std::copy(genuine.key.begin(), genuine.key.end(), relabelled.begin());
  // There is no `start` here: each round brings a relay of its own, and only the client needs the
  // `io_` threads.
  run_threads();
  for (const auto& forged : {moved, *someone_else, relabelled}) {
    LyingRelay liar(forged);
    RelayClientOptions options;
    options.url = liar.url;
    options.lookup_timeout = 2s;
    RelayClient asking(io_.get_executor(), seed_of(1), options);
    ASSERT_TRUE(run(asking.wait_connected(5s)));
    auto record = run(asking.lookup(id_of(2)));
    ASSERT_FALSE(record) << forged.size();
    EXPECT_NE(record.error().message().find("rejecting the record of " + id_of(2).short_text()), std::string::npos)
        << record.error().message();
    EXPECT_TRUE(record.error().is_invalid_input());
  }
}

TEST(RelayRecord, TheRelayObservedAddressLeadsWithOurPort) {
  auto at = [](const char* ip, std::uint16_t port) {
    return asio::ip::udp::endpoint(asio::ip::make_address(ip), port);
  };
  using List = std::vector<asio::ip::udp::endpoint>;
  struct Case {
    const char* name;
    List direct;
    std::optional<asio::ip::udp::endpoint> observed;
    List want;
  };
  List many, many_published{at("203.0.113.7", 4433)};
  for (int i = 1; i <= 40; ++i) many.push_back(at(("10.0.1." + std::to_string(i)).c_str(), 4433));
  // The observed address takes one place of the limit, so only the first `kMostPublishedAddresses
  // - 1` of the 40 fit and the later ones are left out.
  many_published.insert(many_published.end(), many.begin(), many.begin() + kMostPublishedAddresses - 1);
  const Case cases[] = {
      {"behind a NAT",
       {at("10.0.0.5", 4433), at("127.0.0.1", 4433)},
       at("203.0.113.7", 51000),
       {at("203.0.113.7", 4433), at("10.0.0.5", 4433), at("127.0.0.1", 4433)}},
      {"no NAT", {at("198.51.100.2", 4433)}, at("198.51.100.2", 40000), {at("198.51.100.2", 4433)}},
      {"relay on this machine", {at("10.0.0.5", 4433)}, at("127.0.0.1", 40000), {at("10.0.0.5", 4433)}},
      {"IPv6", {at("10.0.0.5", 4433)}, at("2001:db8::7", 40000), {at("2001:db8::7", 4433), at("10.0.0.5", 4433)}},
      {"not connected", {at("10.0.0.5", 4433)}, std::nullopt, {at("10.0.0.5", 4433)}},
      {"no port to publish", {}, at("203.0.113.7", 51000), {}},
      {"more interfaces than a record holds", many, at("203.0.113.7", 51000), many_published},
  };
  for (const auto& c : cases) EXPECT_EQ(published_addresses(c.direct, c.observed), c.want) << c.name;
}

// Starts from a record that verifies, so each rejection comes down to the single change made to
// it: in the body, in the key, behind the key, or in the length.
TEST(RelayRecord, ForgedRecordsAreRejected) {
  const auto seed = seed_of(1);
  relay::Record record;
  record.key = id_of(1).bytes();
  record.relay_url = "ws://relay.test/relay";
  record.direct_addresses = {{asio::ip::make_address("192.0.2.1"), 7}};
  record.timestamp_ms = 1700000000000;
  auto good = relay::sign_record(record, seed);
  ASSERT_TRUE(good);
  ASSERT_TRUE(relay::verify_record(*good));

  auto tampered_body = *good;
  // Picks a replacement that differs from whatever the last byte is, so the copy is sure to be
  // altered.
  tampered_body.back() = tampered_body.back() == '}' ? ' ' : '}';
  auto other_key = *good;
  const auto key2 = id_of(2).bytes();
  std::copy(key2.begin(), key2.end(), other_key.begin());
  auto bad_signature = *good;
  // Index 40 lies behind the 32 bytes of the key, so the key stays intact and one flipped bit is
  // the whole difference.
  bad_signature[40] ^= 1;
  const std::string cases[] = {tampered_body, other_key, bad_signature, good->substr(0, 50), ""};
  for (const auto& forged : cases) EXPECT_FALSE(relay::verify_record(forged)) << forged.size();

  // Signing refuses as well: the record names the key of seed 2 while the seed at hand is 1, and
  // such a record could never verify.
  relay::Record someone_else = record;
  someone_else.key = key2;
  EXPECT_FALSE(relay::sign_record(someone_else, seed));
}

TEST(RelayBatch, PackedMessagesComeBackInOrderAndBrokenLengthsAreRefused) {
  // One byte short of the largest message, so it fits a frame by itself but leaves no room for the
  // wrapping of a batch.
  const std::string big(relay::kMaxMessage - 1, 'x');
  const std::string_view messages[] = {"\x09ping0001", big, "\x07short", "", "\x0alast"};
  std::vector<relay::Frame> frames;
  relay::pack(messages, frames);
  EXPECT_EQ(frames.size(), 3u);  // the first, the big one alone, the last three
  std::vector<std::string> back;
  for (const auto& f : frames) {
    const auto frame = f.bytes();
    ASSERT_LE(frame.size(), relay::kMaxMessage);
    auto parsed = relay::parse(frame);
    // A message that travels alone is not wrapped, so its frame is the message itself. `parsed`
    // may also be an error here, since the filler message need not start with a known type.
    if (parsed && parsed->type == relay::Type::batch) {
      auto inner = relay::split_batch(parsed->payload);
      ASSERT_TRUE(inner);
      back.insert(back.end(), inner->begin(), inner->end());
    } else {
      back.emplace_back(frame);
    }
  }
  EXPECT_EQ(back, std::vector<std::string>(std::begin(messages), std::end(messages)));

  relay::Bytes batch;
  // The literal is split because a hex escape takes every hex digit that follows: in one piece,
  // `abc` would be read as part of `\x09`.
  ASSERT_TRUE(relay::append_to_batch(batch,
                                     "\x09"
                                     "abc"));
  // Skips the type byte, leaving what `split_batch` expects. The broken variants are cut off near
  // the start, cut one byte short of the end, and given a length of four 0xff bytes that claims
  // far more than the three that follow.
  const auto payload = std::string_view(batch).substr(1);
  const std::string broken[] = {std::string(payload.substr(0, 3)), std::string(payload.substr(0, payload.size() - 1)),
                                std::string("\xff\xff\xff\xff", 4) + "abc"};
  for (const auto& b : broken) EXPECT_FALSE(relay::split_batch(b)) << b.size();
}

// A writer whose writes complete only when the test says, to see what queues meanwhile.
class HeldWriter final : public relay::Writer {
 public:
  HeldWriter(asio::any_io_executor strand, Limits limits)
      : Writer(std::move(strand), limits, std::make_shared<relay::SparePool>(4, 0)) {}
  std::vector<std::string> frames;  // as written, batches opened up
  int in_flight = 0;
  void complete(boost::system::error_code ec = {}) {
    --in_flight;
    written(ec);
  }

 private:
  void write_frame(std::string_view bytes) override {
    ++in_flight;
    auto parsed = relay::parse(bytes);
    if (parsed && parsed->type == relay::Type::batch) {
      const auto inner = relay::split_batch(parsed->payload);
      for (auto m : inner.value()) frames.emplace_back(m);
    } else {
      frames.emplace_back(bytes);
    }
  }
};

// Everything runs on the test's own thread: `push` queues, and `io.poll()` runs whatever is ready
// without waiting. The test can therefore look at the writer between any two steps.
TEST(RelayWriter, WritesInOrderDropsBulkBeyondItsLimitAndFinishesWhatWasQueued) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);  // poll() again after it ran out of handlers
  auto strand = asio::make_strand(io);
  auto writer = std::make_shared<HeldWriter>(strand, relay::Writer::Limits{.messages = 4, .bulk_bytes = 1000});
  const std::string bulk(600, 'd');
  ASSERT_TRUE(
      writer->push("\x09"
                   "first"));
  io.poll();
  ASSERT_EQ(writer->in_flight, 1);  // started at once, alone
  // The first message is already being written and no longer counts as waiting. This one brings
  // the waiting bulk to 600 of 1000 bytes. With the three control messages after it four are
  // waiting, which is the limit.
  EXPECT_TRUE(writer->push(bulk, true));
  EXPECT_FALSE(writer->push(bulk, true));  // 1200 bulk bytes would wait: dropped
  EXPECT_TRUE(
      writer->push("\x0a"
                   "control"));  // control messages are not bulk
  EXPECT_TRUE(
      writer->push("\x0a"
                   "third"));
  EXPECT_TRUE(
      writer->push("\x0a"
                   "fourth"));
  EXPECT_FALSE(
      writer->push("\x0a"
                   "fifth"));  // four messages wait already
  // Closing stops the intake but keeps the queue: the messages accepted so far are still written,
  // as the comparison of `frames` shows.
  writer->close();
  EXPECT_FALSE(
      writer->push("\x0a"
                   "late"));
  bool finished = false;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        co_await writer->finished();
        finished = true;
      },
      asio::detached);
  // Gives the waiting coroutine its chance to run. The first write is still open, so `finished()`
  // must not return yet.
  io.poll();
  EXPECT_FALSE(finished);
  // Each completion lets the writer send what is queued, which puts the next write in flight, so
  // the loop ends only when the queue is empty. Completions are posted to the strand, where the
  // writer expects them.
  while (writer->in_flight > 0) {
    asio::post(strand, [&] { writer->complete(); });
    io.poll();
  }
  io.poll();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(writer->failed());
  EXPECT_EQ(writer->frames, (std::vector<std::string>{"\x09"
                                                      "first",
                                                      bulk,
                                                      "\x0a"
                                                      "control",
                                                      "\x0a"
                                                      "third",
                                                      "\x0a"
                                                      "fourth"}));

  // A failed write ends the writer at once: nothing queued behind it is written.
  auto failing = std::make_shared<HeldWriter>(strand, relay::Writer::Limits{});
  ASSERT_TRUE(
      failing->push("\x0a"
                    "a"));
  io.poll();
  // Queued while the first write is open, so it is still waiting when that write fails. It must
  // never turn up in `frames`.
  ASSERT_TRUE(
      failing->push("\x0a"
                    "b"));
  asio::post(strand, [&] { failing->complete(asio::error::connection_reset); });
  io.poll();
  EXPECT_TRUE(failing->failed());
  EXPECT_FALSE(
      failing->push("\x0a"
                    "c"));
  EXPECT_EQ(failing->frames, std::vector<std::string>{"\x0a"
                                                      "a"});
}

// The expected values come from the machine's own interfaces and not from fixed addresses, so the
// test holds on any host, even one with no interface up.
TEST(InterfaceAddresses, DirectAddressesLeaveOutLinkLocalAndPutLoopbackLast) {
  const auto up = up_interface_addresses();
  for (const auto& found : up) EXPECT_TRUE(found.flags & IFF_UP) << found.address.to_string();
  // In a bare network namespace loopback may be down, so its presence is demanded at the end only
  // if it was found here.
  const bool loopback_up = std::any_of(up.begin(), up.end(), [](const InterfaceAddress& found) {
    return found.address == asio::ip::make_address("127.0.0.1") && (found.flags & IFF_LOOPBACK);
  });
  const auto direct = interface_addresses(4433);
  bool seen_loopback = false;
  std::size_t expected = 0;
  for (const auto& found : up)
    if (!(found.address.is_v6() && found.address.to_v6().is_link_local())) ++expected;
  EXPECT_EQ(direct.size(), expected);
  for (const auto& address : direct) {
    EXPECT_EQ(address.port(), 4433);
    EXPECT_FALSE(address.address().is_v6() && address.address().to_v6().is_link_local()) << address;
    if (!address.address().is_loopback()) {
      EXPECT_FALSE(seen_loopback) << address << " comes after a loopback address";
    }
    seen_loopback = seen_loopback || address.address().is_loopback();
  }
  if (loopback_up) {
    EXPECT_TRUE(seen_loopback);
  }
}

// By default the relay is taken to live on the coordinator's host: scheme, host and port are kept
// and the path becomes `/relay`. The setting overrides that with a comma-separated list, in which
// surrounding spaces and empty entries are dropped, or with `none` for no relay at all. A
// coordinator that is not a URL yields an empty list rather than an error.
TEST(RelayUrls, DefaultPresetFollowsTheCoordinator) {
  struct Case {
    std::string coordinator;
    std::optional<std::string> env;
    std::vector<std::string> want;
  } cases[] = {
      {"wss://coord.example.net/internal/node", std::nullopt, {"wss://coord.example.net/relay"}},
      {"ws://127.0.0.1:8080/internal/node", std::nullopt, {"ws://127.0.0.1:8080/relay"}},
      {"ws://127.0.0.1:8080/internal/node", "none", {}},
      {"ws://127.0.0.1:8080/internal/node",
       " wss://r1.test/relay, ws://r2.test:3340/relay ,",
       {"wss://r1.test/relay", "ws://r2.test:3340/relay"}},
      {"ws://127.0.0.1:8080/internal/node", "", {"ws://127.0.0.1:8080/relay"}},
      {"not a url", std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_urls_for(c.coordinator, c.env), c.want) << c.coordinator;
}

}  // namespace
}  // namespace kavor::p2p
