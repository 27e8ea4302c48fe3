#include "proto/messages.h"

#include <gtest/gtest.h>

namespace kavor::proto {
namespace {

TEST(Proto, HeartbeatWithoutLoadingHasExactLoad) {
  Heartbeat beat;
  beat.health = Health::Healthy;
  beat.load.in_flight = 0;
  beat.load.queue_depth = 0;
  EXPECT_EQ(envelope(Kind::Heartbeat, encode(beat)),
            R"({"v":"v0","kind":"heartbeat","body":{"health":"healthy","load":{"in_flight":0,"queue_depth":0},"node_id":"","residency":[],"round_trips":[]}})");
}

}  // namespace
}  // namespace kavor::proto
