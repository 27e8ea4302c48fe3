// Endpoints in network namespaces of their own, as separate processes (tests/relay_peer.cc),
// reaching each other by id alone: through a relay when no route joins them, directly when one
// does, over LAN announcements with no relay at all, across a relay restart, and from homes
// behind NAT routers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>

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

  // The public network: namespace R with the relay at 198.51.100.1 on a bridge. Home N (1 for A,
  // 2 for B) is a router on that bridge at 198.51.100.1N that masquerades its private network
  // 10.78.N.0/24 as `nat_*` says, with its peer at 10.78.N.2 behind it. Nothing routes to a
  // private network from outside.
  void home_topology(Lab::Nat nat_a, Lab::Nat nat_b) {
    routers_.clear();
    r_ = lab_->add_namespace("r");
    lab_->bridge(r_, "wan");
    lab_->ip(r_, {"addr", "add", "198.51.100.1/24", "dev", "wan"});
    a_ = home(1, nat_a);
    b_ = home(2, nat_b);
  }

  // Home `n` of `home_topology`; returns its peer's namespace.
  std::string home(int n, Lab::Nat nat) {
    const auto i = std::to_string(n);
    const auto router = lab_->add_namespace("home" + i);
    routers_.push_back(router);
    const auto peer = lab_->add_namespace("peer" + i);
    lab_->link(router, "wan0", public_address(n) + "/24", r_, "home" + i, "");
    lab_->attach(r_, "home" + i, "wan");
    lab_->link(peer, "eth0", "10.78." + i + ".2/24", router, "lan0", "10.78." + i + ".1/24");
    lab_->ip(peer, {"route", "add", "default", "via", "10.78." + i + ".1"});
    lab_->masquerade(router, "wan0", nat);
    return peer;
  }

  static std::string public_address(int home) { return "198.51.100.1" + std::to_string(home); }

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

  // Both peers logged their connection with `path`: A (seed 1) dialled B (seed 2).
  static void expect_logged_path(RunningProcess& a, RunningProcess& b, const std::string& path) {
    const auto a_id = id_of(a), b_id = id_of(b);
    EXPECT_TRUE(a.wait_for_output("p2p: connected to " + b_id.substr(0, 10) + " via " + path + " (kavor/test/0)", 5s))
        << a.out();
    EXPECT_TRUE(b.wait_for_output("p2p: accepted " + a_id.substr(0, 10) + " via " + path + " (kavor/test/0)", 5s))
        << b.out();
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
  std::vector<std::string> routers_;  // home N's is routers_[N - 1]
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
    auto a = peer(
        a_, {"--seed", "1", "--relay", "ws://10.77.1.1:3340/relay", "--dial", b_id, "--mib", "64", "--pings", "50"});
    EXPECT_EQ(line(*a, "round 1 ", 90s), std::string("round 1 via ") + c.path + " sha256 ok") << a->out();
    EXPECT_NE(b->out().find(std::string(" via ") + c.path), std::string::npos) << b->out();
    expect_logged_path(*a, *b, c.path);
    const auto pings = line(*a, "pings ", 30s);
    EXPECT_EQ(pings.rfind(std::string("pings 50 via ") + c.path + " median ", 0), 0u) << pings;
    std::printf("[          ] %s\n", pings.c_str());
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

// The tests of `home_topology`, which need routers that masquerade.
class Homes : public Isolated {
 protected:
  void SetUp() override {
    if (auto why = Lab::nat_unavailable()) GTEST_SKIP() << "skipping the NAT tests: " << *why;
  }
};

sockaddr_in v4(const std::string& address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

// What the public side sees of one private UDP socket sending to three public ports: the kind of
// NAT the later tests rely on.
TEST_F(Homes, RoutersMapFlowsAsTheirKindSays) {
  for (const auto nat : {Lab::Nat::endpoint_independent, Lab::Nat::symmetric}) {
    const bool symmetric = nat == Lab::Nat::symmetric;
    SCOPED_TRACE(symmetric ? "symmetric" : "endpoint-independent");
    lab_ = std::make_unique<Lab>();
    home_topology(nat, nat);
    constexpr std::uint16_t kPrivatePort = 40000;
    auto from = lab_->socket_in(a_, SOCK_DGRAM);
    const auto here = v4("10.78.1.2", kPrivatePort);
    ASSERT_EQ(::bind(from.get(), reinterpret_cast<const sockaddr*>(&here), sizeof here), 0) << std::strerror(errno);
    std::set<std::uint16_t> ports_seen;
    for (std::uint16_t port : {5001, 5002, 5003}) {
      auto to = lab_->socket_in(r_, SOCK_DGRAM);
      const auto there = v4("198.51.100.1", port);
      ASSERT_EQ(::bind(to.get(), reinterpret_cast<const sockaddr*>(&there), sizeof there), 0) << std::strerror(errno);
      timeval limit{5, 0};
      ::setsockopt(to.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ASSERT_EQ(::sendto(from.get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&there), sizeof there), 1);
      sockaddr_in seen{};
      socklen_t seen_len = sizeof seen;
      char byte;
      ASSERT_EQ(::recvfrom(to.get(), &byte, 1, 0, reinterpret_cast<sockaddr*>(&seen), &seen_len), 1)
          << "nothing reached port " << port << ": " << std::strerror(errno);
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &seen.sin_addr, text, sizeof text);
      EXPECT_EQ(std::string(text), public_address(1)) << "the public side sees only the router";
      ports_seen.insert(ntohs(seen.sin_port));
    }
    if (symmetric) {
      EXPECT_EQ(ports_seen.size(), 3u) << "each destination gets a port of its own";
    } else {
      EXPECT_EQ(ports_seen, std::set<std::uint16_t>{kPrivatePort}) << "every destination sees the private port";
    }
  }
}

// A UDP socket in each home sends to the other's public address (the router's, with the socket's
// own port) every 50 ms, as hole punching does: routers that keep ports let the second round
// through; with one symmetric router nothing ever arrives. Unasked-for packets get nowhere either.
TEST_F(Homes, SendingToEachOtherOpensAPathOnlyWhenBothRoutersKeepPorts) {
  struct Case {
    const char* name;
    Lab::Nat b;
    bool opens;
  } cases[] = {{"both endpoint-independent", Lab::Nat::endpoint_independent, true},
               {"one symmetric", Lab::Nat::symmetric, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lab_ = std::make_unique<Lab>();
    home_topology(Lab::Nat::endpoint_independent, c.b);
    struct Side {
      UniqueFd socket;
      sockaddr_in peer_public;
      std::string heard;  // "address:port" of the first datagram that arrived
    } sides[] = {{lab_->socket_in(a_, SOCK_DGRAM | SOCK_NONBLOCK), v4(public_address(2), 42000), {}},
                 {lab_->socket_in(b_, SOCK_DGRAM | SOCK_NONBLOCK), v4(public_address(1), 41000), {}}};
    const auto a_here = v4("10.78.1.2", 41000), b_here = v4("10.78.2.2", 42000);
    ASSERT_EQ(::bind(sides[0].socket.get(), reinterpret_cast<const sockaddr*>(&a_here), sizeof a_here), 0);
    ASSERT_EQ(::bind(sides[1].socket.get(), reinterpret_cast<const sockaddr*>(&b_here), sizeof b_here), 0);

    // From the public network, nothing reaches a home that did not ask.
    auto outsider = lab_->socket_in(r_, SOCK_DGRAM);
    ASSERT_EQ(::sendto(outsider.get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&sides[1].peer_public),
                       sizeof sides[1].peer_public),
              1);

    for (int round = 0; round < 20 && (sides[0].heard.empty() || sides[1].heard.empty()); ++round) {
      for (auto& side : sides) {
        ::sendto(side.socket.get(), "punch", 5, 0, reinterpret_cast<const sockaddr*>(&side.peer_public),
                 sizeof side.peer_public);
      }
      std::this_thread::sleep_for(50ms);  // the pace of the rounds, not a wait for an outcome
      for (auto& side : sides) {
        char buf[16];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        while (::recvfrom(side.socket.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len) > 0) {
          if (!side.heard.empty()) continue;
          char text[INET_ADDRSTRLEN];
          ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
          side.heard = std::string(text) + ":" + std::to_string(ntohs(from.sin_port));
        }
      }
    }
    if (c.opens) {
      EXPECT_EQ(sides[0].heard, public_address(2) + ":42000");
      EXPECT_EQ(sides[1].heard, public_address(1) + ":41000") << "and not the outsider";
    } else {
      EXPECT_EQ(sides[0].heard, "");
      EXPECT_EQ(sides[1].heard, "");
    }
  }
}

// Two homes behind NAT reach each other by id alone: the connection starts on the relay in the
// public network and, where both routers keep ports, moves to a direct path opened by sending to
// each other, with a transfer started before the move arriving whole (its digest computed on both
// sides) and nearly all of it sent direct. Where the direct path is cut mid-transfer the connection
// returns to the relay and the transfer still completes; behind a symmetric router it stays on the
// relay.
TEST_F(Homes, PeersBehindNatStartOnTheRelayAndGoDirectWhereTheRoutersAllow) {
  struct Case {
    const char* name;
    Lab::Nat a, b;
    int mib;
    bool cut;          // drop home 1's forwarded UDP once the path is direct
    const char* path;  // where the transfer ends
  } cases[] = {
      {"both endpoint-independent", Lab::Nat::endpoint_independent, Lab::Nat::endpoint_independent, 256, false,
       "direct"},
      {"one symmetric", Lab::Nat::endpoint_independent, Lab::Nat::symmetric, 64, false, "relay"},
      {"direct path cut", Lab::Nat::endpoint_independent, Lab::Nat::endpoint_independent, 256, true, "relay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lab_ = std::make_unique<Lab>();
    home_topology(c.a, c.b);
    auto relay = start_relay();
    auto b = peer(b_, {"--seed", "2", "--relay", "ws://198.51.100.1:3340/relay", "--serve"});
    const auto b_id = id_of(*b);
    ASSERT_EQ(b_id.size(), 64u) << b->out() << b->err();
    ASSERT_TRUE(b->wait_for_output("relay: connected to", 10s)) << b->out();
    auto a = peer(a_, {"--seed", "1", "--relay", "ws://198.51.100.1:3340/relay", "--dial", b_id, "--mib",
                       std::to_string(c.mib), "--pings", "50"});
    expect_logged_path(*a, *b, "relay");
    const bool direct = std::string(c.path) == "direct" || c.cut;
    const auto switched = line(*a, "p2p: path to " + b_id.substr(0, 10) + ": direct after ", direct ? 10s : 3s);
    EXPECT_EQ(switched.rfind("p2p: path to", 0) == 0, direct) << switched;
    std::string fell_back;
    if (c.cut) {
      const auto cut_at = std::chrono::steady_clock::now();
      lab_->nft(routers_[0],
                "add table ip cut; add chain ip cut f { type filter hook forward priority -10; }; "
                "add rule ip cut f meta l4proto udp drop");
      const auto back = line(*a, "p2p: path to " + b_id.substr(0, 10) + ": back on the relay", 10s);
      EXPECT_EQ(back.rfind("p2p: path to", 0), 0u) << back;
      const auto took = std::chrono::steady_clock::now() - cut_at;
      fell_back = "; back on the relay within " +
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                  " ms of the cut";
    }
    EXPECT_EQ(line(*a, "round 1 ", 120s), std::string("round 1 via ") + c.path + " sha256 ok") << a->out();
    const auto sent = line(*a, "sent ", 5s);
    const auto received = line(*b, "received ", 5s);
    const auto bytes = std::to_string(static_cast<std::uint64_t>(c.mib) << 20) + " bytes sha256 ";
    ASSERT_EQ(sent.rfind("sent " + bytes, 0), 0u) << sent;
    const auto digest = sent.substr(("sent " + bytes).size(), 64);
    // The path it names is the one its stream was accepted on, which may already be direct.
    EXPECT_EQ(received.rfind("received " + bytes + digest + " via ", 0), 0u) << received;
    std::uint64_t sent_direct = 0, sent_relayed = 0;
    const auto counted = line(*a, "bytes direct ", 5s);
    ASSERT_EQ(std::sscanf(counted.c_str(), "bytes direct %lu relayed %lu", &sent_direct, &sent_relayed), 2) << counted;
    const double share = static_cast<double>(sent_direct) / static_cast<double>(sent_direct + sent_relayed);
    if (std::string(c.path) == "direct") {
      EXPECT_GE(share, 0.95) << counted;
    }
    if (!direct) {
      EXPECT_LT(share, 0.01) << counted;  // the handshakes tried direct first
    }
    const auto pings = line(*a, "pings ", 30s);
    EXPECT_EQ(pings.rfind(std::string("pings 50 via ") + c.path + " median ", 0), 0u) << pings;
    std::printf("[          ] %s: %s%s; %s; %.1f%% of bytes direct; %s\n", c.name,
                direct ? switched.c_str() : "stayed on the relay", fell_back.c_str(), sent.c_str(), 100 * share,
                pings.c_str());
    relay.reset();
    a.reset();
    b.reset();
  }
}

}  // namespace
}  // namespace kavor::testing
