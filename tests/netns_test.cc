// Endpoints in network namespaces of their own, as separate processes (tests/relay_peer.cc),
// reaching each other by id alone: through a relay when no route joins them, directly when one
// does, over LAN announcements with no relay at all, and across a relay restart.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/netns.h"
#include "support/process.h"

namespace kavor::testing {
namespace {

using namespace std::chrono_literals;

std::string built(const std::string& name) { return std::string(KAVOR_BINARY_DIR) + "/" + name; }

class Isolated : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Lab::unavailable()) GTEST_SKIP() << "skipping the namespace tests: " << *why;
  }

  // Relay namespace R with its own link to A (10.77.1.0/24) and to B (10.77.2.0/24) and no
  // forwarding between them; `linked` adds a direct A-B link (10.77.3.0/24).
  void relay_topology(bool linked) {
    r_ = lab_->add_namespace("r");
    a_ = lab_->add_namespace("a");
    b_ = lab_->add_namespace("b");
    lab_->link(a_, "up0", "10.77.1.2/24", r_, "a0", "10.77.1.1/24");
    lab_->link(b_, "up0", "10.77.2.2/24", r_, "b0", "10.77.2.1/24");
    if (linked) lab_->link(a_, "side0", "10.77.3.1/24", b_, "side0", "10.77.3.2/24");
  }

  std::unique_ptr<RunningProcess> start_relay() {
    auto relay = std::make_unique<RunningProcess>(Lab::in(r_, {built("kavor-relay"), "--listen", "0.0.0.0:3340"}));
    EXPECT_TRUE(relay->wait_for_output("relay listening", 10s)) << relay->err();
    return relay;
  }

  std::unique_ptr<RunningProcess> peer(const std::string& ns, std::vector<std::string> args) {
    args.insert(args.begin(), built("relay_peer"));
    return std::make_unique<RunningProcess>(Lab::in(ns, std::move(args)));
  }

  // The endpoint id a peer printed.
  static std::string id_of(RunningProcess& p) {
    auto at = p.wait_for_output("id ", 10s);
    if (!at) return {};
    return p.out().substr(*at, 64);
  }

  // The line that starts with `prefix`, once it is complete.
  static std::string line(RunningProcess& p, const std::string& prefix, std::chrono::milliseconds limit) {
    auto at = p.wait_for_output(prefix, limit);
    if (!at || !p.wait_for_output("\n", 5s, *at)) return "(no \"" + prefix + "\" line)\n" + p.out() + p.err();
    const auto out = p.out();
    const auto start = *at - prefix.size();
    return out.substr(start, out.find('\n', start) - start);
  }

  std::unique_ptr<Lab> lab_ = std::make_unique<Lab>();
  std::string r_, a_, b_;
};

TEST_F(Isolated, ConnectByIdAloneThroughTheRelayOrDirectly) {
  struct Case {
    bool linked;
    const char* path;
  } cases[] = {{false, "relay"}, {true, "direct"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    lab_ = std::make_unique<Lab>();
    relay_topology(c.linked);
    auto relay = start_relay();
    auto b = peer(b_, {"--seed", "2", "--relay", "ws://10.77.2.1:3340/relay", "--serve"});
    const auto b_id = id_of(*b);
    ASSERT_EQ(b_id.size(), 64u) << b->out() << b->err();
    ASSERT_TRUE(b->wait_for_output("relay: connected to", 10s)) << b->out();
    auto a = peer(a_, {"--seed", "1", "--relay", "ws://10.77.1.1:3340/relay", "--dial", b_id, "--mib", "64"});
    EXPECT_EQ(line(*a, "round 1 ", 90s), std::string("round 1 via ") + c.path + " sha256 ok") << a->out();
    EXPECT_NE(b->out().find(std::string(" via ") + c.path), std::string::npos) << b->out();
    relay.reset();
    a.reset();
    b.reset();
  }
}

TEST_F(Isolated, NeighboursOnOneBridgeFindEachOtherWithNoRelay) {
  const auto lan = lab_->add_namespace("lan");
  a_ = lab_->add_namespace("a");
  b_ = lab_->add_namespace("b");
  lab_->bridge(lan, "br0");
  lab_->link(a_, "eth0", "10.77.4.2/24", lan, "a0", "");
  lab_->link(b_, "eth0", "10.77.4.3/24", lan, "b0", "");
  lab_->attach(lan, "a0", "br0");
  lab_->attach(lan, "b0", "br0");
  auto b = peer(b_, {"--seed", "2", "--lan-ms", "200", "--serve"});
  const auto b_id = id_of(*b);
  ASSERT_EQ(b_id.size(), 64u) << b->err();
  auto a = peer(a_, {"--seed", "1", "--lan-ms", "200", "--dial", b_id, "--mib", "1"});
  EXPECT_EQ(line(*a, "round 1 ", 30s), "round 1 via direct sha256 ok") << a->out() << a->err();
  EXPECT_NE(a->out().find("uses no relay"), std::string::npos) << a->out();
}

TEST_F(Isolated, EndpointsReturnToARestartedRelayAndDirectConnectionsLiveOn) {
  relay_topology(true);
  auto relay = start_relay();
  auto b = peer(b_, {"--seed", "2", "--relay", "ws://10.77.2.1:3340/relay", "--reconnect-ms", "200", "--serve"});
  const auto b_id = id_of(*b);
  ASSERT_EQ(b_id.size(), 64u) << b->err();
  ASSERT_TRUE(b->wait_for_output("relay: connected to", 10s)) << b->out();
  auto a = peer(a_, {"--seed", "1", "--relay", "ws://10.77.1.1:3340/relay", "--reconnect-ms", "200", "--dial", b_id,
                     "--mib", "1"});
  ASSERT_EQ(line(*a, "round 1 ", 30s), "round 1 via direct sha256 ok") << a->out();

  relay.reset();
  EXPECT_TRUE(a->wait_for_output("relay: lost ws://10.77.1.1:3340/relay", 10s)) << a->out();
  EXPECT_TRUE(b->wait_for_output("relay: lost ws://10.77.2.1:3340/relay", 10s)) << b->out();
  a->signal(SIGUSR1);
  EXPECT_EQ(line(*a, "round 2 ", 10s), "round 2 via direct sha256 ok") << a->out();

  relay = start_relay();
  EXPECT_TRUE(a->wait_for_output("relay: back on ws://10.77.1.1:3340/relay", 10s)) << a->out();
  EXPECT_TRUE(b->wait_for_output("relay: back on ws://10.77.2.1:3340/relay", 10s)) << b->out();
  a->signal(SIGUSR1);
  EXPECT_EQ(line(*a, "round 3 ", 10s), "round 3 via direct sha256 ok") << a->out();
}

}  // namespace
}  // namespace kavor::testing
