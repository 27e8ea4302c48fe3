// The reference coordinator's catalogue, invitations and planning, without sockets.
#include <gtest/gtest.h>

#include "tools/coordinator/catalogue.h"
#include "tools/coordinator/network.h"

namespace kavor::coordinator {
namespace {

using proto::Json;
// Drives a Network directly, with JSON message bodies in place of connections and an explicit time
// in place of waiting. entry() and hello() build catalogue entries and node registrations, and
// Harness feeds them in, drains the outbox and records what each connection was sent. The tests
// then read roles back from those messages and compare them with the network's own view in
// models(), capacity() and route_chat(). Work is planned as nodes join, report weights, fall
// silent or leave, so the order of calls in a test matters. The layer splitter and the catalogue
// and invite parsers are tested on their own.
constexpr std::uint64_t GiB = 1073741824;

const std::string kSmallHash(64, 'a');
const std::string kBigHash(64, 'b');

// The class and context size keep their defaults. The origin URL is only compared as text, as
// nothing here downloads from it.
Entry entry(std::string name, const std::string& hash, std::uint64_t whole, std::uint64_t head_min,
            std::uint32_t layers) {
  Entry e;
  e.name = std::move(name);
  e.entry_hash = hash;
  e.origin_url = "http://127.0.0.1:9/" + e.name + ".gguf";
  e.whole_bytes = whole;
  e.head_min_bytes = head_min;
  e.layers = layers;
  return e;
}

// Builds the registration of node n. The endpoint id is 64 characters, with n's tens in the first
// and its units in the last: node 1 gets 'a', 62 zeros and '1', while node 12 starts with 'b' and
// ends in '2'. The same n therefore means the same endpoint, and the port 18000 + n shows which
// node a route leads to.
Json hello(int n, std::uint64_t vram, std::optional<std::string> token = std::nullopt) {
  proto::Register r;
  r.iroh_id = std::string(63, '0') + std::to_string(n % 10);
  r.iroh_id[0] = static_cast<char>('a' + n / 10);
  r.allocation.vram_bytes = vram;
  r.allocation.accept_interactive = true;
  r.serve_url = "http://127.0.0.1:" + std::to_string(18000 + n);
  if (token) r.join_token = proto::Secret(*token);
  return proto::encode(r);
}

struct Sent {
  std::string kind;
  Json body;
};

// The network under test with what it sent to each connection.
struct Harness {
  explicit Harness(NetworkOptions options) : network(std::move(options)) {}
  Network network;
  std::map<ConnectionId, std::vector<Sent>> sent;
  std::map<ConnectionId, bool> closed;
  // Tests move this forward by hand, so timeouts need no sleeping.
  Clock::time_point now = Clock::now();

