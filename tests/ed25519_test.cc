#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ed25519.h"
#include "hex.h"

namespace kavor {
namespace {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::array<std::uint8_t, 32> key_of(std::string_view hex) {
  std::array<std::uint8_t, 32> out{};
  const auto bytes = from_hex(hex);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

TEST(Ed25519, MatchesTheRfc8032TestVectorsAndRefusesWhatWasAltered) {
  struct Case {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
       "b46bd25bf5f0595bbe24655141438e7a100b"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
       "c6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    const auto seed = key_of(c.seed);
    auto public_key = ed25519::public_key(seed);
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
    EXPECT_FALSE(ed25519::verify(*public_key, message, std::span(*signature).first(63)));
    auto other_key = *public_key;
    other_key[0] ^= 1;
    EXPECT_FALSE(ed25519::verify(other_key, message, *signature));
    message.push_back(0);
    EXPECT_FALSE(ed25519::verify(*public_key, message, *signature));
  }
}

TEST(Ed25519, OnlyEncodedCurvePointsAreValidPublicKeys) {
  struct Case {
    const char* name;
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
