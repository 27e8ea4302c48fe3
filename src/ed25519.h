// Ed25519 (RFC 8032) on OpenSSL: the one place the node derives, signs with and checks these keys,
// for its identity, endpoint ids, TLS and relay signatures.
//
// A private key is its 32-byte seed; callers own and wipe it. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "error.h"

namespace kavor::ed25519 {

using Seed = std::span<const std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// The public key of `seed`. Fails only when OpenSSL cannot set the key up (out of memory).
Result<PublicKey> public_key(Seed seed);

// The signature of `message` by the key of `seed`.
Result<Signature> sign(Seed seed, std::span<const std::uint8_t> message);

// True when `signature` is a valid signature of `message` by `public_key`.
bool verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature);

// True when `public_key` decodes to a point of the curve (RFC 8032 5.1.3): y below p, and an x
// for it, with x = 0 only for a clear sign bit. OpenSSL takes any 32 bytes as a public key and
// only finds out when a signature is checked, so a key from outside is checked here first.
bool is_valid_public_key(std::span<const std::uint8_t, 32> public_key);

}  // namespace kavor::ed25519
