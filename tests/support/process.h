// Runs a real program for a test and captures what it printed.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavor::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or timed out
  int signal = 0;      // the signal that ended it, if any
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::optional<std::string>> env;  // nullopt removes the variable
  std::string stdin_text;
  std::chrono::milliseconds timeout{30000};
  std::string cwd;
};

// Runs argv[0] (a path) with the arguments, feeding stdin_text and closing stdin.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Path of the built node executable.
std::string node_binary();

// Options for running the node from `home` alone: config and key under `home`, HOME there too, a
// free control page port, and none of the caller's node settings (KAVOR_*, XDG_CONFIG_HOME).
ProcessOptions node_options(const std::filesystem::path& home);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();

}  // namespace kavor::testing

namespace kavor::testing {

// A program started in the background whose output is collected as it comes, so a test can
// wait for a line, send it a signal and see how it ends. Killed (its process group too) and
// reaped on destruction.
class RunningProcess {
 public:
  RunningProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  int pid() const { return pid_; }
  // Waits until standard output holds `text` at or after byte `from`; returns the offset just
  // past it, or nullopt on time-out or exit.
  std::optional<std::size_t> wait_for_output(const std::string& text, std::chrono::milliseconds timeout,
                                             std::size_t from = 0);
  std::string out() const;
  std::string err() const;
  void signal(int signo);
  // Waits for the exit; the exit code, or nullopt on time-out (or when killed by a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  struct Shared;
  int pid_ = -1;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kavor::testing
