// The coordinator's view of its network, held in memory only: admitted nodes, their heartbeats,
// the roles it planned and the groups it formed. Pure state and planning, no I/O: the server
// feeds it what arrives on each connection and delivers the messages it queues in its outbox.
//
// Planning, run after every change:
//  1. every catalogue entry that nobody serves goes whole to the smallest free node it fits;
//  2. an entry too large for every node gets a group: a head (a node allowed to head, with at
//     least `head_min_bytes`) and as few stages (at least 2 GiB each) as cover every layer once,
//     in contiguous ranges sized by their offered memory;
//  3. other free nodes take a further copy of an entry they fit, once a node holds its weights,
//     with those holders as `sources`.
// A node's memory is the accelerator memory it offers; classes it opted out of are never given.
//
// Not thread-safe: one thread (the server's) owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "proto/json.h"
#include "tools/coordinator/catalogue.h"

namespace kavor::coordinator {

inline constexpr std::uint64_t kMinStageBytes = 2ULL * 1024 * 1024 * 1024;

using Clock = std::chrono::steady_clock;
using ConnectionId = std::uint64_t;

struct NetworkOptions {
  std::vector<Entry> catalogue;
  std::optional<std::vector<Invite>> invites;     // none: anyone may join, and anyone may head
  std::chrono::milliseconds quiet_limit{10'000};  // no heartbeat for this long: gone
  // This coordinator's peer-to-peer endpoint id, sent in every register reply. With it, a serving
  // node whose serve_url cannot be reached still takes chats, over "kavor/chat/0".
  std::optional<std::string> coordinator_iroh_id;
};

// A message for one connection: an envelope text, or a close with a reason.
struct Outgoing {
  ConnectionId connection = 0;
  std::string text;
  bool close = false;
  std::string close_reason;
};

// Where a chat goes: an engine's HTTP address, or the node's endpoint id to dial.
struct ChatRoute {
  std::string node_id;
  std::string host;  // empty when the chat goes through the peer-to-peer layer
  std::string port;
  std::string entry_name;
  std::string iroh_id;  // the node's endpoint, for a chat with no host
};

class Network {
 public:
  explicit Network(NetworkOptions options);

  // A register message on `connection` from `peer_address`. On success the node is admitted, its
  // reply (node id, API key) and any roles are queued; otherwise the refusal text for a 1008 close.
  std::optional<std::string> admit(ConnectionId connection, const proto::Json& body, const std::string& peer_address,
                                   Clock::time_point now);
  // A heartbeat body from an admitted connection; unreadable ones only count as a sign of life.
  void heartbeat(ConnectionId connection, const proto::Json& body, Clock::time_point now);
  // The connection ended: the node is gone, its group dissolved.
  void leave(ConnectionId connection);
  // Nodes quiet for longer than the limit are dropped and their connections closed (queued).
  void expire(Clock::time_point now);

  // Messages queued since the last call, in order.
  std::vector<Outgoing> take_outbox();
  // Log lines since the last call.
  std::vector<std::string> take_log();

  // The documents of the HTTP side.
  proto::Json models() const;
  proto::Json catalogue() const;
  proto::Json capacity() const;

  // A serving engine for `model` (any served model when empty), least busy first, and of those
  // equally busy one with a reachable serve_url first; such a node is reached at its serve_url.
  std::optional<ChatRoute> route_chat(const std::string& model) const;
  void chat_started(const std::string& node_id);
  // A chat stream to the node could not be opened (a node that does not take chats that way, or
  // one out of reach): it is passed over for such chats for a while.
  void chat_stream_failed(const std::string& node_id, Clock::time_point now);
  void chat_ended(const std::string& node_id);
  // From now on register replies name this coordinator's endpoint (see NetworkOptions).
  void set_coordinator_iroh_id(std::optional<std::string> iroh_id) {
    options_.coordinator_iroh_id = std::move(iroh_id);
  }
  // Whether an admitted node presents the endpoint id `iroh_id`.
  bool admits_iroh_id(const std::string& iroh_id) const;
  // Whether `key` is an API key issued to a node that is still admitted.
  bool api_key_valid(const std::string& key) const;

  std::size_t node_count() const { return nodes_.size(); }

 private:
  struct Node {
    ConnectionId connection = 0;
    std::string node_id;
    std::string iroh_id;
    std::string peer_address;
    std::string api_key_sha256;
    proto::Register hello;
    bool may_head = false;
    std::uint64_t admitted_order = 0;
    Clock::time_point last_seen;
    proto::Health health = proto::Health::Degraded;
    std::vector<proto::Residency> residency;
    std::optional<proto::RoleAssignment> assignment;
    std::set<std::string> holds;  // entry hashes it has served whole or as head
    unsigned chats = 0;
    bool told_coordinator = false;  // its register reply named this coordinator's endpoint
    // Not offered chats over the peer-to-peer layer before then: its last one could not be opened.
    Clock::time_point no_chat_stream_until{};
  };
  struct Group {
    std::string group_id;
    std::string entry_hash;
    std::string head;
    std::vector<std::string> stages;
  };

  void plan();
  void assign(Node& node, proto::RoleAssignment assignment);
  bool form_group(const Entry& entry);
  void dissolve(const std::string& group_id, const std::string& why);
  void drop(Node& node, const std::string& why);
  void send(const Node& node, proto::Kind kind, const proto::Json& body);
  void log(std::string line);

  bool free(const Node& node) const;
  bool may_serve(const Node& node, const Entry& entry) const;
  std::size_t units(const Entry& entry) const;
  std::vector<std::string> holders(const Entry& entry, const std::string& except) const;
  bool serving(const Node& node, const Entry& entry) const;
  std::optional<std::string> chat_host(const Node& node) const;
  // Whether a chat can reach the node: at its serve_url, or through the peer-to-peer layer.
  bool chat_reachable(const Node& node) const;
  Node* by_connection(ConnectionId connection);
  const Entry* entry_by_hash(const std::string& hash) const;

  NetworkOptions options_;
  std::map<std::string, Node> nodes_;             // by node id
  std::map<std::string, std::string> known_ids_;  // node id -> iroh id, for the life of the process
  std::map<std::string, Group> groups_;           // by group id
  std::uint64_t admissions_ = 0;
  std::uint64_t next_group_ = 1;
  std::vector<Outgoing> outbox_;
  std::vector<std::string> log_;
};

// The contiguous, inclusive layer ranges covering `layers` layers once, sized by `memory` (one
// element per stage, in order), each holding at most memory / `per_layer_bytes` layers; none
// when they cannot.
std::optional<std::vector<proto::LayerRange>> split_layers(std::uint32_t layers, std::uint64_t per_layer_bytes,
                                                           const std::vector<std::uint64_t>& memory);

}  // namespace kavor::coordinator
