#include "private_file.h"

#include <fcntl.h>
#include <sys/file.h>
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
  return os_error(code).context(std::string(what) + " " + path.string());
}

Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size, const std::filesystem::path& path) {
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

Result<void> sync_private(UniqueFd& fd, const std::filesystem::path& path) {
  if (::fsync(fd.get()) != 0) return fail(system_error(errno, "syncing", path));
  if (::fchmod(fd.get(), 0600) != 0) return fail(system_error(errno, "restricting", path));
  return {};
}

Result<void> sync_and_close(UniqueFd& fd, const std::filesystem::path& path) {
  if (auto ok = sync_private(fd, path); !ok) return ok;
  if (fd.close() != 0) return fail(system_error(errno, "closing", path));
  return {};
}

constexpr std::string_view kTempMark = ".tmp-";
constexpr std::string_view kTempDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::size_t kTempDigitCount = 10;

std::string temp_suffix() {
  std::random_device source;
  std::string out(kTempMark);
  for (std::size_t i = 0; i < kTempDigitCount; ++i) out += kTempDigits[source() % kTempDigits.size()];
  return out;
}

// `name` is `base` followed by a suffix `temp_suffix` makes, and nothing else.
bool is_temp_name(std::string_view name, std::string_view base) {
  if (!name.starts_with(base)) return false;
  name.remove_prefix(base.size());
  if (!name.starts_with(kTempMark) || name.size() != kTempMark.size() + kTempDigitCount) return false;
  name.remove_prefix(kTempMark.size());
  return name.find_first_not_of(kTempDigits) == std::string_view::npos;
}

// A new temporary beside `path`, locked before anything is written to it so that a sweep of
// leftovers never takes it for one. A sweep that removed it in the instant before the lock
// leaves it unlinked; a fresh name is taken then. On success `owned` is the open temporary.
Result<std::filesystem::path> create_locked_temp(const std::filesystem::path& path, int& owned) {
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path temp = path;
    temp += temp_suffix();
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(system_error(errno, "creating", temp));
    // Where flock is not supported the file goes unlocked, and a sweep cannot take any lock either.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) continue;
    int error = 0;
    struct stat info {};
    if (::fstat(fd, &info) != 0)
      error = errno;
    else if (info.st_nlink > 0) {
      owned = fd;
      return temp;
    }
    ::close(fd);
    if (error != 0) {
      ::unlink(temp.c_str());
      return fail(system_error(error, "creating", temp));
    }
    if (attempt == 2) return fail(system_error(ENOENT, "creating", temp));
  }
}

}  // namespace

std::string system_error_text(int code) { return std::generic_category().message(code); }

Result<UniqueFd> open_regular(const std::filesystem::path& path) {
  // A directory keeps the system's own words; anything else that is not a file gets ours.
  auto refusal = [](mode_t mode) {
    return S_ISDIR(mode) ? os_error(EISDIR) : Error("not a regular file", ErrorKind::refused);
  };
  // Looked at before opening, so that a device is never opened at all, and again once open, in
  // case the path changed in between; without O_NONBLOCK that open could wait on a FIFO forever.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(os_error(errno));
  if (!S_ISREG(info.st_mode)) return fail(refusal(info.st_mode));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(os_error(errno));
  if (::fstat(fd, &info) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(os_error(code));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail(refusal(info.st_mode));
  }
  return Result<UniqueFd>(std::in_place, fd);
}

Result<std::string> read_regular(const std::filesystem::path& path) {
  auto fd = open_regular(path);
  if (!fd) return std::unexpected(fd.error());
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

Result<void> create_new_private(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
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
  int owned = -1;
  auto created = create_locked_temp(path, owned);
  if (!created) return fail(created.error());
  const std::filesystem::path& temp = *created;
  UniqueFd fd(owned);
  // The file stays open, and so locked, until it has its final name.
  auto attempt = [&]() -> Result<void> {
    if (auto ok = write_all(fd.get(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), temp); !ok)
      return ok;
    if (auto ok = sync_private(fd, temp); !ok) return ok;
    if (before_rename) {
      if (auto ok = before_rename(); !ok) return ok;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(system_error(errno, "replacing", path));
    return {};
  };
  if (auto ok = attempt(); !ok) {
    ::unlink(temp.c_str());
    return ok;
  }
  fd.reset();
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

bool remove_if_unlocked(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat held {
  }, named{};
  if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // The name must still lead to the file that was locked: a writer may have renamed that one
  // away and made a new one under the same name meanwhile.
  if (::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) return false;
  return ::unlink(path.c_str()) == 0;
}

std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> removed;
  std::vector<std::filesystem::path> targets{path};
  if (auto resolved = resolve_links(path); resolved != path) targets.push_back(resolved);
  for (const auto& target : targets) {
    const std::string base = target.filename().string();
    if (base.empty()) continue;
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!is_temp_name(it->path().filename().string(), base)) continue;
      if (remove_if_unlocked(it->path())) removed.push_back(it->path());
    }
  }
  return removed;
}

}  // namespace kavor::private_file
