/*
 * Decides which node serves which model and where each chat goes. It does no network I/O: events
 * such as admit, heartbeat, leave and expire change the tables of nodes and groups, then plan
 * hands out work, and the resulting messages and log lines collect in queues until take_outbox and
 * take_log empty them. Chat routing and the JSON reports read the same tables. No method takes a
 * lock, so calls must not overlap. Pointers and references to nodes must not be used after drop,
 * which erases the node.
 */
#include "tools/coordinator/network.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "hex.h"

namespace kavor::coordinator {
namespace {

using proto::Json;

// Gives two digits per byte. Node ids and API keys come from here, so the process ends rather than
// go on without random bytes.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();
  return lower_hex(raw);
}

bool is_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The comparison takes the same time wherever the digests differ, so timing does not reveal how
// much of one matched.
bool equal_digest(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string utc_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string gib(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1073741824.0);
  return text;
}

double one_decimal(double value) { return std::round(value * 10) / 10; }

bool loopback(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "[::1]" || host == "localhost" || host.starts_with("127.");
}

// host and port of an "http://host:port[/]" address; anything fancier is not forwarded to.
std::optional<std::pair<std::string, std::string>> http_host_port(const std::string& url) {
  if (!url.starts_with("http://")) return std::nullopt;
  std::string rest = url.substr(7);
  if (rest.ends_with("/")) rest.pop_back();
  if (rest.find_first_of("/?#@") != std::string::npos) return std::nullopt;
  std::string host, port;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    if (rest.size() > close + 1) {
      if (rest[close + 1] != ':') return std::nullopt;
      port = rest.substr(close + 2);
    }
  } else {
    auto colon = rest.rfind(':');
    // Without a colon the position is npos, and substr then takes the whole rest as the host.
    host = rest.substr(0, colon);
    if (colon != std::string::npos) port = rest.substr(colon + 1);
  }
  if (port.empty()) port = "80";
  // Five digits at most keeps stoi from overflowing; values up to 99999 still reach the range
  // check below.
  if (host.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return std::nullopt;
  int number = std::stoi(port);
  if (number < 1 || number > 65535) return std::nullopt;
  return std::pair{host, port};
}

}  // namespace

// Shares layers out in proportion to memory, each stage getting at least one and no more than it
// can hold. Ten layers of size 1 over memory 8 and 4 give 6 and 3 after rounding down; the one
// left over goes to the first stage, so the ranges are 0-6 and 7-9.
std::optional<std::vector<proto::LayerRange>> split_layers(std::uint32_t layers, std::uint64_t per_layer_bytes,
                                                           const std::vector<std::uint64_t>& memory) {
  if (memory.empty() || layers == 0 || per_layer_bytes == 0) return std::nullopt;
  std::vector<std::uint64_t> cap, share(memory.size(), 0);
  std::uint64_t total_cap = 0, total_memory = 0;
  for (auto m : memory) {
    // Capped at the layer count, since no stage can be given more than that.
    cap.push_back(std::min<std::uint64_t>(m / per_layer_bytes, layers));
    total_cap += cap.back();
    total_memory += m;
  }
  // Enough total room lets the filling loop below end, and a cap of at least one keeps the clamp's
  // bounds in order.
  if (total_cap < layers || std::find(cap.begin(), cap.end(), 0) != cap.end()) return std::nullopt;
  std::uint64_t given = 0;
  for (std::size_t i = 0; i < memory.size(); ++i) {
    std::uint64_t proportional =
        static_cast<std::uint64_t>(static_cast<long double>(layers) * static_cast<long double>(memory[i]) /
                                   static_cast<long double>(total_memory));
    share[i] = std::clamp<std::uint64_t>(proportional, 1, cap[i]);
    given += share[i];
  }
  // Rounding leaves a few layers over (or, with the floor of one, a few short): settle them on
  // the stages with room, largest first, so the total is exact.
  for (std::size_t i = 0; given < layers; i = (i + 1) % memory.size()) {
    if (share[i] < cap[i]) ++share[i], ++given;
  }
  // Trimming walks from the back, so the last stages give up layers first. The start value is no
  // valid index and is only stepped over. With 3 layers of size 1 and memory 100, 1 and 1, the
  // shares 2, 1, 1 become 1, 1, 1.
  for (std::size_t i = memory.size(); given > layers; i = (i == 0 ? memory.size() : i) - 1) {
    if (i < memory.size() && share[i] > 1) --share[i], --given;
  }
  std::vector<proto::LayerRange> ranges;
  std::uint32_t next = 0;
  for (auto s : share) {
    // Both ends are inclusive: a share of 7 starting at 0 is the range 0-6.
    ranges.push_back({next, static_cast<std::uint32_t>(next + s - 1)});
    next += static_cast<std::uint32_t>(s);
  }
  return ranges;
}

