// Runs a real program for a test and captures what it printed.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavor::testing {

struct ProcessResult {
  int exit_code = -1;   // -1 when killed by a signal or timed out
  int signal = 0;       // the signal that ended it, if any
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

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();

}  // namespace kavor::testing
