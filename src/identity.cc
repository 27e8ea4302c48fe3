#include "identity.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "hex.h"
#include "private_file.h"

namespace kavor {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

Error openssl_error(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return Error(text).context(std::string(what));
}

Result<Pkey> private_key(std::span<const std::uint8_t, 32> seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return fail(openssl_error("deriving the ed25519 key"));
  return key;
}

// Wipes a buffer holding seed bytes read from disk.
struct WipedBuffer {
  std::array<std::uint8_t, 33> bytes{};
  std::size_t size = 0;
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

SecretKey::SecretKey(std::span<const std::uint8_t, 32> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}
SecretKey::SecretKey(const SecretKey& other) : bytes_(other.bytes_) {}
SecretKey& SecretKey::operator=(const SecretKey& other) {
  bytes_ = other.bytes_;
  return *this;
}
SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Result<Identity> Identity::from_seed(std::span<const std::uint8_t, 32> seed) {
  auto key = private_key(seed);
  if (!key) return std::unexpected(key.error());
  PublicKey public_key{};
  std::size_t length = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), public_key.data(), &length) != 1 ||
      length != public_key.size())
    return fail(openssl_error("deriving the ed25519 public key"));
  return Identity(SecretKey(seed), public_key);
}

Result<Identity> Identity::generate() {
  std::array<std::uint8_t, 32> seed{};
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
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) return fail(Error(ec.message()).context("creating " + parent.string()));
    }
    auto secret = identity->iroh_secret();
    if (auto ok = private_file::create_new_private(path, secret.bytes()); !ok)
      return std::unexpected(ok.error());
    return identity;
  }

  WipedBuffer content;
  if (auto read = read_key_file(path, content); !read) return std::unexpected(read.error());
  if (content.size != 32) return fail(path.string() + " is not a 32-byte key");
  return from_seed(std::span<const std::uint8_t, 32>(content.bytes.data(), 32));
}

std::string Identity::iroh_id() const { return identity::hex(public_key_); }

Result<Identity::Signature> Identity::sign(std::span<const std::uint8_t> message) const {
  auto key = private_key(seed_.bytes());
  if (!key) return std::unexpected(key.error());
  MdCtx ctx(EVP_MD_CTX_new());
  Signature signature{};
  std::size_t length = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
      length != signature.size())
    return fail(openssl_error("signing with the node key"));
  return signature;
}

namespace identity {

bool verify(const Identity::PublicKey& public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature) {
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                       public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok = key && ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                             message.size()) == 1;
  ERR_clear_error();
  return ok;
}

std::string hex(std::span<const std::uint8_t, 32> bytes) { return lower_hex(bytes); }

}  // namespace identity
}  // namespace kavor