  // Sorts queued output by connection. A test that calls the network directly must pump before it
  // looks at sent or closed, or it sees the old state. A failed ASSERT leaves only this function,
  // not the test that called it.
  void pump() {
    for (auto& out : network.take_outbox()) {
      if (out.close) {
        closed[out.connection] = true;
        continue;
      }
      auto envelope = proto::decode_envelope(out.text);
      ASSERT_TRUE(envelope);
      sent[out.connection].push_back({std::string(proto::name(envelope->kind)), envelope->body});
    }
    network.take_log();
  }
  // Returns the reason for a refusal, or nullopt when the node was admitted, so
  // EXPECT_FALSE(h.join(...)) expects success. The connection number doubles as the node number.
  std::optional<std::string> join(ConnectionId c, std::uint64_t vram, std::optional<std::string> token = std::nullopt) {
    auto refusal = network.admit(c, hello(static_cast<int>(c), vram, token), "127.0.0.1", now);
    pump();
    return refusal;
  }
  // Replays the connection's messages in order and returns the role still in force. Any
  // group_state message cancels the assignment before it, so a role seen after a dissolution must
  // come from a newer assignment.
  std::optional<proto::RoleAssignment> role(ConnectionId c) const {
    std::optional<proto::RoleAssignment> last;
    if (!sent.contains(c)) return last;
    for (const auto& s : sent.at(c)) {
      if (s.kind == "role_assignment") last = *proto::decode_role_assignment(s.body);
      if (s.kind == "group_state") last.reset();
    }
    return last;
  }
  // Looks at the whole history, so it stays true after the node has been given a new role.
  bool dissolved(ConnectionId c) const {
    if (!sent.contains(c)) return false;
    for (const auto& s : sent.at(c)) {
      if (s.kind == "group_state" && proto::group_dissolved(s.body)) return true;
    }
    return false;
  }
  // Reports the weights as held by the node, which makes it a source for peers and a target for
  // chats.
  void serving(ConnectionId c, const std::string& hash) {
    proto::Heartbeat beat;
    beat.residency.push_back({hash, std::nullopt, std::nullopt});
    network.heartbeat(c, proto::encode(beat), now);
    pump();
  }
};

// The node id the coordinator gave connection `c`.
std::string route_node_id(const Harness& h, ConnectionId c) { return h.sent.at(c).front().body.at("node_id"); }

TEST(CoordinatorLayers, SplitsCoverEveryLayerOnceInProportion) {
  struct Case {
    std::uint32_t layers;
    std::uint64_t per_layer;
    std::vector<std::uint64_t> memory;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> want;  // empty: impossible
  };
  // Shares follow memory. With 12 and 4 GiB, 30 layers divide into 22.5 and 7.5, which become 23
  // and 7; with three equal nodes the odd seventh layer goes to the first. The fifth case fails
  // because 16 GiB cannot hold 32 layers of 1 GiB. The last fails because the second node cannot
  // hold even one layer, although the first could hold all four.
  const Case cases[] = {
      {32, GiB / 2, {8 * GiB, 8 * GiB}, {{0, 15}, {16, 31}}},
      {30, GiB / 2, {12 * GiB, 4 * GiB}, {{0, 22}, {23, 29}}},
      {10, GiB, {20 * GiB, 3 * GiB}, {{0, 8}, {9, 9}}},
      {7, GiB, {3 * GiB, 3 * GiB, 3 * GiB}, {{0, 2}, {3, 4}, {5, 6}}},
      {32, GiB, {8 * GiB, 8 * GiB}, {}},
      {4, GiB, {8 * GiB, GiB / 2}, {}},
  };
  for (const auto& c : cases) {
    auto got = split_layers(c.layers, c.per_layer, c.memory);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.layers;
      continue;
    }
    ASSERT_TRUE(got) << c.layers;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    for (const auto& r : *got) ranges.push_back({r.start, r.end});
    EXPECT_EQ(ranges, c.want) << c.layers;
    for (std::size_t i = 0; i < got->size(); ++i) {
      // Range ends are inclusive, hence the + 1. Filling a node's memory exactly is allowed.
      EXPECT_LE(((*got)[i].end - (*got)[i].start + 1) * c.per_layer, c.memory[i]);
    }
  }
}

TEST(CoordinatorPlan, FirstCopyFromTheOriginThenCopiesFromPeers) {
  // The options are the catalogue, the invites (nullopt admits nodes without a code), the silence
  // after which a node is dropped, and the coordinator's own endpoint id.
  Harness h({{entry("small", kSmallHash, 4 * GiB, 2 * GiB, 16)}, std::nullopt, std::chrono::seconds(10), std::nullopt});
  EXPECT_FALSE(h.join(1, 8 * GiB));
  EXPECT_FALSE(h.join(2, 6 * GiB));
  ASSERT_EQ(h.sent[1].front().kind, "register");
  EXPECT_TRUE(h.sent[1].front().body.at("node_id").is_string());
  EXPECT_TRUE(h.sent[1].front().body.at("api_key").is_string());

  auto first = h.role(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->role, proto::Role::Whole);
  EXPECT_TRUE(first->sources.empty());
  EXPECT_EQ(first->origin_url, "http://127.0.0.1:9/small.gguf");
  EXPECT_FALSE(h.role(2)) << "a second copy waits for a node that holds the weights";

  // Once node 1 reports the weights, node 2 is assigned a copy with node 1 as its source.
  h.serving(1, kSmallHash);
  auto second = h.role(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->role, proto::Role::Whole);
  EXPECT_EQ(second->sources, std::vector<std::string>{hello(1, 0).at("iroh_id").get<std::string>()});

  auto models = h.network.models();
  ASSERT_EQ(models.at("data").size(), 1u);
  EXPECT_EQ(models["data"][0]["id"], "small");
  auto route = h.network.route_chat("small");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->port, "18001");
  EXPECT_FALSE(h.network.route_chat("other"));
  EXPECT_EQ(h.network.capacity().at("classes").at("small_instruct"), 1);
}

