// One child process owned by the node: spawned without a shell, killed and reaped by its owner.
//
// The child inherits standard input, output and error, the environment and the working
// directory. It is set up to receive SIGKILL when the thread that spawned it ends (Linux's
// parent-death signal), so a node killed outright never leaves an engine running; spawn from a
// thread that lives as long as the child should (the node's runtime threads do).
//
// A `Child` is not thread-safe; its owner serialises access (the engine keeps it under a mutex).
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace kavor::engine {

// How a child ended.
struct ExitStatus {
  bool signaled = false;  // killed by a signal; `code` is then meaningless
  int code = 0;           // exit code when not signaled
  int signal = 0;         // the signal when signaled
};

class Child {
 public:
  // Starts `program` with `args` (argv[0] is the program path). Fails with the operating
  // system's error when the program cannot be started (exec failures included).
  static std::expected<Child, std::error_code> spawn(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills and reaps the child if it is still held.
  ~Child();

  pid_t pid() const { return pid_; }

  // The exit status when the child has ended (it is then reaped), nullopt while it runs.
  // Never blocks.
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait();

  // Waits for the child to end and reaps it.
  std::expected<ExitStatus, std::error_code> wait();

  // SIGKILL, then wait for the exit. Errors are ignored; afterwards nothing is held.
  void kill_and_wait();

 private:
  friend std::expected<std::string, std::error_code> run_capturing_output(
      const std::filesystem::path&, const std::vector<std::string>&);
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;  // -1 once reaped or moved from
};

// Runs `program` with `args` to completion and returns what it wrote to standard output
// (standard error stays the node's). Fails when it cannot be started.
std::expected<std::string, std::error_code> run_capturing_output(
    const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace kavor::engine
