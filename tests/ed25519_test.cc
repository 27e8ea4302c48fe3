/*
 * Checks Ed25519 key derivation, signing and verification against the RFC 8032 vectors, then which
 * 32-byte strings count as public keys. Each vector's seed yields a public key and a signature,
 * both compared as lower-case hex, and that pair then serves as the valid baseline for the altered
 * inputs that must be refused.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ed25519.h"
#include "hex.h"
#include "support/rfc8032.h"

namespace kavor {
namespace {

using testing::from_hex;

// The copy has no bounds check, so `hex` must decode to at most 32 bytes (64 digits); a shorter
// string leaves zeros at the end.
std::array<std::uint8_t, 32> key_of(std::string_view hex) {
  std::array<std::uint8_t, 32> out{};
  const auto bytes = from_hex(hex);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

TEST(Ed25519, MatchesTheRfc8032TestVectorsAndRefusesWhatWasAltered) {
  for (const auto& c : testing::kRfc8032Vectors) {
    const auto seed = key_of(c.seed);
    auto public_key = ed25519::public_key(seed);
    // Stops the test here on failure, because the lines below dereference the result.
    ASSERT_TRUE(public_key) << public_key.error().message();
    EXPECT_EQ(lower_hex(*public_key), c.public_key);
    EXPECT_TRUE(ed25519::is_valid_public_key(*public_key));
    auto message = from_hex(c.message);
    auto signature = ed25519::sign(seed, message);
    ASSERT_TRUE(signature) << signature.error().message();
    EXPECT_EQ(lower_hex(*signature), c.signature);
    EXPECT_TRUE(ed25519::verify(*public_key, message, *signature));

    auto altered_signature = *signature;
    altered_signature[10] ^= 1;
    EXPECT_FALSE(ed25519::verify(*public_key, message, altered_signature));
    // The span carries its length at run time, so a signature one byte short of 64 must be refused
    // too.
    EXPECT_FALSE(ed25519::verify(*public_key, message, std::span(*signature).first(63)));
    auto other_key = *public_key;
    other_key[0] ^= 1;
    EXPECT_FALSE(ed25519::verify(other_key, message, *signature));
    // Changes the message in place, so it comes after the checks that need the original.
    message.push_back(0);
    EXPECT_FALSE(ed25519::verify(*public_key, message, *signature));
  }
}

TEST(Ed25519, OnlyEncodedCurvePointsAreValidPublicKeys) {
  struct Case {
    const char* name;
    // The field prime p is 2^255 - 19, whose lowest byte is 0xed: ec...7f is therefore p - 1, or
    // -1, while ed...7f is p itself, a second spelling of y = 0. A last byte of 80 sets only the
    // sign bit, which x = 0 cannot carry.
    const char* key;  // little-endian y, the top bit the sign of x
    bool valid;
  } cases[] = {
      {"the base point", "5866666666666666666666666666666666666666666666666666666666666666", true},
      {"the neutral point (y = 1)", "0100000000000000000000000000000000000000000000000000000000000000", true},
      {"y = -1, x = 0", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      {"y = 2 is on no point", "0200000000000000000000000000000000000000000000000000000000000000", false},
      {"x = 0 with the sign bit set", "0100000000000000000000000000000000000000000000000000000000000080", false},
      {"y = p, not reduced", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = 2^255 - 1, not reduced", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ed25519::is_valid_public_key(key_of(c.key)), c.valid) << c.name;
}

}  // namespace
}  // namespace kavor
