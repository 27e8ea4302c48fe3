/*
 * Turns seeds, raw bytes and hex text into endpoint ids and back into text, and words a
 * connection's end for logs. `parse` decodes its text and hands the bytes to `from_bytes`, so both
 * share one check that the key is valid; `from_seed` derives its key and skips that check.
 */
#include <cstdio>
#include <memory>
#include <new>

#include "ed25519.h"
#include "hex.h"
#include "p2p/endpoint.h"
#include "quote.h"

namespace kavor::p2p {
namespace {

// Gives -1 for a non-digit, which no digit's value can equal, so callers test for a negative
// result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

EndpointId EndpointId::from_seed(std::span<const std::uint8_t, 32> seed) {
  auto key = ed25519::public_key(seed);
  // OpenSSL fails to derive a public key only when it cannot allocate the key.
  if (!key) throw std::bad_alloc();
  EndpointId id;
  id.bytes_ = *key;
  return id;
}

Result<EndpointId> EndpointId::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) return fail("an Ed25519 public key is 32 bytes, got " + std::to_string(bytes.size()));
  EndpointId id;
  std::copy(bytes.begin(), bytes.end(), id.bytes_.begin());
  if (!ed25519::is_valid_public_key(id.bytes_)) return fail("Cannot decompress Edwards point");
  return id;
}

Result<EndpointId> EndpointId::parse(std::string_view text) {
  const std::string outer = "iroh id " + quoted(text) + " is not 32 bytes of hex";
  // Checked before the loop, whose highest index is 2 * 31 + 1 = 63.
  if (text.size() != 64) {
    return fail(Error("expected 64 hex characters, got " + std::to_string(text.size())).context(outer));
  }
  std::array<std::uint8_t, 32> bytes;
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail(Error("invalid digit found in string").context(outer));
    // For "1f", hi is 1 and lo is 15, giving 1 * 16 + 15 = 31.
    bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  auto id = from_bytes(bytes);
  if (!id) return fail(std::move(id.error()).context("iroh id is not a valid public key"));
  return id;
}

std::string EndpointId::to_string() const { return lower_hex(bytes_); }

std::string CloseInfo::message() const {
  // An empty reason leaves no dangling colon. A time-out's message omits the code, and
  // `endpoint_closed` omits both code and reason.
  const std::string tail = reason.empty() ? "" : ": " + reason;
  switch (kind) {
    case Kind::closed_here:
      return "closed here with code " + std::to_string(code) + tail;
    case Kind::closed_by_peer:
      return "closed by peer with code " + std::to_string(code) + tail;
    case Kind::transport_error:
      return "connection failed with QUIC error " + std::to_string(code) + tail;
    case Kind::timed_out:
      return "timed out" + tail;
    case Kind::endpoint_closed:
      return "the endpoint was closed";
  }
  // Reached only when `kind` holds none of the enumerators.
  return "closed";
}

}  // namespace kavor::p2p
