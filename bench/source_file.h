// The file a bench moves: pseudo-random bytes (xorshift, so nothing compresses or repeats),
// written once and hashed on the way.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hex.h"

namespace kavor::bench {

// Writes `size` pseudo-random bytes to `path` and returns their SHA-256.
inline std::string make_source(const std::filesystem::path& path, std::uint64_t size) {
  std::vector<std::uint64_t> block(1 << 19);  // 4 MiB
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t left = size; left > 0;) {
    for (auto& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    auto n = std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t));
    EVP_DigestUpdate(ctx, block.data(), n);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  return lower_hex({digest, length});
}

}  // namespace kavor::bench