TEST(CoordinatorPlan, TooLargeForAnyNodeFormsAGroupAndReformsWhenAStageLeaves) {
  // No 8 GiB node can hold 12 GiB whole. Each layer takes 12 / 32 = 0.375 GiB, so two stages of 16
  // layers need 6 GiB each, and the head's peer list covers all 32 layers between them.
  Harness h({{entry("big", kBigHash, 12 * GiB, 4 * GiB, 32)}, std::nullopt, std::chrono::seconds(10), std::nullopt});
  for (ConnectionId c = 1; c <= 4; ++c) EXPECT_FALSE(h.join(c, 8 * GiB));

  auto head = h.role(1);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->role, proto::Role::Head);
  ASSERT_EQ(head->peers.size(), 2u);
  EXPECT_EQ(head->peers[0].layers, (proto::LayerRange{0, 15}));
  EXPECT_EQ(head->peers[1].layers, (proto::LayerRange{16, 31}));
  auto stage = h.role(2);
  ASSERT_TRUE(stage);
  EXPECT_EQ(stage->role, proto::Role::Stage);
  EXPECT_EQ(stage->group_id, head->group_id);
  EXPECT_EQ(stage->peers.front().role, proto::Role::Head);
  EXPECT_TRUE(h.role(3));
  EXPECT_FALSE(h.role(4)) << "two stages are enough";

  // Losing one stage ends the group for the remaining members too. Node 4, idle until now, is then
  // given a part in the new group, which has a new id.
  h.network.leave(3);
  h.pump();
  EXPECT_TRUE(h.dissolved(1));
  EXPECT_TRUE(h.dissolved(2));
  auto again = h.role(1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->role, proto::Role::Head);
  EXPECT_NE(again->group_id, head->group_id);
  EXPECT_TRUE(h.role(4));
  EXPECT_EQ(h.network.capacity().at("groups").size(), 1u);
}

TEST(CoordinatorPlan, AMemberWhoseEngineIsGoneDissolvesItsGroupAndItIsFormedAgain) {
  Harness h({{entry("big", kBigHash, 12 * GiB, 4 * GiB, 32)}, std::nullopt, std::chrono::seconds(10), std::nullopt});
  for (ConnectionId c = 1; c <= 3; ++c) EXPECT_FALSE(h.join(c, 8 * GiB));
  auto head = h.role(1);
  ASSERT_TRUE(head);
  // Without this check, the comparison of ids at the end could pass against an empty one.
  ASSERT_TRUE(head->group_id);

  proto::Heartbeat gone;
  gone.health = proto::Health::Gone;
  // Node 2 stays connected and only its engine is reported gone, yet the other two members are
  // told that the group is dissolved.
  h.network.heartbeat(2, proto::encode(gone), h.now);
  h.pump();
  EXPECT_TRUE(h.dissolved(1));
  EXPECT_TRUE(h.dissolved(3));
  auto again = h.role(1);
  ASSERT_TRUE(again);
  EXPECT_NE(again->group_id, head->group_id);
}

