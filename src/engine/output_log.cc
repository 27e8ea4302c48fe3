#include "engine/output_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "log.h"

namespace kavor::engine {

namespace fs = std::filesystem;

namespace {

std::string system_text(int code) { return std::error_code(code, std::system_category()).message(); }

// What one wake-up of a finishing reader takes from the pipe at most: more than a pipe holds,
// yet an end even when something that outlived the child keeps writing.
constexpr std::size_t kFinalDrain = 4 << 20;

// `path` opened for appending, refusing anything but a regular file (a FIFO put in its place
// would block the open).
Result<UniqueFd> open_for_append(const fs::path& path, bool truncate) {
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (truncate ? O_TRUNC : 0);
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd) return fail(Error(system_text(errno)).context("opening " + path.string()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error(system_text(errno)).context("opening " + path.string()));
  if (!S_ISREG(st.st_mode)) return fail(Error("not a regular file").context("opening " + path.string()));
  return fd;
}

}  // namespace

// The log file and its one older generation. Used by the reader thread alone once it runs.
struct OutputLog::File {
  fs::path path;
  UniqueFd fd;
  std::uint64_t size = 0;   // bytes in the current file
  std::uint64_t limit = 1;  // bytes the current file may hold

  Result<void> append(std::string_view data) {
    while (!data.empty()) {
      const std::uint64_t room = limit > size ? limit - size : 0;
      if (data.size() <= room) return write(data);
      // Cut after the last line end that fits, so that lines stay whole across the two files;
      // only a line longer than the whole bound is split.
      std::size_t take = 0;
      auto end = data.substr(0, static_cast<std::size_t>(room)).rfind('\n');
      if (end != std::string_view::npos) {
        take = end + 1;
      } else if (size == 0) {
        take = static_cast<std::size_t>(room);
      }
      if (take > 0) {
        if (auto written = write(data.substr(0, take)); !written) return written;
        data.remove_prefix(take);
      }
      if (auto rotated = rotate(); !rotated) return rotated;
    }
    return {};
  }

  Result<void> write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Error(system_text(errno)).context("writing " + path.string()));
      data.remove_prefix(static_cast<std::size_t>(n));
      size += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  // The full file becomes "<path>.1"; a file that cannot be renamed is emptied instead.
  Result<void> rotate() {
    fs::path older = path;
    older += ".1";
    if (::rename(path.c_str(), older.c_str()) == 0) {
      auto fresh = open_for_append(path, true);
      if (!fresh) return fail(fresh.error());
      fd = std::move(*fresh);
    } else if (::ftruncate(fd.get(), 0) != 0) {
      return fail(Error(system_text(errno)).context("emptying " + path.string()));
    }
    size = 0;
    return {};
  }
};

Result<std::unique_ptr<OutputLog>> OutputLog::open(const fs::path& path, std::uint64_t limit,
                                                   std::string_view heading) {
  auto fd = open_for_append(path, false);
  if (!fd) return fail(fd.error());
  auto file = std::make_unique<File>();
  file->path = path;
  file->fd = std::move(*fd);
  file->limit = std::max<std::uint64_t>(limit, 1);
  struct stat st {};
  if (::fstat(file->fd.get(), &st) == 0) file->size = static_cast<std::uint64_t>(st.st_size);
  if (auto written = file->append(std::string(heading) + "\n"); !written) return fail(written.error());

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(Error(system_text(errno)).context("making the engine's output pipe"));
  UniqueFd read_end(ends[0]), write_end(ends[1]);
  if (::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) {
    return fail(Error(system_text(errno)).context("making the engine's output pipe"));
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(Error(system_text(errno)).context("making the engine's output pipe"));

  std::unique_ptr<OutputLog> log(
      new OutputLog(std::move(file), std::move(read_end), std::move(write_end), std::move(wake)));
  try {
    log->reader_ = std::thread([reader = log.get()] { reader->read_loop(); });
  } catch (const std::system_error& e) {
    return fail(Error(e.what()).context("starting the engine's output reader"));
  }
  return log;
}

OutputLog::OutputLog(std::unique_ptr<File> file, UniqueFd read_end, UniqueFd write_end, UniqueFd wake)
    : file_(std::move(file)),
      path_(file_->path),
      read_end_(std::move(read_end)),
      child_end_(std::move(write_end)),
      wake_(std::move(wake)) {}

OutputLog::~OutputLog() { finish(); }

void OutputLog::finish() {
  if (!reader_.joinable()) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  try {
    reader_.join();
  } catch (const std::system_error&) {
    // Only a join from the reader itself fails, and the reader never finishes itself.
  }
}

void OutputLog::read_loop() {
  try {
    std::vector<char> buffer(64 << 10);
    for (;;) {
      pollfd fds[2] = {{read_end_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        // Should poll ever fail for want of memory, the child must still be read, or it blocks.
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      const bool finishing = fds[1].revents != 0;
      std::size_t budget = finishing ? kFinalDrain : buffer.size();
      bool ended = false;
      while (budget > 0) {
        ssize_t n = ::read(read_end_.get(), buffer.data(), std::min(buffer.size(), budget));
        if (n > 0) {
          take({buffer.data(), static_cast<std::size_t>(n)});
          budget -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          ended = n == 0 || errno != EAGAIN;
          break;
        }
      }
      if (ended || finishing) return;
    }
  } catch (const std::exception&) {
    // Out of memory: the lines read so far stay; nothing more can be done for the rest.
  }
}

void OutputLog::take(std::string_view bytes) {
  if (file_) {
    if (auto written = file_->append(bytes); !written) {
      file_.reset();
      std::string problem = written.error().message() + "; later output is not kept on disk";
      tracing_line("engine log: " + problem);
      std::lock_guard lock(mutex_);
      problem_ = std::move(problem);
    }
  }
  std::lock_guard lock(mutex_);
  while (!bytes.empty()) {
    auto end = bytes.find('\n');
    std::string_view piece = bytes.substr(0, end);
    if (partial_.size() < kTailLineBytes) partial_.append(piece.substr(0, kTailLineBytes - partial_.size()));
    if (end == std::string_view::npos) break;
    keep_line(std::exchange(partial_, {}));
    bytes.remove_prefix(end + 1);
  }
}

void OutputLog::keep_line(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  lines_.push_back(std::move(line));
  while (lines_.size() > kTailLines) lines_.pop_front();
}

EngineOutput OutputLog::tail() const {
  EngineOutput out;
  out.file = path_;
  std::lock_guard lock(mutex_);
  out.lines.assign(lines_.begin(), lines_.end());
  if (!partial_.empty()) {
    out.lines.push_back(partial_);
    if (out.lines.size() > kTailLines) out.lines.erase(out.lines.begin());
  }
  out.problem = problem_;
  return out;
}

}  // namespace kavor::engine