Network::Network(NetworkOptions options) : options_(std::move(options)) {}

void Network::log(std::string line) { log_.push_back(std::move(line)); }

// Swapping in an empty list means each message is handed over once.
std::vector<Outgoing> Network::take_outbox() { return std::exchange(outbox_, {}); }
std::vector<std::string> Network::take_log() { return std::exchange(log_, {}); }

void Network::send(const Node& node, proto::Kind kind, const Json& body) {
  outbox_.push_back({node.connection, proto::envelope(kind, body), false, {}});
}

Network::Node* Network::by_connection(ConnectionId connection) {
  for (auto& [id, node] : nodes_) {
    if (node.connection == connection) return &node;
  }
  return nullptr;
}

const Entry* Network::entry_by_hash(const std::string& hash) const {
  for (const auto& e : options_.catalogue) {
    if (e.entry_hash == hash) return &e;
  }
  return nullptr;
}

// Returns the reason for a refusal, or nothing once the node is admitted. Refusals come before any
// change to the tables, so a refused caller does not disturb a node already connected under the
// same iroh_id.
std::optional<std::string> Network::admit(ConnectionId connection, const Json& body, const std::string& peer_address,
                                          Clock::time_point now) {
  auto hello = proto::decode<proto::Register>(body);
  if (!hello) return "the register message could not be read: " + hello.error().message();
  if (!is_hex(hello->iroh_id, 64)) return "the register message needs an iroh_id of 64 lower-case hexadecimal digits";

  bool may_head = true;
  if (options_.invites) {
    if (!hello->join_token || hello->join_token->empty())
      return "this network admits invited nodes only: add your invite code on the node's page and start it again";
    // Only digests are compared, as the invite list holds no clear tokens.
    std::string digest = sha256_hex(hello->join_token->expose());
    auto invite = std::find_if(options_.invites->begin(), options_.invites->end(),
                               [&](const Invite& i) { return equal_digest(i.token_sha256, digest); });
    if (invite == options_.invites->end())
      return "this network did not issue that invite code; ask its operator for a current one";
    may_head = invite->may_head;
  }

  // The same machine dialling again before its old connection was noticed gone replaces it.
  for (auto& [id, node] : nodes_) {
    if (node.iroh_id == hello->iroh_id) {
      // Queued before the drop, which erases the node along with its connection id.
      outbox_.push_back({node.connection, {}, true, "replaced by a newer connection from the same node"});
      drop(node, "reconnected");
      // The drop has erased the element the loop stands on, so the loop must not go on. One match
      // is enough, as this step keeps each iroh_id to a single node.
      break;
    }
  }

  // A node keeps the id it was given only while it presents the same endpoint id; a claimed id
  // that is unknown here (the coordinator restarted) is taken over when nobody holds it.
  std::string node_id;
  // The drop above has already freed the id of a reconnecting node, so it can claim the same one
  // again here.
  if (hello->node_id && hello->node_id->starts_with("node-") && hello->node_id->size() <= 64 &&
      !nodes_.contains(*hello->node_id)) {
    auto known = known_ids_.find(*hello->node_id);
    if (known == known_ids_.end() || known->second == hello->iroh_id) node_id = *hello->node_id;
  }
  // An accepted claim passes this test unchanged; otherwise ids are drawn until one is free. Ids
  // of departed nodes stay reserved in known_ids_ for the iroh_id they were given to.
  while (node_id.empty() || nodes_.contains(node_id) ||
         (known_ids_.contains(node_id) && known_ids_[node_id] != hello->iroh_id)) {
    node_id = "node-" + random_hex(4);
  }
  known_ids_[node_id] = hello->iroh_id;

  std::string api_key = random_hex(24);
  Node node;
  node.connection = connection;
  node.node_id = node_id;
  node.iroh_id = hello->iroh_id;
  node.peer_address = peer_address;
  // The key itself goes out once in the reply; only its digest is kept.
  node.api_key_sha256 = sha256_hex(api_key);
  node.may_head = may_head;
  node.admitted_order = ++admissions_;
  node.last_seen = now;
  node.hello = std::move(*hello);
  // The token has done its work, so it is not kept with the node.
  node.hello.join_token.reset();
  auto& stored = nodes_[node_id] = std::move(node);

  log("admitted " + node_id + " from " + peer_address + " offering " + gib(stored.hello.allocation.vram_bytes) +
      (stored.may_head ? "" : ", stage or whole only"));
  Json reply{{"node_id", node_id}, {"api_key", api_key}};
  if (options_.coordinator_iroh_id) {
    // Noted before the log line further down, which words its message by this flag.
    reply["coordinator_iroh_id"] = *options_.coordinator_iroh_id;
    stored.told_coordinator = true;
  }
  // Must be queued before plan runs, so that the node learns its id ahead of any assignment.
  send(stored, proto::Kind::Register, reply);
  if (!chat_host(stored) && stored.hello.serve_url)
    log(node_id + ": its serve_url " + *stored.hello.serve_url +
        " is not an http address on the machine it connects from, so " +
        (stored.told_coordinator ? "chats go to it through the peer-to-peer layer" : "no chat is forwarded to it"));
  plan();
  return std::nullopt;
}

