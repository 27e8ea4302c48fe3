// The node's link to a relay against servers that are not the relay it hopes for.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "p2p/relay_client.h"
#include "support/http_origin.h"

namespace kavor::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A coordinator that offers no relay answers its upgrade with 404: the link says so once and does
// not knock again for a long while, and it carries the access headers it was given.
TEST(RelayLink, ACoordinatorWithoutARelayIsAskedRarelyAndWithTheAccessHeaders) {
  testing::HttpOrigin coordinator(
      {{"/relay", {testing::http_response("404 Not Found", "Content-Length: 9\r\n", "not found")}}});
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });

  RelayClientOptions options;
  options.url = "ws://127.0.0.1:" + std::to_string(coordinator.port()) + "/relay";
  options.headers = {{"cf-access-client-id", "client-1"}};
  options.reconnect_min = 20ms;
  options.reconnect_max = 40ms;
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  ::testing::internal::CaptureStdout();
  {
    RelayClient link(io.get_executor(), seed, options);
    for (int i = 0; i < 500 && coordinator.connections() == 0; ++i) std::this_thread::sleep_for(10ms);
    // Long enough for several redials at the ordinary back-off.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(coordinator.connections(), 1);
    EXPECT_NE(link.last_error().find("offers no relay"), std::string::npos) << link.last_error();
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  work.reset();
  io.stop();
  thread.join();

  auto requests = coordinator.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("cf-access-client-id: client-1\r\n"), std::string::npos) << requests[0];
  const std::string line = "offers no relay; peers are reached on the LAN and at their direct addresses only";
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find(line), out.rfind(line)) << out;
}

// A link held while its coordinator refuses the node dials nothing, however short its back-off, and
// dials again at once when let go.
TEST(RelayLink, AHeldLinkDialsNothingUntilLetGo) {
  testing::HttpOrigin relay(
      {{"/relay", {testing::http_response("503 Service Unavailable", "Content-Length: 4\r\n", "busy")}}});
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });

  RelayClientOptions options;
  options.url = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/relay";
  options.reconnect_min = 10ms;
  options.reconnect_max = 10ms;
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 8;
  ::testing::internal::CaptureStdout();
  {
    RelayClient link(io.get_executor(), seed, options);
    for (int i = 0; i < 500 && relay.connections() < 3; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(relay.connections(), 3) << "the link is not redialling";
    link.hold(true);
    std::this_thread::sleep_for(100ms);  // an attempt already under way ends
    const int held_at = relay.connections();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(relay.connections(), held_at) << "a held link dialled";
    link.hold(false);
    for (int i = 0; i < 500 && relay.connections() == held_at; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GT(relay.connections(), held_at) << "a link let go did not dial";
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  work.reset();
  io.stop();
  thread.join();
  const std::string line = "relay: not dialling " + options.url + " while its coordinator refuses this node";
  EXPECT_NE(out.find(line), std::string::npos) << out;
}

}  // namespace
}  // namespace kavor::p2p
