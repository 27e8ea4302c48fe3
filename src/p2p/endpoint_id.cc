#include <cstdio>
#include <memory>

#include <nettle/eddsa.h>
#include <openssl/bn.h>
#include <openssl/err.h>

#include "p2p/endpoint.h"
#include "hex.h"
#include "quote.h"

namespace kavor::p2p {
namespace {


int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// RFC 8032 5.1.3: y below p, and (y^2 - 1) / (d y^2 + 1) a square (with x = 0 only for sign 0).
bool is_curve_point(const std::array<std::uint8_t, 32>& encoded) {
  std::array<std::uint8_t, 32> big_endian;
  for (std::size_t i = 0; i < 32; ++i) big_endian[i] = encoded[31 - i];
  const bool sign = big_endian[0] & 0x80;
  big_endian[0] &= 0x7f;

  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn p(BN_new()), y(BN_bin2bn(big_endian.data(), 32, nullptr)), d(BN_new()), t(BN_new()),
      u(BN_new()), v(BN_new()), x2(BN_new());
  if (!ctx || !p || !y || !d || !t || !u || !v || !x2) return false;
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  if (BN_cmp(y.get(), p.get()) >= 0) return false;

  // d = -121665 / 121666 mod p
  Bn num(BN_new()), den(BN_new());
  BN_set_word(num.get(), 121665);
  BN_sub(num.get(), p.get(), num.get());
  BN_set_word(den.get(), 121666);
  if (!BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get());

  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());  // y^2
  BN_copy(u.get(), t.get());
  BN_mod_sub(u.get(), u.get(), BN_value_one(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get());
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get());
  if (BN_is_zero(x2.get())) return !sign;
  Bn root(BN_mod_sqrt(nullptr, x2.get(), p.get(), ctx.get()));
  ERR_clear_error();
  return root != nullptr;
}

}  // namespace

EndpointId EndpointId::from_seed(std::span<const std::uint8_t, 32> seed) {
  EndpointId id;
  ed25519_sha512_public_key(id.bytes_.data(), seed.data());
  return id;
}

Result<EndpointId> EndpointId::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) return fail("an Ed25519 public key is 32 bytes, got " + std::to_string(bytes.size()));
  EndpointId id;
  std::copy(bytes.begin(), bytes.end(), id.bytes_.begin());
  if (!is_curve_point(id.bytes_)) return fail("Cannot decompress Edwards point");
  return id;
}

Result<EndpointId> EndpointId::parse(std::string_view text) {
  const std::string outer = "iroh id " + quoted(text) + " is not 32 bytes of hex";
  if (text.size() != 64) {
    return fail(Error("expected 64 hex characters, got " + std::to_string(text.size())).context(outer));
  }
  std::array<std::uint8_t, 32> bytes;
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail(Error("invalid digit found in string").context(outer));
    bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  auto id = from_bytes(bytes);
  if (!id) return fail(std::move(id.error()).context("iroh id is not a valid public key"));
  return id;
}

std::string EndpointId::to_string() const { return lower_hex(bytes_); }

std::string CloseInfo::message() const {
  const std::string tail = reason.empty() ? "" : ": " + reason;
  switch (kind) {
    case Kind::closed_here: return "closed here with code " + std::to_string(code) + tail;
    case Kind::closed_by_peer: return "closed by peer with code " + std::to_string(code) + tail;
    case Kind::transport_error: return "connection failed with QUIC error " + std::to_string(code) + tail;
    case Kind::timed_out: return "timed out" + tail;
    case Kind::endpoint_closed: return "the endpoint was closed";
  }
  return "closed";
}

}  // namespace kavor::p2p