void Network::heartbeat(ConnectionId connection, const Json& body, Clock::time_point now) {
  Node* node = by_connection(connection);
  if (!node) return;
  // Set before decoding: even an unreadable heartbeat shows that the node is alive.
  node->last_seen = now;
  auto beat = proto::decode<proto::Heartbeat>(body);
  if (!beat) return;
  std::size_t held_before = node->holds.size();
  node->health = beat->health;
  node->residency = beat->residency;
  // A member whose engine is gone leaves its group broken: dissolve it and plan again.
  if (node->health == proto::Health::Gone && node->assignment && node->assignment->group_id) {
    dissolve(*node->assignment->group_id, node->node_id + " reports its engine gone");
    plan();
    return;
  }
  // Only a complete copy counts as held, as it can feed other nodes. Stages hold just their
  // layers, and a residency that names a layer range is partial.
  if (node->assignment && node->assignment->role != proto::Role::Stage) {
    for (const auto& r : node->residency) {
      if (r.entry_hash == node->assignment->entry_hash && !r.layers) node->holds.insert(r.entry_hash);
    }
  }
  // The set can grow only in the branch above, which needs an assignment, so reading the
  // assignment here is sound. A new holder may let idle nodes fetch the model, hence the new plan.
  if (node->holds.size() != held_before) {
    const Entry* entry = entry_by_hash(node->assignment->entry_hash);
    log(node->node_id + " is serving " + (entry ? entry->name : node->assignment->entry_hash));
    plan();
  }
}

void Network::leave(ConnectionId connection) {
  // A connection that admit has already replaced finds no node here, so its late close leaves the
  // newer one alone.
  if (Node* node = by_connection(connection)) {
    drop(*node, "left");
    plan();
  }
}

