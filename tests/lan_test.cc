// The table of endpoints heard on the LAN stays bounded however many signed announcements arrive.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "p2p/lan.h"

namespace kavor::p2p {
namespace {

namespace asio = boost::asio;
using Clock = LanTable::Clock;

EndpointId id_of(std::uint32_t n) {
  std::array<std::uint8_t, 32> seed{};
  for (int i = 0; i < 4; ++i) seed[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return EndpointId::from_seed(seed);
}

asio::ip::address host(int n) { return asio::ip::make_address("10.0.0." + std::to_string(n)); }

std::vector<asio::ip::udp::endpoint> at(int n) { return {{host(n), 47000}}; }

TEST(LanTable, BoundsTheTableAndEachSenderAndExpiresWhatStopsAnnouncing) {
  LanOptions options;
  options.interval = std::chrono::seconds(5);
  options.most_heard = 6;
  options.most_per_sender = 2;
  LanTable table(options);
  const auto start = Clock::now();

  // One sender with fresh keys gets its share and no more.
  EXPECT_TRUE(table.hear(id_of(1), host(1), at(1), 10, start));
  EXPECT_TRUE(table.hear(id_of(2), host(1), at(1), 10, start));
  EXPECT_FALSE(table.hear(id_of(3), host(1), at(1), 10, start));
  // Others still get in, up to the table's bound.
  for (int n = 2; n <= 5; ++n) EXPECT_TRUE(table.hear(id_of(10 + n), host(n), at(n), 10, start)) << n;
  EXPECT_EQ(table.size(), 6u);
  EXPECT_FALSE(table.hear(id_of(20), host(9), at(9), 10, start));

  // A known endpoint is refreshed even while the table is full, but not by a replay.
  EXPECT_TRUE(table.hear(id_of(12), host(2), at(7), 11, start + std::chrono::seconds(10)));
  EXPECT_FALSE(table.hear(id_of(12), host(2), at(8), 9, start + std::chrono::seconds(10)));
  EXPECT_EQ(table.find(id_of(12), start + std::chrono::seconds(10)), at(7));

  // Three intervals of silence make an entry unusable, and the sweep frees its room.
  const auto later = start + std::chrono::seconds(16);
  EXPECT_TRUE(table.find(id_of(1), later).empty());
  EXPECT_EQ(table.find(id_of(12), later), at(7));
  table.expire(later);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.hear(id_of(20), host(9), at(9), 10, later));
  EXPECT_TRUE(table.hear(id_of(3), host(1), at(1), 10, later));
}

}  // namespace
}  // namespace kavor::p2p
