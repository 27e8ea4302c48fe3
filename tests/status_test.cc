/*
 * Exercises the shared status board through its free functions: `update` runs a callback on the
 * live record, `read` returns a `Live` to inspect, and `residents` turns protocol residency
 * records into the board's list. The tests pin down that a change touches just the fields it
 * assigns, that a throwing change leaves a default record even after a later update, and that a
 * reader racing two writers gets whole records.
 */
#include "status.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kavor::status {
namespace {

TEST(StatusBoard, UpdateChangesOnlyTheFieldsItSets) {
  auto board = shared();
  update(board, [](Live& live) {
    live.connected = true;
    live.node_id = "node-1";
    live.resident = {{"aa", proto::LayerRange{0, 20}}, {"bb", std::nullopt}};
  });
  update(board, [](Live& live) { live.resident = {{"cc", std::nullopt}}; });

  Live live = read(board);
  EXPECT_TRUE(live.connected);
  EXPECT_EQ(live.node_id, "node-1");
  // Lists are replaced whole, never merged.
  EXPECT_EQ(live.resident, (std::vector<Resident>{{"cc", std::nullopt}}));
  EXPECT_EQ(live.health, "");
}

TEST(StatusBoard, AChangeThatThrowsBreaksTheBoard) {
  auto board = shared();
  update(board, [](Live& live) { live.node_id = "node-1"; });
  EXPECT_THROW(update(board,
                      [](Live& live) {
                        live.health = "half";
                        throw std::runtime_error("writer failed");
                      }),
               std::runtime_error);

  // This call does not throw, yet the read below shows neither its change nor the earlier
  // `node-1`: one failed writer voids the board for later writers too.
  update(board, [](Live& live) { live.connected = true; });
  Live live = read(board);
  EXPECT_FALSE(live.connected);
  EXPECT_FALSE(live.node_id);
  EXPECT_EQ(live.health, "");
}

TEST(StatusBoard, ReadersNeverSeeAHalfWrittenRecord) {
  auto board = shared();
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (std::uint32_t i = 0; i < 20000; ++i) {
        update(board, [&](Live& live) {
          // The three fields all derive from `i` so the reader can cross-check them: writer 1 at i
          // = 7 leaves in_flight 7, node_id "1:7" and 7 % 5 = 2 residents named "7".
          live.in_flight = i;
          live.node_id = std::to_string(w) + ":" + std::to_string(i);
          live.resident.assign(i % 5, Resident{std::to_string(i), std::nullopt});
        });
      }
    });
  }
  threads.emplace_back([&] {
    while (!done) {
      Live live = read(board);
      if (!live.node_id) continue;
      auto number = live.node_id->substr(live.node_id->find(':') + 1);
      if (number != std::to_string(live.in_flight)) ++torn;
      if (live.resident.size() != live.in_flight % 5) ++torn;
      for (const auto& r : live.resident) {
        if (r.entry_hash != number) ++torn;
      }
    }
  });
  threads[0].join();
  threads[1].join();
  // Set once both writers have joined; without it the reader's loop would not end and the last
  // join would hang.
  done = true;
  threads[2].join();
  EXPECT_EQ(torn, 0);
}

TEST(StatusBoard, ResidentsCarryEntryAndLayers) {
  std::vector<proto::Residency> residency = {{"aa", proto::LayerRange{3, 9}, 1024}, {"bb", std::nullopt, std::nullopt}};
  EXPECT_EQ(residents(residency), (std::vector<Resident>{{"aa", proto::LayerRange{3, 9}}, {"bb", std::nullopt}}));
}

}  // namespace
}  // namespace kavor::status