void Network::expire(Clock::time_point now) {
  // Ids are gathered first because drop erases from the map being walked. Planning waits until
  // every quiet node is gone, so none of them is given work.
  std::vector<std::string> quiet;
  for (auto& [id, node] : nodes_) {
    if (now - node.last_seen > options_.quiet_limit) quiet.push_back(id);
  }
  for (const auto& id : quiet) {
    Node& node = nodes_.at(id);
    outbox_.push_back({node.connection, {}, true, ""});
    drop(node, "went quiet");
  }
  if (!quiet.empty()) plan();
}

void Network::drop(Node& node, const std::string& why) {
  // The id and group are copied out because the erase below destroys the node they belong to.
  std::string id = node.node_id;
  std::optional<std::string> group = node.assignment ? node.assignment->group_id : std::nullopt;
  log(id + " " + why);
  nodes_.erase(id);
  // Runs after the erase, so the dissolve notice skips this node. Planning is left to the caller.
  if (group) dissolve(*group, id + " " + why);
}

// Losing one member ends the whole group: the remaining ones lose their assignment and become
// available to the next plan. An unknown group id is ignored.
void Network::dissolve(const std::string& group_id, const std::string& why) {
  auto it = groups_.find(group_id);
  if (it == groups_.end()) return;
  Group group = std::move(it->second);
  groups_.erase(it);
  log("group " + group_id + " dissolved: " + why);
  std::vector<std::string> members = group.stages;
  members.insert(members.begin(), group.head);
  // Built before the loop, since group_id may refer to the string inside a member's own
  // assignment, which the reset destroys.
  Json body{{"group_id", group_id}, {"dissolved_at", utc_now()}, {"reason", why}};
  for (const auto& id : members) {
    auto node = nodes_.find(id);
    if (node == nodes_.end()) continue;
    // What the node holds is left alone, so it can still be named as a source for further copies.
    node->second.assignment.reset();
    send(node->second, proto::Kind::GroupState, body);
  }
}

// A draining node keeps the assignment it has but is given no new one.
bool Network::free(const Node& node) const { return !node.assignment && node.health != proto::Health::Draining; }

bool Network::may_serve(const Node& node, const Entry& entry) const {
  const auto& out = node.hello.allocation.classes_opted_out;
  return std::find(out.begin(), out.end(), entry.cls) == out.end();
}

// Counts working copies: a whole node is one, and a group is one through its head. One whole node
// plus a head with two stages makes 2.
std::size_t Network::units(const Entry& entry) const {
  std::size_t count = 0;
  for (const auto& [id, node] : nodes_) {
    if (node.assignment && node.assignment->entry_hash == entry.entry_hash &&
        node.assignment->role != proto::Role::Stage)
      ++count;
  }
  return count;
}

// Returns iroh_ids, which go out as download sources. An empty result means that no other node has
// a full copy and the weights must come from the origin.
std::vector<std::string> Network::holders(const Entry& entry, const std::string& except) const {
  std::vector<std::string> ids;
  for (const auto& [id, node] : nodes_) {
    if (id != except && node.holds.contains(entry.entry_hash)) ids.push_back(node.iroh_id);
  }
  return ids;
}

void Network::assign(Node& node, proto::RoleAssignment assignment) {
  std::string layers = assignment.layers ? " layers " + std::to_string(assignment.layers->start) + "-" +
                                               std::to_string(assignment.layers->end)
                                         : "";
  const Entry* entry = entry_by_hash(assignment.entry_hash);
  log("assigned " + node.node_id + " " + std::string(proto::name(assignment.role)) + " of " +
      (entry ? entry->name : assignment.entry_hash) + layers +
      (assignment.group_id ? " in " + *assignment.group_id : "") +
      (assignment.role == proto::Role::Stage ? ""
       : assignment.sources.empty()          ? " (from the origin)"
                                             : " (from " + std::to_string(assignment.sources.size()) + " peer(s))"));
  send(node, proto::Kind::RoleAssignment, proto::encode(assignment));
  // Moved last, as the log line and the message above still read it. From here on free and units
  // see the node as taken.
  node.assignment = std::move(assignment);
}

