/*
 * Starts programs with fork and exec and keeps each child's pid until it has been reaped.
 * `spawn_process` does the shared work: it prepares the arguments, forks, and waits on a
 * close-on-exec pipe that tells a successful exec from a failed one. `Child` then owns the pid,
 * and -1 marks that nothing is held, so no later call can signal or wait for a number the system
 * has reused. `run_capturing_output` adds a second pipe for standard output and drains it before
 * reaping.
 */
#include "engine/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kavor::engine {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Exit code 3 gives code 3, and death by SIGKILL gives `signaled` with signal 9 and leaves `code`
// at 0. Stopped children do not reach this, as the waits do not ask for them.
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
  std::string program;
  std::vector<std::string> args;
  // Points into the strings of `args`, so `args` must not change after construction, and a copy of
  // this struct would still point into the original.
  std::vector<char*> argv;
  int max_fd = 0;

  Prepared(const std::filesystem::path& p, const std::vector<std::string>& a)
      : program(p.string()), args(a) {
    // A non-empty list is used as it stands, so its first item becomes argv[0]; the program path
    // is filled in only for an empty list.
    if (args.empty()) args.push_back(program);
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    long open_max = ::sysconf(_SC_OPEN_MAX);
    // Bounds the fallback loop in `exec_child`, which would otherwise run very long under a huge
    // or unlimited descriptor limit.
    max_fd = open_max < 0 || open_max > 65536 ? 65536 : static_cast<int>(open_max);
  }
};

[[noreturn]] void exec_child(const Prepared& prepared, pid_t parent, int report_fd, int stdout_fd) {
  // A node killed outright (SIGKILL, a crash) must not leave its engine behind.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the parent died before the line above took effect

  // The signal mask passes through fork and exec, so signals blocked in the spawning thread would
  // stay blocked in the program.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // An ignored SIGPIPE survives exec; the engine should see the default.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);

  // The duplicate made by `dup2` does not carry close-on-exec, so standard output survives the
  // exec while the original pipe end does not.
  if (stdout_fd >= 0 && ::dup2(stdout_fd, STDOUT_FILENO) < 0) {
    int err = errno;
    [[maybe_unused]] auto n = ::write(report_fd, &err, sizeof err);
    ::_exit(127);
  }
  // The node's sockets and files are none of the engine's business.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Descriptors are marked rather than closed, because `report_fd` is among them and must still
    // carry the error if exec fails.
    for (int fd = 3; fd < prepared.max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execv(prepared.program.c_str(), prepared.argv.data());
  int err = errno;
  [[maybe_unused]] auto n = ::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

std::expected<pid_t, std::error_code> spawn_process(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args,
                                                    int stdout_fd) {
  Prepared prepared(program, args);
  int report[2];
  // Close-on-exec makes a successful exec close the write end by itself. It also keeps the pipe
  // out of programs that other threads start at the same moment.
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(last_error());
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, since the closes below may overwrite `errno`.
    auto err = last_error();
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(err);
  }
  if (pid == 0) {
    ::close(report[0]);
    exec_child(prepared, parent, report[1], stdout_fd);
  }
  ::close(report[1]);
  // The report pipe closes on a successful exec; otherwise it carries the child's errno.
  int child_errno = 0;
  ssize_t got;
  do {
    // Blocks until the child execs or fails. The parent's own write end had to be closed before
    // this, or end of file would never come. A child that dies earlier without reporting also
    // gives end of file; its pid is then returned and a later wait shows how it ended.
    got = ::read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    // The failed child has exited or is about to, and would remain a zombie if it were not reaped
    // here.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::error_code(child_errno, std::system_category()));
  }
  return pid;
}

}  // namespace

std::expected<Child, std::error_code> Child::spawn(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args) {
  auto pid = spawn_process(program, args, -1);
  if (!pid) return std::unexpected(pid.error());
  return Child(*pid);
}

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed before the new pid replaces it. Without the self-assignment
    // test this would kill the very child being kept.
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
  // With WNOHANG, 0 means the child is still running, so the pid stays held.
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
  // Once reaped, the pid may be given to another process, so it is dropped at once; a second wait
  // then fails with `no_child_process`.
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

std::expected<std::string, std::error_code> run_capturing_output(
    const std::filesystem::path& program, const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(last_error());
  auto pid = spawn_process(program, args, out[1]);
  ::close(out[1]);
  if (!pid) {
    ::close(out[0]);
    return std::unexpected(pid.error());
  }
  // Takes ownership before reading starts, so an exception while the text grows still kills and
  // reaps the child.
  Child child(*pid);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // Reading ends at end of file or on an error other than an interruption, and the text
      // gathered so far is returned. Waiting before this loop could hang, because a child that
      // fills the pipe blocks until someone reads.
      break;
    }
  }
  ::close(out[0]);
  (void)child.wait();
  return text;
}

}  // namespace kavor::engine
