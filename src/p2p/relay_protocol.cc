/*
 * Builds and takes apart the byte strings of a relay connection, and signs and checks the address
 * records carried in them. Outgoing payloads get their type byte from message(), and pack() groups
 * whole messages into frames; incoming bytes go through parse(), whose payload then goes to
 * split_batch() or split_key(). The parsing functions return views into the caller's buffer, which
 * must outlive them. Signing and verifying both build their input with record_message(), so they
 * cover the same bytes. No state is kept between calls.
 */
#include "p2p/relay_protocol.h"

#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "ed25519.h"
#include "hex.h"
#include "text/decimal.h"

namespace kavor::p2p::relay {

namespace {

// The labels differ so that a signature over a relay's nonce cannot pass as one over a record,
// although the same key signs both. Both ends must use identical text.
constexpr std::string_view kAuthLabel = "kavor relay auth v0";
constexpr std::string_view kRecordLabel = "kavor relay record v0";
constexpr std::size_t kSignature = 64;

// The zero byte marks the label's end, since neither label contains one. Nothing separates `a`
// from `b`; for records that is unambiguous because the key always takes 32 bytes.
std::vector<std::uint8_t> labelled(std::string_view label, std::span<const std::uint8_t> a, std::string_view b) {
  std::vector<std::uint8_t> out(label.begin(), label.end());
  out.push_back(0);
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

std::vector<std::uint8_t> auth_message(std::span<const std::uint8_t> nonce) { return labelled(kAuthLabel, nonce, {}); }

std::vector<std::uint8_t> record_message(const Key& key, std::string_view body) {
  return labelled(kRecordLabel, key, body);
}

Result<Bytes> sign_record(const Record& record, std::span<const std::uint8_t, 32> seed) {
  auto public_key = ed25519::public_key(seed);
  if (!public_key) return std::unexpected(public_key.error().context("signing the address record"));
  // verify_record checks against the key inside the record, so a record signed with another seed
  // would be refused by everyone who reads it.
  if (*public_key != record.key) return fail("the record names another key than the signing one");
  nlohmann::json addresses = nlohmann::json::array();
  for (const auto& a : record.direct_addresses) addresses.push_back(address_text(a));
  // Serialized once: these exact bytes are both signed and sent, so the reader never has to
  // reproduce the JSON formatting. dump() throws on invalid UTF-8, so relay_url must be valid
  // UTF-8.
  const std::string body = nlohmann::json{
      {"relay_url", record.relay_url},
      {"direct_addresses", addresses},
      {"timestamp",
       record.timestamp_ms}}.dump();
  auto signature = ed25519::sign(seed, record_message(record.key, body));
  if (!signature) return std::unexpected(signature.error().context("signing the address record"));
  Bytes out(record.key.begin(), record.key.end());
  out.append(signature->begin(), signature->end());
  out += body;
  return out;
}

Result<Record> verify_record(std::string_view signed_record) {
  // Key and signature take 96 bytes. A record of exactly 96 has an empty body and can fail only at
  // the later checks.
  if (signed_record.size() < 32 + kSignature) return fail("the address record is too short", ErrorKind::invalid_input);
  Record record;
  std::memcpy(record.key.data(), signed_record.data(), 32);
  const auto signature = signed_record.substr(32, kSignature);
  const auto body = signed_record.substr(32 + kSignature);
  // Checked before parsing, so the JSON parser sees only bytes that the key's holder signed. This
  // proves who signed, not that it is the key a caller asked for; record.key is there to compare.
  if (!ed25519::verify(record.key, record_message(record.key, body),
                       {reinterpret_cast<const std::uint8_t*>(signature.data()), signature.size()})) {
    return fail("the address record's signature does not hold for " + lower_hex(record.key).substr(0, 10),
                ErrorKind::invalid_input);
  }
  // With exceptions off, malformed JSON yields a discarded value, which is_object() then refuses.
  // The timestamp is required and must be an integer: 1.5 is refused.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object() || !json.contains("timestamp") || !json["timestamp"].is_number_integer()) {
    return fail("the address record is not a JSON object with a timestamp", ErrorKind::invalid_input);
  }
  record.timestamp_ms = json["timestamp"].get<std::int64_t>();
  // The remaining fields are optional. A missing or wrongly typed one keeps its default, and an
  // address that does not parse is skipped without losing the others.
  if (auto url = json.find("relay_url"); url != json.end() && url->is_string())
    record.relay_url = url->get<std::string>();
  if (auto list = json.find("direct_addresses"); list != json.end() && list->is_array()) {
    for (const auto& item : *list) {
      if (!item.is_string()) continue;
      if (auto a = parse_address(item.get<std::string>())) record.direct_addresses.push_back(*a);
    }
  }
  return record;
}

Bytes message(Type type, std::string_view payload) {
  Bytes out;
  out.reserve(1 + payload.size());
  out.push_back(static_cast<char>(type));
  out += payload;
  return out;
}

Bytes message(Type type, const Key& key, std::string_view payload) {
  Bytes out;
  out.reserve(1 + key.size() + payload.size());
  out.push_back(static_cast<char>(type));
  out.append(key.begin(), key.end());
  out += payload;
  return out;
}

std::optional<Parsed> parse(std::string_view message) {
  if (message.empty()) return std::nullopt;
  const auto type = static_cast<std::uint8_t>(message[0]);
  // The range test relies on the enum being contiguous from challenge to batch: 0 and 14 are
  // refused. A type added after batch needs the upper bound moved.
  if (type < static_cast<std::uint8_t>(Type::challenge) || type > static_cast<std::uint8_t>(Type::batch)) {
    return std::nullopt;
  }
  return Parsed{static_cast<Type>(type), message.substr(1)};
}

bool append_to_batch(Bytes& batch, std::string_view message) {
  // An empty batch still needs its type byte. A 10-byte message makes it 1 + 4 + 10 = 15 bytes
  // long, and a second one adds 14 for 29.
  const std::size_t start = batch.empty() ? 1 : 0;
  if (batch.size() + start + 4 + message.size() > kMaxMessage) return false;
  if (start) batch.push_back(static_cast<char>(Type::batch));
  const auto n = static_cast<std::uint32_t>(message.size());
  const char length[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  batch.append(length, 4);
  batch += message;
  return true;
}

void pack(std::span<const std::string_view> messages, std::vector<Frame>& frames) {
  frames.clear();
  // A run of messages that fit one batch; a run of one goes as itself.
  std::size_t first = 0, count = 0, bytes = 1;
  auto close_run = [&] {
    if (count == 1) {
      frames.push_back(Frame{{}, messages[first]});
    } else if (count > 1) {
      Frame frame;
      frame.batch.reserve(bytes);
      for (std::size_t i = first; i < first + count; ++i) append_to_batch(frame.batch, messages[i]);
      frames.push_back(std::move(frame));
    }
    count = 0;
    bytes = 1;
  };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto m = messages[i];
    const bool batch_already = !m.empty() && static_cast<Type>(m.front()) == Type::batch;
    // A message that does not fit the current run closes it and usually starts the next one. Only
    // a message over kMaxMessage - 5 = 65555 bytes, or a ready batch, becomes a frame by itself;
    // closing the run first keeps the order.
    if (batch_already || bytes + 4 + m.size() > kMaxMessage) {
      close_run();
      if (batch_already || 1 + 4 + m.size() > kMaxMessage) {
        frames.push_back(Frame{{}, m});
        continue;
      }
    }
    if (count == 0) first = i;
    ++count;
    bytes += 4 + m.size();
  }
  close_run();
}

// An empty payload gives an empty list, not nullopt, and a zero length gives an empty message.
// Each round consumes at least the four length bytes, so the loop ends.
std::optional<std::vector<std::string_view>> split_batch(std::string_view payload) {
  std::vector<std::string_view> out;
  while (!payload.empty()) {
    if (payload.size() < 4) return std::nullopt;
    const auto* b = reinterpret_cast<const std::uint8_t*>(payload.data());
    const std::size_t n = std::size_t{b[0]} << 24 | std::size_t{b[1]} << 16 | std::size_t{b[2]} << 8 | b[3];
    // Subtracting on the right cannot wrap, as at least four bytes are known to be there.
    if (n > payload.size() - 4) return std::nullopt;
    out.push_back(payload.substr(4, n));
    payload.remove_prefix(4 + n);
  }
  return out;
}

std::optional<std::pair<Key, std::string_view>> split_key(std::string_view payload) {
  if (payload.size() < 32) return std::nullopt;
  Key key;
  std::memcpy(key.data(), payload.data(), 32);
  return std::pair{key, payload.substr(32)};
}

std::string address_text(const boost::asio::ip::udp::endpoint& address) {
  const auto ip = address.address();
  if (ip.is_v6()) {
    const auto v6 = ip.to_v6();
    if (v6.is_v4_mapped()) {
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string() + ":" +
             std::to_string(address.port());
    }
    return "[" + ip.to_string() + "]:" + std::to_string(address.port());
  }
  return ip.to_string() + ":" + std::to_string(address.port());
}

std::optional<boost::asio::ip::udp::endpoint> parse_address(std::string_view text) {
  // The last colon is the one before the port, since IPv6 hosts contain colons too: "[::1]:80"
  // splits into "[::1]" and "80", and the brackets are then dropped.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto port = text::parse_decimal<std::uint16_t>(text.substr(colon + 1));
  if (!port) return std::nullopt;
  boost::system::error_code ec;
  // Takes literal addresses only; a host name sets `ec` and is not resolved.
  auto ip = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return boost::asio::ip::udp::endpoint(ip, *port);
}

}  // namespace kavor::p2p::relay