// Tries to serve one model with a head and several stages, and returns false with nothing changed
// when the free nodes do not suffice. No message is queued until a head and a full layer split
// have been found.
bool Network::form_group(const Entry& entry) {
  // Rounded up, so that a stage's capacity is not overstated: 10 bytes over 4 layers count as 3
  // per layer.
  std::uint64_t per_layer = (entry.whole_bytes + entry.layers - 1) / entry.layers;
  std::vector<Node*> pool;
  for (auto& [id, node] : nodes_) {
    if (free(node) && may_serve(node, entry)) pool.push_back(&node);
  }
  // Large nodes first keeps the number of stages low; admission order settles ties, so the outcome
  // does not depend on map order.
  auto larger_first = [](const Node* a, const Node* b) {
    if (a->hello.allocation.vram_bytes != b->hello.allocation.vram_bytes)
      return a->hello.allocation.vram_bytes > b->hello.allocation.vram_bytes;
    return a->admitted_order < b->admitted_order;
  };
  std::sort(pool.begin(), pool.end(), larger_first);
  // Each eligible node is tried as head, largest first, because taking one as head also removes
  // its memory from the stages.
  for (Node* head : pool) {
    if (!head->may_head || head->hello.allocation.vram_bytes < entry.head_min_bytes) continue;
    std::vector<Node*> stages;
    std::vector<std::uint64_t> memory;
    std::uint64_t covered = 0;
    for (Node* candidate : pool) {
      if (candidate == head || candidate->hello.allocation.vram_bytes < kMinStageBytes) continue;
      std::uint64_t can_hold = candidate->hello.allocation.vram_bytes / per_layer;
      if (can_hold == 0) continue;
      stages.push_back(candidate);
      memory.push_back(candidate->hello.allocation.vram_bytes);
      covered += can_hold;
      // Each stage adds at least one layer, so stopping here also keeps the stages from
      // outnumbering the layers. split_layers relies on that to give every stage one and still
      // reach the exact total.
      if (covered >= entry.layers) break;
    }
    // Also empty when no stage was found or the stages together fall short; the next head is then
    // tried.
    auto ranges = split_layers(entry.layers, per_layer, memory);
    if (!ranges) continue;

    Group group;
    group.group_id = "group-" + std::to_string(next_group_++);
    group.entry_hash = entry.entry_hash;
    group.head = head->node_id;
    std::vector<proto::Peer> stage_peers;
    for (std::size_t i = 0; i < stages.size(); ++i) {
      group.stages.push_back(stages[i]->node_id);
      stage_peers.push_back({stages[i]->node_id, stages[i]->iroh_id, proto::Role::Stage, (*ranges)[i]});
    }
    log("forming " + group.group_id + " for " + entry.name + ": head " + head->node_id + " and " +
        std::to_string(stages.size()) + " stage(s)");
    proto::Peer head_peer{head->node_id, head->iroh_id, proto::Role::Head, std::nullopt};

    proto::RoleAssignment lead;
    lead.role = proto::Role::Head;
    lead.entry_hash = entry.entry_hash;
    lead.group_id = group.group_id;
    lead.peers = stage_peers;
    lead.sources = holders(entry, head->node_id);
    lead.origin_url = entry.origin_url;
    lead.model = entry.name;
    for (std::size_t i = 0; i < stages.size(); ++i) {
      proto::RoleAssignment part;
      part.role = proto::Role::Stage;
      part.entry_hash = entry.entry_hash;
      part.layers = (*ranges)[i];
      part.group_id = group.group_id;
      // The head comes first in a stage's peer list, followed by the other stages in layer order.
      part.peers.push_back(head_peer);
      for (std::size_t j = 0; j < stages.size(); ++j) {
        if (j != i) part.peers.push_back(stage_peers[j]);
      }
      // Stage assignments are queued ahead of the head's.
      assign(*stages[i], std::move(part));
    }
    assign(*head, std::move(lead));
    groups_[group.group_id] = std::move(group);
    return true;
  }
  return false;
}

