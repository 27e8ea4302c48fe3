#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

#include "unique_fd.h"

namespace kavor::process {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

ExitStatus decode(int status) {
  ExitStatus out;
  if (WIFSIGNALED(status)) {
    out.signaled = true;
    out.signal = WTERMSIG(status);
  } else {
    out.code = WEXITSTATUS(status);
  }
  return out;
}

// Between fork and exec only async-signal-safe calls are allowed: everything the child needs
// is prepared here, before forking.
struct Prepared {
  std::vector<std::string> candidates;  // the paths to try, in order
  std::vector<std::string> args;
  std::vector<char*> argv;
  std::vector<std::string> env;  // empty: the node's own environment
  std::vector<char*> envp;
  UniqueFd null_in, null_out;  // /dev/null, when some standard stream goes there
  int max_fd = 0;

  Prepared(const std::filesystem::path& program, const std::vector<std::string>& a, const SpawnOptions& options)
      : args(a) {
    const std::string name = program.string();
    if (options.search_path && !name.empty() && name.find('/') == std::string::npos) {
      // As execvp does: PATH's directories in order, an empty one meaning the current directory.
      const char* path = std::getenv("PATH");
      std::string_view dirs = path ? path : "/bin:/usr/bin";
      for (;;) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        candidates.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + name);
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
      }
    } else {
      candidates.push_back(name);
    }
    if (args.empty()) args.push_back(name);
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (!options.env.empty()) {
      for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        const bool replaced = std::ranges::any_of(options.env, [&](const auto& set) {
          return text.size() > set.first.size() && text.starts_with(set.first) && text[set.first.size()] == '=';
        });
        if (!replaced) env.emplace_back(text);
      }
      for (const auto& [key, value] : options.env) env.push_back(key + "=" + value);
      for (auto& entry : env) envp.push_back(entry.data());
      envp.push_back(nullptr);
    }
    if (options.null_stdin) null_in = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (options.null_stdout || options.null_stderr) null_out = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    long open_max = ::sysconf(_SC_OPEN_MAX);
    max_fd = open_max < 0 || open_max > 65536 ? 65536 : static_cast<int>(open_max);
  }
};

[[noreturn]] void report_and_exit(int report_fd, int error) {
  [[maybe_unused]] auto n = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

[[noreturn]] void exec_child(const Prepared& prepared, const SpawnOptions& options, pid_t parent, int report_fd,
                             int stdout_fd) {
  if (options.die_with_spawner) {
    // A node killed outright (SIGKILL, a crash) must not leave its children behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent died before the line above took effect
  }

  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // An ignored signal stays ignored across exec; the child should see the defaults. The C library
  // refuses the signals it reserves (and SIGKILL, SIGSTOP), which is harmless here.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);

  const int sources[3] = {options.null_stdin ? prepared.null_in.get() : -1,
                          stdout_fd >= 0           ? stdout_fd
                          : options.output_fd >= 0 ? options.output_fd
                          : options.null_stdout    ? prepared.null_out.get()
                                                   : -1,
                          options.output_fd >= 0 ? options.output_fd
                          : options.null_stderr  ? prepared.null_out.get()
                                                 : -1};
  for (int target = 0; target < 3; ++target) {
    if (sources[target] < 0) continue;
    // dup2 onto itself would keep the close-on-exec flag of a descriptor opened into a free slot.
    const int done = sources[target] == target ? ::fcntl(target, F_SETFD, 0) : ::dup2(sources[target], target);
    if (done < 0) report_and_exit(report_fd, errno);
  }
  // The node's sockets and files are none of the child's business.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < prepared.max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  // As execvp does: a candidate that is not there lets the next one try, and a permission
  // refusal is what is reported when no candidate runs.
  int error = ENOENT;
  for (const auto& candidate : prepared.candidates) {
    if (prepared.envp.empty()) {
      ::execv(candidate.c_str(), prepared.argv.data());
    } else {
      ::execve(candidate.c_str(), prepared.argv.data(), prepared.envp.data());
    }
    if (error != EACCES) error = errno;
    if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) break;
  }
  report_and_exit(report_fd, error);
}

}  // namespace

// Starts children for `Child` and `capture`.
struct Spawner {
  static std::expected<pid_t, std::error_code> start(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args, const SpawnOptions& options,
                                                     int stdout_fd) {
    Prepared prepared(program, args, options);
    if ((options.null_stdin && !prepared.null_in) ||
        ((options.null_stdout || options.null_stderr) && !prepared.null_out))
      return std::unexpected(last_error());
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(last_error());
    UniqueFd report_read(report[0]), report_write(report[1]);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(last_error());
    if (pid == 0) exec_child(prepared, options, parent, report_write.get(), stdout_fd);
    report_write.reset();
    // The report pipe closes on a successful exec; otherwise it carries the child's errno.
    int child_errno = 0;
    ssize_t got;
    do {
      got = ::read(report_read.get(), &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof child_errno)) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return std::unexpected(std::error_code(child_errno, std::system_category()));
    }
    return pid;
  }

  static Child adopt(pid_t pid) { return Child(pid); }
};

std::expected<Child, std::error_code> Child::spawn(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args, const SpawnOptions& options) {
  auto pid = Spawner::start(program, args, options, -1);
  if (!pid) return std::unexpected(pid.error());
  return Child(*pid);
}

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    kill_and_wait();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

Child::~Child() { kill_and_wait(); }

std::expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
  if (pid_ < 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(last_error());
  if (r == 0) return std::optional<ExitStatus>{};
  pid_ = -1;
  return std::optional<ExitStatus>{decode(status)};
}

std::expected<ExitStatus, std::error_code> Child::wait() {
  if (pid_ < 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(last_error());
  pid_ = -1;
  return decode(status);
}

void Child::kill_and_wait() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void Child::detach() {
  if (pid_ < 0) return;
  const pid_t pid = std::exchange(pid_, -1);
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays a zombie until the node exits rather than block here.
  }
}

std::expected<Captured, std::error_code> capture(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args, const SpawnOptions& options) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(last_error());
  UniqueFd read_end(out[0]), write_end(out[1]);
  auto pid = Spawner::start(program, args, options, write_end.get());
  write_end.reset();
  if (!pid) return std::unexpected(pid.error());
  Child child = Spawner::adopt(*pid);
  Captured captured;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n > 0) {
      captured.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  read_end.reset();
  auto status = child.wait();
  if (!status) return std::unexpected(status.error());
  captured.status = *status;
  return captured;
}

std::optional<std::uint64_t> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace kavor::process
