#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>

#include "ed25519.h"
#include "identity.h"
#include "support/temp_dir.h"

namespace kavor {
namespace {

using testing::TempDir;

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

TEST(Identity, MatchesTheRfc8032TestVectors) {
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
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
       "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    auto seed = from_hex(c.seed);
    auto identity = Identity::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->iroh_id(), c.public_key);
    EXPECT_EQ(hex_of(identity->iroh_secret().bytes()), c.seed);
    auto message = from_hex(c.message);
    auto signature = identity->sign(message);
    ASSERT_TRUE(signature);
    EXPECT_EQ(hex_of(*signature), c.signature);
    EXPECT_TRUE(ed25519::verify(identity->public_key(), message, *signature));
    message.push_back(0);
    EXPECT_FALSE(ed25519::verify(identity->public_key(), message, *signature));
  }
}

TEST(Identity, CreatesThePrivateKeyFileOnceAndLoadsTheSameIdAgain) {
  TempDir dir;
  auto path = dir / "deeper" / "still" / "node.key";
  auto first = Identity::load_or_create(path);
  ASSERT_TRUE(first) << first.error().message();
  std::string id = first->iroh_id();
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  std::string stored = testing::read_file(path);
  EXPECT_EQ(hex_of(first->iroh_secret().bytes()),
            hex_of({reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()}));

  auto second = Identity::load_or_create(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->iroh_id(), id);
  EXPECT_EQ(testing::read_file(path), stored);

  auto other = Identity::load_or_create(dir / "other.key");
  ASSERT_TRUE(other);
  EXPECT_NE(other->iroh_id(), id);
}

TEST(Identity, AKeyFileOfAnyOtherSizeIsAnErrorAndStaysUntouched) {
  for (std::size_t size : {0u, 31u, 33u, 64u}) {
    TempDir dir;
    auto path = dir / "node.key";
    std::string content(size, 'k');
    testing::write_file(path, content);
    auto identity = Identity::load_or_create(path);
    ASSERT_FALSE(identity) << size;
    EXPECT_EQ(identity.error().message(), path.string() + " is not a 32-byte key");
    EXPECT_EQ(testing::read_file(path), content);
  }
}

TEST(Identity, AnUnreadableKeyIsAnErrorAndNoNewKeyIsMade) {
  TempDir dir;
  auto path = dir / "node.key";
  std::filesystem::create_directory(path);
  auto identity = Identity::load_or_create(path);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().message(), "reading " + path.string() + ": Is a directory");
  EXPECT_TRUE(std::filesystem::is_empty(path));
}

TEST(Identity, WhatIsNotARegularFileIsRefusedWithoutWaitingOnIt) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "fifo", dir / "link");
  for (std::filesystem::path path : {dir / "fifo", dir / "link", std::filesystem::path("/dev/null")}) {
    auto identity = Identity::load_or_create(path);
    ASSERT_FALSE(identity) << path;
    EXPECT_EQ(identity.error().message(), "reading " + path.string() + ": not a regular file");
  }
  EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo"));
}

TEST(Identity, AKeyWithoutReadPermissionIsAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempDir dir;
  auto path = dir / "node.key";
  testing::write_file(path, std::string(32, 'k'));
  std::filesystem::permissions(path, std::filesystem::perms::none);
  auto identity = Identity::load_or_create(path);
  std::filesystem::permissions(path, std::filesystem::perms(0600));
  ASSERT_FALSE(identity);
  EXPECT_NE(identity.error().message().find("Permission denied"), std::string::npos);
  EXPECT_EQ(testing::read_file(path), std::string(32, 'k'));
}

TEST(Identity, AParentThatIsAFileFailsWithTheSystemError) {
  TempDir dir;
  testing::write_file(dir / "file", "x");
  auto identity = Identity::load_or_create(dir / "file" / "node.key");
  ASSERT_FALSE(identity);
  EXPECT_EQ(testing::read_file(dir / "file"), "x");
}

TEST(SecretKey, WipesItsBytesWhenDestroyed) {
  alignas(SecretKey) unsigned char storage[sizeof(SecretKey)];
  std::array<std::uint8_t, 32> seed;
  seed.fill(0xAB);
  auto* key = new (storage) SecretKey(seed);
  ASSERT_EQ(key->bytes()[0], 0xAB);
  key->~SecretKey();
  for (unsigned char byte : storage) EXPECT_EQ(byte, 0);
}

}  // namespace
}  // namespace kavor