// Works in three passes: a first copy of each model on a single node, then groups for models too
// big for any one node, then extra copies on idle nodes. Existing assignments are not touched, so
// it can run after every change. Catalogue order is the priority when nodes are scarce.
void Network::plan() {
  auto smallest_fitting = [&](const Entry& entry) -> Node* {
    Node* best = nullptr;
    for (auto& [id, node] : nodes_) {
      if (!free(node) || !may_serve(node, entry) || node.hello.allocation.vram_bytes < entry.whole_bytes) continue;
      // The tightest fit wins, which saves larger nodes for larger models: a 6 GB model goes to an
      // 8 GB node rather than a 24 GB one.
      if (!best || node.hello.allocation.vram_bytes < best->hello.allocation.vram_bytes ||
          (node.hello.allocation.vram_bytes == best->hello.allocation.vram_bytes &&
           node.admitted_order < best->admitted_order))
        best = &node;
    }
    return best;
  };
  auto whole = [&](Node& node, const Entry& entry) {
    proto::RoleAssignment a;
    a.role = proto::Role::Whole;
    a.entry_hash = entry.entry_hash;
    a.sources = holders(entry, node.node_id);
    a.origin_url = entry.origin_url;
    a.model = entry.name;
    assign(node, std::move(a));
  };

  for (const auto& entry : options_.catalogue) {
    if (units(entry) > 0) continue;
    if (Node* node = smallest_fitting(entry)) whole(*node, entry);
  }
  for (const auto& entry : options_.catalogue) {
    if (units(entry) > 0) continue;
    // Busy nodes count as well. A model that fits on one occupied node waits for room and is not
    // split into a group.
    bool one_could_hold_it = std::any_of(nodes_.begin(), nodes_.end(), [&](const auto& item) {
      return may_serve(item.second, entry) && item.second.hello.allocation.vram_bytes >= entry.whole_bytes;
    });
    if (!one_could_hold_it) form_group(entry);
  }
  // Further copies come from the nodes already holding the weights, never from the origin again.
  std::vector<Node*> idle;
  for (auto& [id, node] : nodes_) {
    if (free(node)) idle.push_back(&node);
  }
  std::sort(idle.begin(), idle.end(),
            [](const Node* a, const Node* b) { return a->admitted_order < b->admitted_order; });
  for (Node* node : idle) {
    const Entry* pick = nullptr;
    std::size_t fewest = 0;
    for (const auto& entry : options_.catalogue) {
      if (!may_serve(*node, entry) || node->hello.allocation.vram_bytes < entry.whole_bytes) continue;
      if (holders(entry, node->node_id).empty()) continue;
      // Counted afresh for each node, so copies spread out: with two models at one copy each, the
      // first idle node takes the earlier one, and the next, finding 2 against 1, takes the other.
      std::size_t n = units(entry);
      if (!pick || n < fewest) pick = &entry, fewest = n;
    }
    if (pick) whole(*node, *pick);
  }
}

// An assignment alone is not enough: the node must also report itself healthy and the model as
// resident. A residency with a layer range counts here, unlike in heartbeat.
bool Network::serving(const Node& node, const Entry& entry) const {
  if (!node.assignment || node.assignment->entry_hash != entry.entry_hash ||
      node.assignment->role == proto::Role::Stage)
    return false;
  if (node.health != proto::Health::Healthy) return false;
  return std::any_of(node.residency.begin(), node.residency.end(),
                     [&](const proto::Residency& r) { return r.entry_hash == entry.entry_hash; });
}

