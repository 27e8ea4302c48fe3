// The relay's wire format, shared by the relay server (tools/relay) and the node's relay client.
//
// A relay speaks binary WebSocket messages at the path "/relay". Each message starts with one
// type byte; keys are 32-byte Ed25519 public keys (endpoint ids):
//
//   server -> client  challenge      nonce[32]                    first message on every connection
//   client -> server  auth           key[32] signature[64]        signs auth_message(nonce)
//   server -> client  welcome        observed address as text     "203.0.113.7:40123"
//   client -> server  publish        record                       the sender's own signed record
//   client -> server  lookup         key[32]
//   server -> client  lookup_result  key[32] record-or-nothing
//   client -> server  send           destination[32] datagram
//   server -> client  recv           source[32] datagram
//   either way        ping / pong    8 opaque bytes, echoed
//   server -> client  peer_gone      key[32]                      a `send` found no such client
//   server -> client  refused        reason text                  followed by the close
//   either way        batch          (length u32be, message)...   several of the above in one
//
// Writers put whatever is queued into batches, so a burst of datagrams costs one WebSocket frame
// and one write instead of one each; a batch never holds a batch.
//
// A record is key[32] signature[64] body, where body is JSON {"relay_url", "direct_addresses",
// "timestamp"} and the signature covers record_message(key, body). Both the relay and whoever
// looks a record up check the signature, so a relay cannot forge where a peer is.
//
// Plain functions over byte strings; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "error.h"

namespace kavor::p2p::relay {

using Key = std::array<std::uint8_t, 32>;
using Bytes = std::string;  // one WebSocket message

inline constexpr std::string_view kPath = "/relay";

enum class Type : std::uint8_t {
  challenge = 1,
  auth = 2,
  welcome = 3,
  publish = 4,
  lookup = 5,
  lookup_result = 6,
  send = 7,
  recv = 8,
  ping = 9,
  pong = 10,
  peer_gone = 11,
  refused = 12,
  batch = 13,
};

// Largest datagram a relay forwards; larger `send` messages are dropped.
inline constexpr std::size_t kMaxDatagram = 65527;
// Largest message either side accepts.
inline constexpr std::size_t kMaxMessage = 1 + 32 + kMaxDatagram;

// What a client signs to prove its key: a fixed label and the relay's nonce.
std::vector<std::uint8_t> auth_message(std::span<const std::uint8_t> nonce);
// What a record's owner signs.
std::vector<std::uint8_t> record_message(const Key& key, std::string_view body);

// Where an endpoint can be reached, as its owner published it.
struct Record {
  Key key{};
  std::string relay_url;
  std::vector<boost::asio::ip::udp::endpoint> direct_addresses;
  std::int64_t timestamp_ms = 0;  // Unix milliseconds at signing
};

// The record signed with `seed`, whose public key must be `record.key`.
Result<Bytes> sign_record(const Record& record, std::span<const std::uint8_t, 32> seed);
// A record whose signature holds for the key it names; anything else is an error.
Result<Record> verify_record(std::string_view signed_record);

// Message builders.
Bytes message(Type type, std::string_view payload = {});
Bytes message(Type type, const Key& key, std::string_view payload = {});

// A message split into its type and payload; nullopt for an empty or unknown message.
struct Parsed {
  Type type;
  std::string_view payload;
};
std::optional<Parsed> parse(std::string_view message);

// Adds `message` to `batch` (an empty string starts one); false when it would make the batch
// longer than kMaxMessage, and then `batch` is unchanged.
bool append_to_batch(Bytes& batch, std::string_view message);
// One frame to write: a batch that `pack` built, or one of its messages as it is (a view into the
// caller's storage, so nothing large is copied twice).
struct Frame {
  Bytes batch;
  std::string_view single;
  std::string_view bytes() const { return batch.empty() ? single : std::string_view(batch); }
};
// `messages` as frames to write, in order: one alone as itself, several in as few batches as
// fit (a message too large to share a frame, or one that is a batch already, goes alone).
// Replaces the contents of `frames`.
void pack(std::span<const std::string_view> messages, std::vector<Frame>& frames);
// The messages of a batch's payload; nullopt when a length runs past its end.
std::optional<std::vector<std::string_view>> split_batch(std::string_view payload);

// The key at the start of a payload and what follows; nullopt when the payload is too short.
std::optional<std::pair<Key, std::string_view>> split_key(std::string_view payload);

// "ip:port", with brackets around IPv6 addresses.
std::string address_text(const boost::asio::ip::udp::endpoint& address);
std::optional<boost::asio::ip::udp::endpoint> parse_address(std::string_view text);

}  // namespace kavor::p2p::relay
