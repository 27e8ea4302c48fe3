/*
 * Checks how a node's identity is derived from a 32-byte key, kept on disk and wiped from memory.
 * The first test builds identities straight from published seeds and compares ids and signatures.
 * The later ones call load_or_create on paths in a fresh temporary directory, first where no key
 * exists and then where something unusable is in the way. The failure cases expect an error rather
 * than a replacement key, since a new key would silently give the node a different id.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>

#include "ed25519.h"
#include "identity.h"
#include "support/rfc8032.h"
#include "support/temp_dir.h"

namespace kavor {
namespace {

using testing::TempDir;

using testing::from_hex;

// Writes the high four bits of each byte first, so 0xAB becomes digits[10] then digits[11], "ab".
// Lower case matters because the results are compared as strings.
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
  for (const auto& c : testing::kRfc8032Vectors) {
    auto seed = from_hex(c.seed);
    // The span has a fixed extent of 32, so the decoded seed must hold at least that many bytes.
    auto identity = Identity::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->iroh_id(), c.public_key);
    EXPECT_EQ(hex_of(identity->iroh_secret().bytes()), c.seed);
    auto message = from_hex(c.message);
    auto signature = identity->sign(message);
    ASSERT_TRUE(signature);
    EXPECT_EQ(hex_of(*signature), c.signature);
    EXPECT_TRUE(ed25519::verify(identity->public_key(), message, *signature));
    // One extra zero byte makes a different message, even when the original is empty, so the same
    // signature must no longer verify.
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
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  std::string stored = testing::read_file(path);
  EXPECT_EQ(hex_of(first->iroh_secret().bytes()),
            hex_of({reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()}));

  // The second call must take the loading path: same id, and the file's bytes unchanged.
  auto second = Identity::load_or_create(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->iroh_id(), id);
  EXPECT_EQ(testing::read_file(path), stored);

  auto other = Identity::load_or_create(dir / "other.key");
  ASSERT_TRUE(other);
  EXPECT_NE(other->iroh_id(), id);
}

TEST(Identity, AKeyFileOfAnyOtherSizeIsAnErrorAndStaysUntouched) {
  // 31 and 33 sit just either side of the valid length; 0 covers an empty file, which must not be
  // treated as a missing one.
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
  // A directory in the key's place makes the read fail even for root, unlike permission bits.
  std::filesystem::create_directory(path);
  auto identity = Identity::load_or_create(path);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().message(), "reading " + path.string() + ": Is a directory");
  EXPECT_TRUE(std::filesystem::is_empty(path));
}

TEST(Identity, WhatIsNotARegularFileIsRefusedWithoutWaitingOnIt) {
  TempDir dir;
  // Nobody writes to this fifo, so a plain blocking open for reading would hang the test. The link
  // checks that the file type is judged after following it.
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
  // Restored before the assertions, because the final read_file needs access and a failed ASSERT
  // returns at once.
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
  // Placement new keeps the bytes in a buffer the test owns, so they can be inspected after the
  // explicit destructor call.
  auto* key = new (storage) SecretKey(seed);
  ASSERT_EQ(key->bytes()[0], 0xAB);
  key->~SecretKey();
  for (unsigned char byte : storage) EXPECT_EQ(byte, 0);
}

}  // namespace
}  // namespace kavor