std::optional<std::string> Network::chat_host(const Node& node) const {
  if (!node.hello.serve_url) return std::nullopt;
  auto target = http_host_port(*node.hello.serve_url);
  if (!target) return std::nullopt;
  // Only the machine the node connects from: a node must not steer the coordinator's requests
  // at some other host.
  std::string host = target->first;
  // A node connecting over loopback may use any loopback spelling; others must name exactly the
  // address they connect from.
  if (loopback(node.peer_address) ? !loopback(host) : host != node.peer_address) return std::nullopt;
  return host;
}

// Either way in will do: the peer-to-peer stream, unless it failed recently, or a direct HTTP
// address.
bool Network::chat_reachable(const Node& node) const {
  return (node.told_coordinator && Clock::now() >= node.no_chat_stream_until) || chat_host(node);
}

// Picks the serving node with the fewest open chats, and on a tie prefers one that can be reached
// directly. An empty model name matches every entry. Nothing is reserved here; the load changes
// only through chat_started and chat_ended.
std::optional<ChatRoute> Network::route_chat(const std::string& model) const {
  const Node* best = nullptr;
  const Entry* best_entry = nullptr;
  bool best_direct = false;
  for (const auto& entry : options_.catalogue) {
    if (!model.empty() && entry.name != model) continue;
    for (const auto& [id, node] : nodes_) {
      if (!serving(node, entry) || !node.hello.allocation.accept_interactive || !chat_reachable(node)) continue;
      const bool direct = chat_host(node).has_value();
      if (!best || node.chats < best->chats || (node.chats == best->chats && direct && !best_direct))
        best = &node, best_entry = &entry, best_direct = direct;
    }
  }
  if (!best) return std::nullopt;
  // Empty host and port mark a chat that must travel through the peer-to-peer layer to the given
  // iroh_id.
  if (!best_direct) return ChatRoute{best->node_id, "", "", best_entry->name, best->iroh_id};
  auto target = http_host_port(*best->hello.serve_url);
  // The numeric form spares the connection a name lookup.
  return ChatRoute{best->node_id, target->first == "localhost" ? "127.0.0.1" : target->first, target->second,
                   best_entry->name, best->iroh_id};
}

void Network::chat_started(const std::string& node_id) {
  if (auto it = nodes_.find(node_id); it != nodes_.end()) ++it->second.chats;
}

void Network::chat_stream_failed(const std::string& node_id, Clock::time_point now) {
  // Long enough that a node which does not take chats this way costs a failed dial a minute at
  // most, short enough that one briefly out of reach is soon offered chats again.
  constexpr auto kPassOver = std::chrono::seconds(60);
  // Only the peer-to-peer path is paused; a node with a direct address stays reachable.
  if (auto it = nodes_.find(node_id); it != nodes_.end()) it->second.no_chat_stream_until = now + kPassOver;
}

void Network::chat_ended(const std::string& node_id) {
  // A node that reconnected under the same id starts again at zero, so a chat begun before that
  // may end here with nothing to subtract.
  if (auto it = nodes_.find(node_id); it != nodes_.end() && it->second.chats > 0) --it->second.chats;
}

bool Network::admits_iroh_id(const std::string& iroh_id) const {
  return std::any_of(nodes_.begin(), nodes_.end(), [&](const auto& item) { return item.second.iroh_id == iroh_id; });
}

// A key is valid only while its node is registered, and registering again issues a new one.
bool Network::api_key_valid(const std::string& key) const {
  if (key.empty()) return false;
  std::string digest = sha256_hex(key);
  bool found = false;
  // Every node is checked even after a match, so the time taken does not tell which one matched.
  for (const auto& [id, node] : nodes_) found |= equal_digest(node.api_key_sha256, digest);
  return found;
}

// Lists only models that some node is serving now, whether or not a chat can reach that node.
Json Network::models() const {
  Json data = Json::array();
  for (const auto& entry : options_.catalogue) {
    bool served =
        std::any_of(nodes_.begin(), nodes_.end(), [&](const auto& item) { return serving(item.second, entry); });
    if (!served) continue;
    data.push_back({{"id", entry.name},
                    {"object", "model"},
                    {"owned_by", "kavor"},
                    {"class", proto::name(entry.cls)},
                    {"context_tokens", entry.context_tokens}});
  }
  return Json{{"object", "list"}, {"data", data}};
}

