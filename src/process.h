// Child processes the node starts: the engine's programs, the device and accelerator probes and
// the browser opener. One fork/exec routine serves them all, spawned without a shell.
//
// A child gets an empty signal mask and the default actions for SIGINT, SIGTERM and SIGPIPE,
// whatever the node's own threads block or ignore, and none of the node's descriptors beyond
// standard input, output and error. It inherits the environment (but for what its options set)
// and the working directory. By
// default it receives SIGKILL when the thread that spawned it ends (Linux's parent-death signal),
// so a node killed outright never leaves one running; spawn from a thread that lives as long as
// the child should (the node's runtime threads do).
//
// A `Child` is not thread-safe; its owner serialises access (the engine keeps it under a mutex).
// The free functions may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kavor::process {

// How a child ended.
struct ExitStatus {
  bool signaled = false;  // killed by a signal; `code` is then meaningless
  int code = 0;           // exit code when not signaled
  int signal = 0;         // the signal when signaled
};

struct SpawnOptions {
  bool search_path = false;      // a program name without "/" is looked up on PATH
  bool null_stdin = false;       // standard input from /dev/null instead of the node's
  bool null_stdout = false;      // standard output to /dev/null instead of the node's
  bool null_stderr = false;      // standard error to /dev/null instead of the node's
  bool die_with_spawner = true;  // SIGKILL when the spawning thread ends
  // When not -1: standard output and error both go there. The caller keeps its descriptor.
  int output_fd = -1;
  // Environment entries (name, value) set in the child, replacing any of the same name.
  std::vector<std::pair<std::string, std::string>> env;
};

class Child {
 public:
  // Starts `program` with `args` (argv[0] is args[0], or the program path when `args` is
  // empty). Fails with the operating system's error when the program cannot be started (exec
  // failures included).
  static std::expected<Child, std::error_code> spawn(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     const SpawnOptions& options = {});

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

  // Hands the child over to a thread of its own that reaps it whenever it ends; afterwards
  // nothing is held. For a program that is left to finish on its own.
  void detach();

 private:
  friend struct Spawner;
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;  // -1 once reaped, detached or moved from
};

// What a program wrote to standard output, and how it ended.
struct Captured {
  std::string output;
  ExitStatus status;
};

// Runs `program` with `args` to completion with its standard output captured; `null_stdout` is
// ignored. Fails when it cannot be started or waited for.
std::expected<Captured, std::error_code> capture(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 const SpawnOptions& options = {});

// Raises this process's soft limit on open descriptors to its hard limit, so that a flood of
// connections meets the servers' own caps before the system's; children inherit it. The soft
// limit in force afterwards, none when it is unlimited or cannot be read.
std::optional<std::uint64_t> raise_descriptor_limit();

}  // namespace kavor::process