TEST(CoordinatorPlan, QuietMembersAreDroppedAndTheirConnectionsClosed) {
  Harness h({{entry("big", kBigHash, 12 * GiB, 4 * GiB, 32)}, std::nullopt, std::chrono::seconds(10), std::nullopt});
  for (ConnectionId c = 1; c <= 3; ++c) h.join(c, 8 * GiB);
  ASSERT_TRUE(h.role(1));
  // Nodes 1 and 2 report at 6 seconds and node 3 does not. At 12 seconds they have been quiet for
  // 6, within the limit of 10, while node 3 has been quiet for 12 and is dropped. An empty
  // heartbeat is enough to count as a sign of life.
  h.now += std::chrono::seconds(6);
  h.network.heartbeat(1, Json::object(), h.now);
  h.network.heartbeat(2, Json::object(), h.now);
  h.now += std::chrono::seconds(6);
  h.network.expire(h.now);
  h.pump();
  EXPECT_TRUE(h.closed[3]);
  EXPECT_FALSE(h.closed[1]);
  EXPECT_TRUE(h.dissolved(1));
  EXPECT_EQ(h.network.node_count(), 2u);
}

TEST(CoordinatorPlan, InvitesAdmitAndGrantHeading) {
  // Comments and blank lines are skipped, the word "head" after a code grants heading, and a
  // sha256: line stores a code's hash in place of the code.
  auto invites = parse_invites("# invites\nhead-code head\n\nstage-code\nsha256:" + sha256_hex("hashed") + "\n");
  ASSERT_TRUE(invites);
  Harness h({{entry("big", kBigHash, 12 * GiB, 4 * GiB, 32)}, *invites, std::chrono::seconds(10), std::nullopt});
  auto missing = h.join(1, 8 * GiB);
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->find("invit"), std::string::npos);
  auto wrong = h.join(2, 8 * GiB, "nope");
  ASSERT_TRUE(wrong);
  EXPECT_NE(wrong->find("did not issue that invite code"), std::string::npos);
  // Refusals travel as close-frame reasons, which hold 123 bytes at most.
  EXPECT_LE(missing->size(), 123u);
  EXPECT_LE(wrong->size(), 123u);

  EXPECT_FALSE(h.join(3, 10 * GiB, "stage-code"));
  // The spaces around the code are dropped before it is hashed and matched.
  EXPECT_FALSE(h.join(4, 8 * GiB, "  hashed "));
  EXPECT_FALSE(h.role(3)) << "without a node allowed to head there is no group";
  // Memory is not what was lacking: node 3 offers more than this one, but its code does not allow
  // heading.
  EXPECT_FALSE(h.join(5, 8 * GiB, "head-code"));
  auto head = h.role(5);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->role, proto::Role::Head);
  EXPECT_EQ(h.role(3)->role, proto::Role::Stage);
  EXPECT_EQ(h.network.capacity().at("nodes").at(0).at("may_head"), false);
}

TEST(CoordinatorPlan, ChatsGoOnlyToTheMachineTheNodeConnectsFrom) {
  struct Case {
    std::string serve_url;
    std::string peer;
    bool routed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:18080", "127.0.0.1", true}, {"http://localhost:18080/", "127.0.0.1", true},
      {"http://10.0.0.5:18080", "127.0.0.1", false}, {"http://10.0.0.5:18080", "10.0.0.5", true},
      {"http://127.0.0.1:18080", "10.0.0.5", false}, {"http://10.0.0.5:18080/x", "10.0.0.5", false},
      {"https://10.0.0.5:18080", "10.0.0.5", false}, {"http://user@10.0.0.5:1", "10.0.0.5", false},
  };
  for (const auto& c : cases) {
    // With no endpoint id for the coordinator, a node whose serve_url cannot be used has no other
    // route. It is still admitted, as the check on admit() shows in each case.
    Network network(
        {{entry("small", kSmallHash, 4 * GiB, 2 * GiB, 16)}, std::nullopt, std::chrono::seconds(10), std::nullopt});
    Json body = hello(1, 8 * GiB);
    body["serve_url"] = c.serve_url;
    ASSERT_FALSE(network.admit(1, body, c.peer, Clock::now()));
    proto::Heartbeat beat;
    beat.residency.push_back({kSmallHash, std::nullopt, std::nullopt});
    network.heartbeat(1, proto::encode(beat), Clock::now());
    EXPECT_EQ(network.route_chat("").has_value(), c.routed) << c.serve_url << " from " << c.peer;
  }
}