// Shows every configured model, served or not, but leaves out its origin_url.
Json Network::catalogue() const {
  Json entries = Json::array();
  for (const auto& e : options_.catalogue) {
    entries.push_back({{"name", e.name},
                       {"class", proto::name(e.cls)},
                       {"entry_hash", e.entry_hash},
                       {"whole_bytes", e.whole_bytes},
                       {"head_min_bytes", e.head_min_bytes},
                       {"layers", e.layers},
                       {"context_tokens", e.context_tokens}});
  }
  return Json{{"entries", entries}};
}

// Builds a snapshot of nodes in admission order, groups with their layer ranges, and the number of
// nodes open to chats per class.
Json Network::capacity() const {
  Json nodes = Json::array();
  std::vector<const Node*> ordered;
  for (const auto& [id, node] : nodes_) ordered.push_back(&node);
  std::sort(ordered.begin(), ordered.end(),
            [](const Node* a, const Node* b) { return a->admitted_order < b->admitted_order; });
  for (const Node* node : ordered) {
    Json classes = Json::array();
    for (auto c : node->hello.classes) classes.push_back(proto::name(c));
    Json row{{"node_id", node->node_id},
             {"peer_address", node->peer_address},
             {"classes", classes},
             {"vram_gb", one_decimal(static_cast<double>(node->hello.allocation.vram_bytes) / 1073741824.0)},
             {"role", node->assignment ? Json(proto::name(node->assignment->role)) : Json(nullptr)},
             {"group_id",
              node->assignment && node->assignment->group_id ? Json(*node->assignment->group_id) : Json(nullptr)},
             {"health", proto::name(node->health)},
             {"may_head", node->may_head},
             {"location", nullptr}};
    if (node->hello.location) {
      // Coordinates are coarsened to a tenth of a degree before they are shown.
      Json where{{"lat", one_decimal(node->hello.location->lat)}, {"lon", one_decimal(node->hello.location->lon)}};
      if (node->hello.location->label) where["label"] = *node->hello.location->label;
      row["location"] = where;
    }
    nodes.push_back(row);
  }
  Json groups = Json::array();
  for (const auto& [id, group] : groups_) {
    const Entry* entry = entry_by_hash(group.entry_hash);
    Json stages = Json::array();
    for (const auto& stage : group.stages) {
      auto it = nodes_.find(stage);
      Json layers = nullptr;
      if (it != nodes_.end() && it->second.assignment && it->second.assignment->layers)
        layers = Json::array({it->second.assignment->layers->start, it->second.assignment->layers->end});
      stages.push_back({{"node_id", stage}, {"layers", layers}});
    }
    groups.push_back({{"group_id", id},
                      {"model", entry ? entry->name : group.entry_hash},
                      {"entry_hash", group.entry_hash},
                      {"head", group.head},
                      {"stages", stages}});
  }
  Json classes = Json::object();
  // Every class starts at zero, so those without a node still appear.
  for (auto c : proto::all_values<proto::CapabilityClass>()) classes[std::string(proto::name(c))] = 0;
  for (const auto& entry : options_.catalogue) {
    for (const auto& [id, node] : nodes_) {
      // These are the conditions route_chat applies, so the count matches the nodes a chat could
      // be sent to. A node has one assignment and hashes are unique, so it is counted at most
      // once.
      if (serving(node, entry) && node.hello.allocation.accept_interactive && chat_reachable(node))
        classes[std::string(proto::name(entry.cls))] = classes[std::string(proto::name(entry.cls))].get<int>() + 1;
    }
  }
  return Json{{"nodes", nodes}, {"groups", groups}, {"classes", classes}};
}

}  // namespace kavor::coordinator
