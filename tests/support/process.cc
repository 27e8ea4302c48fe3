/*
 * Starts programs for tests and collects what they print, either to completion in one call or in
 * the background. Both ways go through spawn(), which returns the parent's ends of three pipes and
 * puts the child in its own process group. run_process() polls those pipes itself until both
 * outputs end or the deadline passes, while RunningProcess leaves the reading to a thread. That
 * thread and the waiting callers share one Shared object under its mutex, and it is marked
 * finished only after the read loop has ended and the child is reaped.
 */
#include "support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kavor::testing {

namespace {

std::vector<std::string> build_env(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // Splitting at the first '=' keeps later ones in the value: "A=b=c" gives the name A and the
    // value "b=c".
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value)
      merged[name] = *value;
    else
      merged.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

// A started child in its own process group, with its standard input, output and error on pipes
// whose parent ends are returned here.
struct Spawned {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

Spawned spawn(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps these descriptors out of programs that other threads start meanwhile; an
  // inherited write end would hold a pipe open and delay its end-of-file. The dup2 copies in the
  // child do not carry the flag, so they survive execve.
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  // Strings and pointer arrays are built before fork because the child of a multi-threaded process
  // may make only async-signal-safe calls until execve. The pointers refer into env and args, so
  // neither may change afterwards.
  std::vector<std::string> env = build_env(options.env);
  std::vector<char*> env_ptrs;
  for (auto& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs;
  for (auto& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::setpgid(0, 0);
    // A failed directory change shows up to the parent as exit code 126, a failed execve as 127.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  return {pid, in_pipe[1], out_pipe[0], err_pipe[0]};
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Spawned child = spawn(argv, options);
  pid_t pid = child.pid;

  ProcessResult result;
  std::size_t written = 0;
  int in_fd = child.in;
  ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  // With nothing to send, closing at once lets a child that reads its input see end-of-file.
  if (options.stdin_text.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  int out_fd = child.out, err_fd = child.err;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  ::signal(SIGPIPE, SIG_IGN);
  // Ends when both outputs are closed, not when the child exits, so a descendant still holding a
  // pipe keeps the loop going up to the deadline.
  while (out_fd >= 0 || err_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Output read so far stays in the result. The child calls setpgid itself, so its group may
      // not exist yet; the second kill reaches it by pid in that case.
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    // Each round waits a second at most: with 30000 ms left it waits up to 1000, with 250 left up
    // to 250.
    int r = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = ::write(in_fd, options.stdin_text.data() + written, options.stdin_text.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // Feeding stops when all is written or a write fails, as with EPIPE once the child has
        // closed its input. SIGPIPE is ignored above so that such a write returns an error instead
        // of ending the test process.
        if (w < 0 || written == options.stdin_text.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      std::string& sink = fds[i].fd == out_fd ? result.out : result.err;
      if (got > 0) {
        sink.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit with code 3 gives exit_code 3 and signal 0; a death by SIGKILL leaves exit_code at -1
  // and sets signal to 9.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::string node_binary() { return std::string(KAVOR_BINARY_DIR_SUPPORT) + "/kavor-node"; }

ProcessOptions node_options(const std::filesystem::path& home) {
  ProcessOptions o;
  for (const char* name :
       {"KAVOR_COORDINATOR", "KAVOR_JOIN_TOKEN", "KAVOR_ACCESS_CLIENT_ID", "KAVOR_ACCESS_CLIENT_SECRET",
        "KAVOR_ENGINE_BIN", "KAVOR_CACHE_DIR", "KAVOR_SERVE_URL", "XDG_CONFIG_HOME"}) {
    o.env[name] = std::nullopt;
  }
  o.env["KAVOR_CONFIG"] = (home / "kavor.toml").string();
  o.env["KAVOR_NODE_KEY"] = (home / "node.key").string();
  o.env["KAVOR_UI_PORT"] = std::to_string(free_tcp_port());
  o.env["HOME"] = home.string();
  return o;
}

int free_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick a free port, which getsockname reads back. Closing the socket
  // releases it, so the port is not reserved for the caller.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// State shared by the reader thread and the callers. The mutex guards the output, status and
// finished flag; changed is notified after new output and after the exit.
struct RunningProcess::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::string out, err;
  bool finished = false;
  int status = 0;
  std::thread reader;
};

// Only env and cwd of the options take effect here: standard input is closed straight away, and
// stdin_text and timeout are not used.
RunningProcess::RunningProcess(const std::vector<std::string>& argv, const ProcessOptions& options)
    : shared_(std::make_shared<Shared>()) {
  Spawned child = spawn(argv, options);
  pid_ = child.pid;
  ::close(child.in);
  // The thread gets copies of the pid and the shared pointer, so it never touches the
  // RunningProcess object itself.
  int pid = pid_;
  shared_->reader = std::thread([shared = shared_, out_fd = child.out, err_fd = child.err, pid] {
    int fds[2] = {out_fd, err_fd};
    int open = 2;
    while (open > 0) {
      pollfd p[2];
      int n = 0;
      for (int fd : fds)
        if (fd >= 0) p[n++] = {fd, POLLIN, 0};
      if (::poll(p, n, 1000) < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        if (!p[i].revents) continue;
        char buf[65536];
        ssize_t got = ::read(p[i].fd, buf, sizeof buf);
        // p holds only the open pipes, so its index does not name the stream: once standard output
        // is closed, standard error sits in p[0].
        int which = p[i].fd == fds[0] ? 0 : 1;
        if (got > 0) {
          std::lock_guard lock(shared->mutex);
          (which == 0 ? shared->out : shared->err).append(buf, static_cast<std::size_t>(got));
          shared->changed.notify_all();
        } else if (got == 0 || errno != EINTR) {
          ::close(fds[which]);
          fds[which] = -1;
          --open;
        }
      }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(shared->mutex);
    shared->status = status;
    shared->finished = true;
    shared->changed.notify_all();
  });
}

RunningProcess::~RunningProcess() {
  {
    std::lock_guard lock(shared_->mutex);
    // After finished is set the pid has been reaped and the system may reuse it, so no signal is
    // sent then.
    if (!shared_->finished) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
    }
  }
  shared_->reader.join();
}

std::optional<std::size_t> RunningProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout,
                                                           std::size_t from) {
  std::unique_lock lock(shared_->mutex);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The search comes before the finished check, so text printed by a program that has already
    // exited is still found. With output "ready\nready\n", searching "ready" from 0 returns 5, and
    // searching again from 5 returns 11.
    if (from <= shared_->out.size()) {
      auto at = shared_->out.find(text, from);
      if (at != std::string::npos) return at + text.size();
    }
    if (shared_->finished) return std::nullopt;
    if (shared_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last look, since the text may have arrived just as the deadline passed.
      auto at = shared_->out.find(text, from);
      if (at != std::string::npos) return at + text.size();
      return std::nullopt;
    }
  }
}

std::string RunningProcess::out() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->out;
}

std::string RunningProcess::err() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->err;
}

// Signals the child alone, not its process group.
void RunningProcess::signal(int signo) { ::kill(pid_, signo); }

std::optional<int> RunningProcess::wait_exit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mutex);
  if (!shared_->changed.wait_for(lock, timeout, [&] { return shared_->finished; })) return std::nullopt;
  if (WIFEXITED(shared_->status)) return WEXITSTATUS(shared_->status);
  return std::nullopt;
}

}  // namespace kavor::testing