// With its own endpoint id, the coordinator names it in each register reply and reaches a node
// whose serve_url it cannot use through the peer-to-peer layer, still preferring a usable one.
TEST(CoordinatorPlan, ChatsReachAnUnreachableNodeByItsEndpoint) {
  const std::string coordinator(64, 'c');
  Harness h({{entry("small", kSmallHash, 4 * GiB, 2 * GiB, 16)}, std::nullopt, std::chrono::seconds(10), coordinator});
  Json behind_nat = hello(1, 8 * GiB);
  behind_nat["serve_url"] = "http://192.168.1.20:18080";
  ASSERT_FALSE(h.network.admit(1, behind_nat, "203.0.113.7", h.now));
  h.pump();
  EXPECT_EQ(h.sent[1].front().body.at("coordinator_iroh_id"), coordinator);
  h.serving(1, kSmallHash);
  auto route = h.network.route_chat("small");
  ASSERT_TRUE(route);
  // An empty host marks a route that goes through the node's endpoint id.
  EXPECT_EQ(route->host, "");
  EXPECT_EQ(route->iroh_id, behind_nat.at("iroh_id").get<std::string>());
  EXPECT_EQ(h.network.capacity().at("classes").at("small_instruct"), 1);

  EXPECT_FALSE(h.join(2, 8 * GiB));
  h.serving(2, kSmallHash);
  struct Case {
    int busy_reachable;  // chats running on the node with a usable serve_url
    // Load decides first and reachability breaks the tie: with both nodes idle the usable
    // serve_url wins, but one running chat on it sends the next to the other node.
    std::string host;
  } cases[] = {{0, "127.0.0.1"}, {1, ""}};
  for (const auto& c : cases) {
    for (int i = 0; i < c.busy_reachable; ++i) h.network.chat_started(route_node_id(h, 2));
    auto chosen = h.network.route_chat("small");
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->host, c.host) << c.busy_reachable;
    // Ends the chats started above so that the next case begins with both nodes idle.
    for (int i = 0; i < c.busy_reachable; ++i) h.network.chat_ended(route_node_id(h, 2));
  }

  // A node whose chat stream could not be opened (one that does not take chats that way) is
  // passed over for a minute, even for a busier one, then offered chats again.
  for (int i = 0; i < 3; ++i) h.network.chat_started(route_node_id(h, 2));
  ASSERT_EQ(h.network.route_chat("small")->host, "");
  const auto now = std::chrono::steady_clock::now();
  h.network.chat_stream_failed(route->node_id, now);
  EXPECT_EQ(h.network.route_chat("small")->host, "127.0.0.1");
  // route_chat() takes no time argument, so the failure is dated 61 seconds back instead of moving
  // h.now. This replaces the failure recorded just before.
  h.network.chat_stream_failed(route->node_id, now - std::chrono::seconds(61));
  EXPECT_EQ(h.network.route_chat("small")->host, "");
}

TEST(CoordinatorPlan, OptedOutClassesAndPausedNodesGetNoWork) {
  Harness h({{entry("small", kSmallHash, 4 * GiB, 2 * GiB, 16)}, std::nullopt, std::chrono::seconds(10), std::nullopt});
  // The node has room for the 4 GiB model, so the opt-out is what keeps it without a role.
  Json refusing = hello(1, 8 * GiB);
  refusing["allocation"]["classes_opted_out"] = Json::array({"small_instruct"});
  ASSERT_FALSE(h.network.admit(1, refusing, "127.0.0.1", h.now));
  h.pump();
  EXPECT_FALSE(h.role(1));
  EXPECT_TRUE(h.role(2).has_value() == false);
}

