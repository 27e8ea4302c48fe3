// The relay's bounds under hostile clients, on loopback: hostile clients come from 127.0.0.x
// addresses of their own and speak the wire format by hand; honest ones are the node's client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "p2p/relay_client.h"
#include "p2p/relay_protocol.h"
#include "p2p/relay_writer.h"
#include "support/raw_relay_client.h"
#include "tools/relay/relay.h"

namespace kavor::p2p {
namespace {

namespace asio = boost::asio;
namespace server = ::kavor::relay;
using namespace std::chrono_literals;
using relay::Type;
using testing::RawRelayClient;

RawRelayClient::Seed seed_of(std::uint8_t n) {
  RawRelayClient::Seed s{};
  s.fill(n);
  return s;
}

EndpointId id_of(std::uint8_t n) { return EndpointId::from_seed(seed_of(n)); }

// Polls `done` for up to `limit`.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
  for (auto i = limit / 10ms; i > 0; --i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class RelayLimitsTest : public ::testing::Test {
 protected:
  void start(server::ServerOptions options) {
    server_ = std::make_unique<server::Server>(io_.get_executor(), options);
    auto bound = server_->listen({asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(bound) << bound.error().message();
    port_ = bound->port();
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    clients_.clear();
    server_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  // An honest node's client from 127.0.0.1, connected.
  RelayClient& honest(std::uint8_t n) {
    RelayClientOptions options;
    options.url = "ws://127.0.0.1:" + std::to_string(port_) + "/relay";
    clients_.push_back(std::make_unique<RelayClient>(io_.get_executor(), seed_of(n), options));
    auto& client = *clients_.back();
    EXPECT_TRUE(asio::co_spawn(io_, client.wait_connected(5s), asio::use_future).get());
    return client;
  }

  std::unique_ptr<RawRelayClient> raw(const char* source, std::uint8_t n) {
    auto client = RawRelayClient::connect(port_, source, seed_of(n));
    EXPECT_TRUE(client) << source << ": " << client.error().message();
    return client ? std::move(*client) : nullptr;
  }

  server::ServerStats stats() const { return server_->stats(); }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::array<std::thread, 2> threads_;
  std::unique_ptr<server::Server> server_;
  std::vector<std::unique_ptr<RelayClient>> clients_;
  int port_ = 0;
};

std::string send_to(const relay::Key& to, std::size_t bytes) {
  return relay::message(Type::send, to, std::string(bytes, 'd'));
}

TEST_F(RelayLimitsTest, ClientsThatNeverReadHoldNoMoreThanTheQueueBoundsAllow) {
  server::ServerOptions options;
  options.queue_bytes = 1 << 20;
  options.queue_reserved_bytes = 64 << 10;
  options.queue_total_bytes = 512 << 10;
  start(options);
  auto& receiver = honest(1);
  auto& sender = honest(2);
  std::atomic<int> from_sender = 0, from_hostile = 0;
  receiver.on_datagram([&](const EndpointId& from, std::span<const std::uint8_t>) {
    ++(from == id_of(2) ? from_sender : from_hostile);
  });

  // Four clients that never read, each sent 14 MB of datagrams (more than the kernel's buffers on
  // the way take); their queues would take 1 MiB each, but together they get no more than the
  // shared allowance and their reserves.
  std::vector<std::unique_ptr<RawRelayClient>> stalled;
  for (std::uint8_t n = 10; n < 14; ++n) stalled.push_back(raw("127.0.0.3", n));
  auto feeder = raw("127.0.0.4", 20);
  // A client that pings with large payloads and never reads: no pong echoes them.
  auto pinger = raw("127.0.0.2", 21);
  ASSERT_TRUE(feeder && pinger && stalled.back());
  for (int round = 0; round < 240; ++round) {
    for (auto& s : stalled) ASSERT_TRUE(feeder->send(send_to(s->key(), 60000)));
  }
  for (int i = 0; i < 1100; ++i) ASSERT_TRUE(pinger->send(relay::message(Type::ping, std::string(65000, 'p'))));
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(pinger->send(relay::message(Type::ping, std::string(8, 'p'))));
  // Each connection is handled in order: once these arrive, all of the above has been.
  ASSERT_TRUE(feeder->send(send_to(id_of(1).bytes(), 100)));
  ASSERT_TRUE(pinger->send(send_to(id_of(1).bytes(), 100)));
  ASSERT_TRUE(eventually([&] { return from_hostile == 2; }));

  const auto held = stats();
  EXPECT_GT(held.dropped, 0u);
  EXPECT_LE(held.queued_bytes, options.queue_total_bytes + 6 * options.queue_reserved_bytes) << held.queued_bytes;

  // A ping is answered with its 8 bytes; a larger one is not echoed at all.
  auto reader = raw("127.0.0.5", 22);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->send(relay::message(Type::ping, std::string(65000, 'p'))));
  ASSERT_TRUE(reader->send(relay::message(Type::ping, "12345678")));
  auto pong = reader->read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, relay::message(Type::pong, "12345678"));

  // An honest pair still has its reserve.
  const std::vector<std::uint8_t> datagram(1200, 7);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(sender.send(id_of(1), datagram));
  EXPECT_TRUE(eventually([&] { return from_sender == 20; })) << from_sender;
}

TEST_F(RelayLimitsTest, AClientThatStopsReadingIsClosedOnceItsWritesWait) {
  server::ServerOptions options;
  options.write_timeout = 300ms;
  start(options);
  auto stalled = raw("127.0.0.3", 10);
  auto feeder = raw("127.0.0.4", 20);
  ASSERT_TRUE(stalled && feeder);
  // More than the kernel's buffers on the way take, so that the relay's writes wait.
  for (int i = 0; i < 400 && stats().stalled == 0; ++i) {
    if (!feeder->send(send_to(stalled->key(), 60000))) break;
  }
  ASSERT_TRUE(eventually([&] { return stats().stalled == 1 && stats().clients == 1; }));
  EXPECT_TRUE(eventually([&] { return stats().queued_bytes == 0; })) << stats().queued_bytes;
}

TEST_F(RelayLimitsTest, RecordsAreBoundedInSizeCountAndTime) {
  server::ServerOptions options;
  options.record_bytes = 1024;
  options.max_records = 6;
  options.records_per_address = 3;
  options.record_grace = 3s;  // longer than the waves below take
  start(options);
  auto publish = [&](RawRelayClient& client, std::uint8_t n, std::size_t url_bytes) {
    auto record = testing::signed_record_of(seed_of(n), url_bytes);
    ASSERT_TRUE(record);
    ASSERT_TRUE(client.send(relay::message(Type::publish, *record)));
  };
  // What a lookup by `asker` finds for key `n` (empty: nothing).
  auto lookup = [&](RawRelayClient& asker, std::uint8_t n) {
    EXPECT_TRUE(asker.send(relay::message(Type::lookup, id_of(n).bytes())));
    auto answer = asker.read();
    EXPECT_TRUE(answer);
    return answer && answer->size() >= 33 ? answer->substr(33) : std::string("?");
  };
  auto asker = raw("127.0.0.9", 99);
  ASSERT_TRUE(asker);

  {
    auto big = raw("127.0.0.2", 1);
    ASSERT_TRUE(big);
    publish(*big, 1, 2000);
    auto answer = big->read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, relay::message(Type::refused, "the record is larger than 1024 bytes"));
    EXPECT_EQ(stats().held_records, 0u);
  }

  // Publish and vanish, five keys from one address, then three from each of two more: each
  // address keeps its three latest, and the relay its six latest.
  struct Wave {
    const char* source;
    std::uint8_t first, count;
    std::size_t held_after;
  };
  for (const auto& wave : {Wave{"127.0.0.2", 10, 5, 3}, Wave{"127.0.0.3", 20, 3, 6}, Wave{"127.0.0.4", 30, 3, 6}}) {
    for (std::uint8_t n = wave.first; n < wave.first + wave.count; ++n) {
      auto client = raw(wave.source, n);
      ASSERT_TRUE(client);
      publish(*client, n, 100);
      ASSERT_FALSE(lookup(*client, n).empty()) << wave.source << " " << int(n);
      client->drop();
      ASSERT_TRUE(eventually([&] { return stats().clients == 1; }));
      ASSERT_LE(stats().held_records, 6u);
    }
    EXPECT_EQ(stats().held_records, wave.held_after) << wave.source;
  }
  EXPECT_TRUE(lookup(*asker, 10).empty());  // 127.0.0.2's oldest: made room there
  EXPECT_TRUE(lookup(*asker, 14).empty());  // its newest: made room on the relay for 127.0.0.4's
  EXPECT_FALSE(lookup(*asker, 32).empty());

  // Records whose owners are all still connected are not dropped for a newcomer: it is refused.
  std::vector<std::unique_ptr<RawRelayClient>> live;
  for (std::uint8_t n = 40; n < 43; ++n) {
    live.push_back(raw("127.0.0.5", n));
    ASSERT_TRUE(live.back());
    publish(*live.back(), n, 100);
    ASSERT_FALSE(lookup(*live.back(), n).empty());
  }
  auto fourth = raw("127.0.0.5", 43);
  ASSERT_TRUE(fourth);
  publish(*fourth, 43, 100);
  auto answer = fourth->read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, relay::message(Type::refused, "too many records from this address"));
  live.clear();

  // Once the grace is over every record goes, with nobody else leaving or looking.
  EXPECT_TRUE(eventually([&] { return stats().held_records == 0; }, 10s)) << stats().held_records;
}

TEST_F(RelayLimitsTest, ConnectionLimitsTurnTheExtraAwayAndLetOthersIn) {
  server::ServerOptions options;
  options.max_clients = 4;
  options.clients_per_address = 2;
  start(options);
  auto a = raw("127.0.0.2", 1);
  auto b = raw("127.0.0.2", 2);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(RawRelayClient::connect(port_, "127.0.0.2", seed_of(3)));
  EXPECT_EQ(stats().turned_away, 1u);
  auto& node = honest(4);  // from 127.0.0.1
  EXPECT_TRUE(node.connected());

  // A connection that never speaks takes its place too.
  asio::io_context io;
  asio::ip::tcp::socket silent(io);
  silent.open(asio::ip::tcp::v4());
  silent.bind({asio::ip::make_address("127.0.0.3"), 0});
  silent.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port_)});
  ASSERT_TRUE(eventually([&] { return stats().connections == 4; }));
  EXPECT_FALSE(RawRelayClient::connect(port_, "127.0.0.4", seed_of(5)));
  EXPECT_EQ(stats().turned_away, 2u);

  a->drop();
  ASSERT_TRUE(eventually([&] { return stats().connections == 3; }));
  EXPECT_TRUE(RawRelayClient::connect(port_, "127.0.0.4", seed_of(5)));
}

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A socket connected to the relay at `port`, or -1 (out of descriptors, or not queued in time).
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  pollfd wait{fd, POLLOUT, 0};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
      (errno != EINPROGRESS || ::poll(&wait, 1, 1000) != 1)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(RelayLimitsTest, OutOfDescriptorsTheAcceptLoopWaitsAndThenTakesClientsAgain) {
  start({});
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int spare = ::dup(STDIN_FILENO);
  ASSERT_GE(spare, 0);
  const rlimit low{static_cast<rlim_t>(open_descriptors() + 12), saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The relay and these connections share the process's descriptors: connect until none is left,
  // then once more with the spare one, so that a connection waits that the relay cannot accept.
  std::vector<int> held;
  for (int fd; held.size() < 64 && (fd = connect_to(port_)) >= 0;) held.push_back(fd);
  ::close(spare);
  if (const int fd = connect_to(port_); fd >= 0) held.push_back(fd);
  ASSERT_TRUE(eventually([&] { return stats().accept_pauses > 0; }));
  std::this_thread::sleep_for(1s);
  // A few pauses a second, where retrying at once would fail thousands of times.
  EXPECT_LE(stats().accept_pauses, 12u);

  for (int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  auto& node = honest(1);
  EXPECT_TRUE(node.connected());
}

// Writers that share a budget, whose writes complete only when the test says.
class HeldWriter final : public relay::Writer {
 public:
  HeldWriter(asio::any_io_executor strand, Limits limits, std::shared_ptr<relay::QueueBudget> budget)
      : Writer(std::move(strand), limits, std::make_shared<relay::SparePool>(4, 0), std::move(budget)) {}
  int in_flight = 0;
  void complete() {
    --in_flight;
    written({});
  }

 private:
  void write_frame(std::string_view) override { ++in_flight; }
};

TEST(RelayQueueBudget, WritersKeepTheirReserveAndShareTheRestUpToItsLimit) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto strand = asio::make_strand(io);
  auto budget = std::make_shared<relay::QueueBudget>(4000);
  const relay::Writer::Limits limits{.messages = 1000, .bulk_bytes = 100000, .bytes = 100000, .reserved = 2000};
  auto greedy = std::make_shared<HeldWriter>(strand, limits, budget);
  auto modest = std::make_shared<HeldWriter>(strand, limits, budget);
  auto message = [] {
    std::string m(500, 'm');
    m.shrink_to_fit();
    return m;
  };
  int taken = 0;
  while (greedy->push(message(), true)) ++taken;
  io.poll();
  EXPECT_LE(greedy->held_bytes(), 6000u);
  EXPECT_GE(greedy->held_bytes(), 5000u);
  EXPECT_EQ(budget->shared(), greedy->held_bytes() - 2000);
  // The shared part is spent: the other writer still has its reserve, and no more.
  while (modest->push(message(), true)) {
  }
  EXPECT_GE(modest->held_bytes(), 2000u - 600);
  EXPECT_LE(budget->shared(), 4000u);
  EXPECT_EQ(budget->held(), greedy->held_bytes() + modest->held_bytes());

  // What is written is given back; what is never written goes with its writer.
  while (greedy->in_flight > 0) {
    asio::post(strand, [&] { greedy->complete(); });
    io.poll();
  }
  EXPECT_EQ(greedy->held_bytes(), 0u);
  EXPECT_EQ(budget->held(), modest->held_bytes());
  EXPECT_TRUE(greedy->push(message(), true));
  io.poll();
  greedy->close();
  modest->close();
  io.poll();
  greedy.reset();
  modest.reset();
  io.poll();
  work.reset();
  io.run();
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_EQ(budget->shared(), 0u);
  EXPECT_GT(taken, 0);
}

}  // namespace
}  // namespace kavor::p2p
