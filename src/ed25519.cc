/*
 * Wraps OpenSSL's one-shot Ed25519 calls and adds a check that 32 bytes decode to a curve point.
 * Signing and deriving the public key both rebuild the OpenSSL key from the seed on each call, so
 * no key state is kept between calls. The point check works on big integers instead, following the
 * curve equation step by step. Every OpenSSL object sits in a `unique_ptr` with its own deleter,
 * so early returns release it.
 */
#include "ed25519.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "openssl_error.h"

namespace kavor::ed25519 {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Result<Pkey> private_key(Seed seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return fail(openssl_error("deriving the ed25519 key"));
  return key;
}

}  // namespace

Result<PublicKey> public_key(Seed seed) {
  auto key = private_key(seed);
  if (!key) return std::unexpected(key.error());
  PublicKey out{};
  std::size_t length = out.size();
  // `length` goes in as the buffer size and comes back as the bytes written, so a short result is
  // refused too.
  if (EVP_PKEY_get_raw_public_key(key->get(), out.data(), &length) != 1 || length != out.size())
    return fail(openssl_error("deriving the ed25519 public key"));
  return out;
}

Result<Signature> sign(Seed seed, std::span<const std::uint8_t> message) {
  auto key = private_key(seed);
  if (!key) return std::unexpected(key.error());
  MdCtx ctx(EVP_MD_CTX_new());
  Signature signature{};
  std::size_t length = signature.size();
  // The digest argument stays null because Ed25519 does its own hashing, and OpenSSL offers it
  // only through the one-shot call that takes the whole message. The `||` chain stops at the first
  // failure, so a null context is never used.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
      length != signature.size())
    return fail(openssl_error("signing with the ed25519 key"));
  return signature;
}

bool verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature) {
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  // `EVP_DigestVerify` can return 0 or a negative number on failure, so only exactly 1 counts as
  // valid.
  const bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  // A bad signature is an ordinary answer here, so its entries are removed from the thread's error
  // queue before they can be mistaken for a later call's error.
  ERR_clear_error();
  return ok;
}

bool is_valid_public_key(std::span<const std::uint8_t, 32> public_key) {
  std::array<std::uint8_t, 32> big_endian;
  // The encoding is little-endian and `BN_bin2bn` reads big-endian, so the bytes are reversed. The
  // last input byte comes first, and its top bit is the sign of x, which has to be cleared before
  // the rest is read as y.
  for (std::size_t i = 0; i < 32; ++i) big_endian[i] = public_key[31 - i];
  const bool sign = big_endian[0] & 0x80;
  big_endian[0] &= 0x7f;

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p(BN_new()), y(BN_bin2bn(big_endian.data(), 32, nullptr)), d(BN_new()), y2(BN_new()), u(BN_new()), v(BN_new()),
      x2(BN_new()), num(BN_new()), den(BN_new());
  if (!ctx || !p || !y || !d || !y2 || !u || !v || !x2 || !num || !den) return false;
  // p = 2^255 - 19
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  // Rejects second spellings of the same y: the encoding of p itself would otherwise pass as y =
  // 0.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;

  // d = -121665 / 121666 mod p
  BN_set_word(num.get(), 121665);
  // p - 121665 stands for -121665 mod p and keeps the numerator positive.
  BN_sub(num.get(), p.get(), num.get());
  BN_set_word(den.get(), 121666);
  if (!BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get());

  // x^2 = (y^2 - 1) / (d y^2 + 1)
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get());
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get());
  // x is 0 when y is 1 or p - 1, and 0 has no negative form. The bytes 01 00 ... 00 therefore
  // pass, while the same bytes with the top bit set do not.
  if (BN_is_zero(x2.get())) return !sign;
  // A null root means x^2 is not a square, so no point has this y. Otherwise both x and p - x fit
  // and either sign bit is fine, so the root's own value is not needed.
  Bn root(BN_mod_sqrt(nullptr, x2.get(), p.get(), ctx.get()));
  ERR_clear_error();
  return root != nullptr;
}

}  // namespace kavor::ed25519
