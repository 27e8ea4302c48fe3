/*
 * Turns engine states and errors into text for people and finds the directory that holds the
 * engine programs. `resolve_bin_dir` ties the search together: it tests the configured directory
 * with `binaries_present`, then looks near the running executable through `bundled_dir`. The file
 * checks use the `error_code` overloads, so a path that cannot be examined counts as absent rather
 * than throwing.
 */
#include "engine/engine.h"

#include <string.h>
#include <unistd.h>

#include <system_error>

#include "engine/llamacpp.h"
#include "text/utf8.h"

namespace kavor::engine {

namespace fs = std::filesystem;

std::string EngineHealth::described() const {
  // Signal 0 means no signal was recorded. Signal 9 appends " (signal 9, SIGKILL)", and a number
  // without a known abbreviation appends the number alone.
  if (signal == 0) return message;
  const char* name = ::sigabbrev_np(signal);
  return message + " (signal " + std::to_string(signal) + (name ? ", SIG" + std::string(name) : "") + ")";
}

std::string EngineError::message() const {
  std::string who(proto::display(role));
  switch (kind) {
    case Kind::BinaryMissing:
      return "engine binary not found: " + program.string();
    case Kind::ModelRequired:
      return who + " requires a model file but none was supplied";
    case Kind::ModelNotAllowed:
      return who + " must not be given a model file; its head pushes the tensors";
    case Kind::LayersRequired:
      return who + " requires a layer range";
    case Kind::NoStages:
      return "a head requires at least one stage peer";
    case Kind::AlreadyRunning:
      return "already running; stop it first";
    case Kind::Spawn:
      return "spawning the engine failed: " + os_error;
    case Kind::Files:
      return "preparing the engine's files failed: " + os_error;
  }
  // Reached only for a value outside the enumerators, since each case above returns.
  return "engine error";
}

std::string BinaryCheck::advice(const std::string& dir) const {
  // The order matters: a missing server is reported before a missing RPC server. Only the first
  // text can name a directory, so an empty `dir` gets the general advice, and an empty result
  // means there is nothing to say.
  if (!found && !dir.empty()) {
    return "no engine found in " + dir +
           ". No published llama.cpp build ships the RPC backend, so it has to be built from "
           "source.";
  }
  if (!found) {
    return "no engine found. A packaged download carries one in `engine` beside the node, so if "
           "the executable was moved out of the folder it unpacked into, move it back. Otherwise "
           "build llama.cpp with the RPC backend \u2014 no published build ships it \u2014 and set "
           "KAVOR_ENGINE_BIN to it.";
  }
  if (!can_stage) {
    return "the RPC server is not in that directory, so this node can serve whole models but "
           "cannot join a partitioned group.";
  }
  return "";
}

namespace {

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::optional<fs::path> running_executable() {
  std::error_code ec;
  // On Linux this link names the executable of the current process, whatever argv[0] or the
  // working directory may be.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

}  // namespace

fs::path engine_cache_dir(const fs::path& cache_dir) { return cache_dir / "llama.cpp"; }

fs::path engine_log_file(const fs::path& cache_dir, std::string_view program) {
  return cache_dir / "logs" / (std::string(program) + ".log");
}

BinaryCheck binaries_present(const fs::path& dir) {
  BinaryCheck check;
  // An empty path joined with a program name would be relative, and the check would then search
  // the working directory.
  if (dir.empty()) return check;
  check.found = entry_exists(dir / kServerProgram);
  // Either name of the RPC server is enough, and the result does not depend on whether the main
  // server was found.
  check.can_stage = entry_exists(dir / kRpcServerProgram) || entry_exists(dir / kOldRpcServerProgram);
  return check;
}

std::optional<fs::path> bundled_dir_for(const fs::path& executable) {
  std::error_code ec;
  // Resolves symbolic links, so a node started through a link elsewhere still finds the folder it
  // really lives in. If that fails, the path is used as given.
  fs::path exe = fs::canonical(executable, ec);
  if (ec) exe = executable;
  if (!exe.has_parent_path()) return std::nullopt;
  fs::path parent = exe.parent_path();
  // The root directory is its own parent, so there is no folder to search beside it.
  if (parent == exe) return std::nullopt;
  fs::path beside = parent / "engine";
  if (regular_file(beside / kServerProgram)) return beside;
  if (parent.has_parent_path() && parent.parent_path() != parent) {
    // For /opt/a/bin/node the first place tried is /opt/a/bin/engine and the second is
    // /opt/a/Resources/engine. Both must hold the server as a regular file, which is stricter than
    // the mere existence `binaries_present` asks for.
    fs::path resources = parent.parent_path() / "Resources" / "engine";
    if (regular_file(resources / kServerProgram)) return resources;
  }
  return std::nullopt;
}

std::optional<fs::path> bundled_dir() {
  auto exe = running_executable();
  if (!exe) return std::nullopt;
  return bundled_dir_for(*exe);
}

std::string resolve_bin_dir(const std::string& configured) {
  // A configured directory that works wins over a bundled one. When neither has the server, the
  // configured text comes back unchanged, possibly empty, and `advice` words those two cases
  // differently.
  if (binaries_present(configured).found) return configured;
  if (auto bundled = bundled_dir()) return utf8::lossy(bundled->string());
  return configured;
}

}  // namespace kavor::engine
