// The node's long-lived Ed25519 key (RFC 8032) and the file that keeps it.
//
// The 32-byte seed lives in the key file `node.key` (raw bytes, mode 0600); the public key derived
// from it is the node's endpoint id on the peer-to-peer layer, shown as 64 lower-case hex digits
// (`iroh_id`). Seed bytes are wiped from memory whenever an object holding them is destroyed.
// An `Identity` is immutable after creation: const methods may be called from several threads.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "ed25519.h"
#include "error.h"

namespace kavor {

// 32 secret bytes that are wiped when the object goes; copies are wiped too.
class SecretKey {
 public:
  explicit SecretKey(std::span<const std::uint8_t, 32> bytes);
  SecretKey(const SecretKey& other);
  SecretKey& operator=(const SecretKey& other);
  ~SecretKey();

  std::span<const std::uint8_t, 32> bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, 32> bytes_;
};

class Identity {
 public:
  using PublicKey = ed25519::PublicKey;
  using Signature = ed25519::Signature;

  // A fresh key from the operating system's cryptographic random source.
  static Result<Identity> generate();
  // The key for a known seed, its public half derived.
  static Result<Identity> from_seed(std::span<const std::uint8_t, 32> seed);
  // Loads the key at `path`, or creates one there (parents included) when the path cannot be
  // examined. A file of any size other than 32 bytes is an error and is never touched.
  static Result<Identity> load_or_create(const std::filesystem::path& path);

  // The public key as 64 lower-case hex digits, in byte order.
  std::string iroh_id() const;
  const PublicKey& public_key() const { return public_key_; }
  // The seed, in the form the peer-to-peer endpoint takes as its secret key.
  SecretKey iroh_secret() const { return seed_; }
  // An Ed25519 signature of `message`.
  Result<Signature> sign(std::span<const std::uint8_t> message) const;

 private:
  Identity(const SecretKey& seed, const PublicKey& public_key) : seed_(seed), public_key_(public_key) {}

  SecretKey seed_;
  PublicKey public_key_;
};

}  // namespace kavor
