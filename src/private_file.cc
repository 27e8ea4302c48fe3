#include "private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

#include "unique_fd.h"

namespace kavor::private_file {
namespace {

Error system_error(int code, std::string_view what, const std::filesystem::path& path) {
  return Error(system_error_text(code)).context(std::string(what) + " " + path.string());
}

Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size,
                       const std::filesystem::path& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error(errno, "writing", path));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> sync_and_close(UniqueFd& fd, const std::filesystem::path& path) {
  if (::fsync(fd.get()) != 0) return fail(system_error(errno, "syncing", path));
  if (::fchmod(fd.get(), 0600) != 0) return fail(system_error(errno, "restricting", path));
  if (fd.close() != 0) return fail(system_error(errno, "closing", path));
  return {};
}

std::string temp_suffix() {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device source;
  std::string out = ".tmp-";
  for (int i = 0; i < 10; ++i) out += digits[source() % 36];
  return out;
}

}  // namespace

std::string system_error_text(int code) { return std::generic_category().message(code); }

Result<void> create_new_private(const std::filesystem::path& path,
                                std::span<const std::uint8_t> bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(system_error(errno, "creating", path));
  if (auto ok = write_all(fd.get(), bytes.data(), bytes.size(), path); !ok) return ok;
  return sync_and_close(fd, path);
}

namespace {

// A config kept elsewhere and linked into place (a dotfiles checkout) stays linked: the file
// the link points at is the one replaced.
std::filesystem::path resolve_links(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return path;
  auto target = std::filesystem::canonical(path, ec);
  return ec ? path : target;
}

Result<void> replace_resolved(const std::filesystem::path& path, std::string_view bytes,
                              const std::function<Result<void>()>& before_rename) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::filesystem::path temp = path;
  temp += temp_suffix();

  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(system_error(errno, "creating", temp));
  auto attempt = [&]() -> Result<void> {
    if (auto ok = write_all(fd.get(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                            bytes.size(), temp);
        !ok)
      return ok;
    if (auto ok = sync_and_close(fd, temp); !ok) return ok;
    if (before_rename) {
      if (auto ok = before_rename(); !ok) return ok;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0)
      return fail(system_error(errno, "replacing", path));
    return {};
  };
  if (auto ok = attempt(); !ok) {
    ::unlink(temp.c_str());
    return ok;
  }
  // The rename is durable only once the directory entry is on disk; by now the new file is in
  // place, so a failure here is not worth reporting as a failed save.
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

}  // namespace

Result<void> replace_private(const std::filesystem::path& path, std::string_view bytes,
                             const std::function<Result<void>()>& before_rename) {
  return replace_resolved(resolve_links(path), bytes, before_rename);
}

}  // namespace kavor::private_file
