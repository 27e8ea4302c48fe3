/*
 * Creates, stores and reloads the node's key seed, and signs with it. New and loaded seeds both
 * pass through `from_seed`, which derives the public key, so the two halves of an Identity belong
 * together. Buffers that hold a seed for a while are wiped by destructors, which covers the error
 * returns as well.
 */
#include "identity.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "hex.h"
#include "openssl_error.h"
#include "private_file.h"

namespace kavor {
namespace {

// Wipes a buffer holding seed bytes read from disk.
struct WipedBuffer {
  // One byte more than a key: a longer file fills all 33 and is told apart from one of exactly 32.
  std::array<std::uint8_t, 33> bytes{};
  std::size_t size = 0;
  // A plain memset on a dying object may be optimised away; OPENSSL_cleanse is not.
  ~WipedBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Error system_error(int code, const std::filesystem::path& path) {
  return os_error(code).context("reading " + path.string());
}

// Reads at most 33 bytes: enough to tell a key file from anything else.
Result<void> read_key_file(const std::filesystem::path& path, WipedBuffer& content) {
  auto fd = private_file::open_regular(path);
  if (!fd) return fail(fd.error().context("reading " + path.string()));
  std::size_t filled = 0;
  // A read may deliver fewer bytes than asked for or be interrupted by a signal, so it repeats
  // until the buffer is full or the file ends.
  while (filled < content.bytes.size()) {
    ssize_t n = ::read(fd->get(), content.bytes.data() + filled, content.bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_error(errno, path));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  content.size = filled;
  return {};
}

}  // namespace

SecretKey::SecretKey(std::span<const std::uint8_t, 32> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }
// Declaring the copy operations also suppresses the implicit moves: moving a SecretKey copies it,
// and the source is still wiped by its own destructor.
SecretKey::SecretKey(const SecretKey& other) : bytes_(other.bytes_) {}
SecretKey& SecretKey::operator=(const SecretKey& other) {
  bytes_ = other.bytes_;
  return *this;
}
SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Result<Identity> Identity::from_seed(std::span<const std::uint8_t, 32> seed) {
  auto public_key = ed25519::public_key(seed);
  if (!public_key) return std::unexpected(public_key.error());
  return Identity(SecretKey(seed), *public_key);
}

Result<Identity> Identity::generate() {
  std::array<std::uint8_t, 32> seed{};
  // Declared after `seed` and therefore destroyed before it, so the wipe touches live memory. It
  // runs after the return value has been built from the seed.
  struct Wipe {
    std::array<std::uint8_t, 32>& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{seed};
  if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1)
    return fail(openssl_error("drawing a new node key"));
  return from_seed(seed);
}

Result<Identity> Identity::load_or_create(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    auto identity = generate();
    if (!identity) return identity;
    std::filesystem::path parent = path.parent_path();
    // A bare file name has an empty parent, and then there is no directory to create.
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) return fail(Error(ec.message()).context("creating " + parent.string()));
    }
    auto secret = identity->iroh_secret();
    // The identity is handed out only once its seed is stored; otherwise the node could show an id
    // that it loses at the next start.
    if (auto ok = private_file::create_new_private(path, secret.bytes()); !ok) return std::unexpected(ok.error());
    return identity;
  }

  WipedBuffer content;
  if (auto read = read_key_file(path, content); !read) return std::unexpected(read.error());
  // A size of 33 stands for 33 or more. Checking before `from_seed` keeps the zero padding of a
  // short file from becoming part of a key.
  if (content.size != 32) return fail(path.string() + " is not a 32-byte key");
  return from_seed(std::span<const std::uint8_t, 32>(content.bytes.data(), 32));
}

std::string Identity::iroh_id() const { return lower_hex(public_key_); }

Result<Identity::Signature> Identity::sign(std::span<const std::uint8_t> message) const {
  return ed25519::sign(seed_.bytes(), message);
}

}  // namespace kavor