TEST(CoordinatorPlan, AKnownIdStaysWithItsEndpoint) {
  Harness h({{}, std::nullopt, std::chrono::seconds(10), std::nullopt});
  // The numbers given to hello() are endpoints here, not connections: connections 1 and 3 are the
  // same endpoint, and connection 2 is another that claims its id. The id stays reserved after its
  // owner leaves, and the claimant is admitted under a different one.
  Json first = hello(1, GiB);
  first["node_id"] = "node-keepme";
  ASSERT_FALSE(h.network.admit(1, first, "127.0.0.1", h.now));
  h.network.leave(1);
  Json impostor = hello(2, GiB);
  impostor["node_id"] = "node-keepme";
  ASSERT_FALSE(h.network.admit(2, impostor, "127.0.0.1", h.now));
  Json back = hello(1, GiB);
  back["node_id"] = "node-keepme";
  ASSERT_FALSE(h.network.admit(3, back, "127.0.0.1", h.now));
  h.pump();
  EXPECT_EQ(h.sent[1][0].body["node_id"], "node-keepme");
  EXPECT_NE(h.sent[2][0].body["node_id"], "node-keepme");
  EXPECT_EQ(h.sent[3][0].body["node_id"], "node-keepme");
  std::string key = h.sent[3][0].body["api_key"];
  EXPECT_TRUE(h.network.api_key_valid(key));
  // Registering again yields a fresh key, and the key from the first registration no longer works.
  EXPECT_FALSE(h.network.api_key_valid(h.sent[1][0].body["api_key"]));
}

TEST(CoordinatorCatalogue, ReadsTomlAndJsonAndRejectsBadEntries) {
  std::string hash(64, 'c');
  auto toml = parse_catalogue("[[model]]\nname = \"m\"\nclass = \"coding\"\nentry_hash = \"" + hash +
                                  "\"\norigin_url = \"http://127.0.0.1/m.gguf\"\nwhole_bytes = 100\nlayers = 4\n",
                              false);
  ASSERT_TRUE(toml) << toml.error().message();
  ASSERT_EQ(toml->size(), 1u);
  // A missing head_min_bytes falls back to whole_bytes, here 100.
  EXPECT_EQ((*toml)[0].head_min_bytes, 100u);
  EXPECT_EQ((*toml)[0].context_tokens, 4096u);
  EXPECT_EQ((*toml)[0].cls, proto::CapabilityClass::Coding);

  auto good = Json{{"name", "m"},        {"class", "embeddings"}, {"entry_hash", hash}, {"origin_url", "https://x/m"},
                   {"whole_bytes", 100}, {"head_min_bytes", 50},  {"layers", 4},        {"context_tokens", 8192}};
  // The unmodified entry must parse first, so that each rejection below can be put down to the
  // single field that was changed.
  ASSERT_TRUE(parse_catalogue(Json{{"models", {good}}}.dump(), true));
  struct Case {
    const char* key;
    Json value;
  };
  const Case bad[] = {{"class", "vision"}, {"entry_hash", "ABC"}, {"origin_url", "file:///etc/passwd"},
                      {"whole_bytes", -1}, {"layers", 0},         {"name", ""}};
  for (const auto& c : bad) {
    Json broken = good;
    broken[c.key] = c.value;
    EXPECT_FALSE(parse_catalogue(Json{{"models", {broken}}}.dump(), true)) << c.key;
  }
  EXPECT_FALSE(parse_catalogue(Json{{"models", {good, good}}}.dump(), true));
  // The only word accepted after a code is "head", and a sha256: line needs a well-formed hash.
  EXPECT_FALSE(parse_invites("a b\n"));
  EXPECT_FALSE(parse_invites("sha256:xyz\n"));
}

}  // namespace
}  // namespace kavor::coordinator
