// The engine adapter: the one place that starts, watches and stops the inference programs.
//
// `Engine` hides llama.cpp's programs behind eight operations; the supervisor owns the node's
// one engine (made by `for_paths`) and drives it from a single task. `start` only spawns the
// program and returns; readiness is learned by polling `health`, which probes the program's
// loopback port from a thread of its own. Engine operations block the caller only briefly
// (spawning; a head's device probe unless `use_local_device` answered it first). An engine may be
// used from several threads: its child state is guarded by one mutex.
//
// The free functions find the engine programs on disk for the run loop, the setup commands and
// the status view; they touch only the file system.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/messages.h"

namespace kavor::engine {

// Build tag of the llama.cpp programs this adapter is written for.
inline constexpr std::string_view kBuild = "b11669-620d2225c";
// Loopback port of a stage's RPC server.
inline constexpr std::uint16_t kStageRpcPort = 50052;
// The head reaches stage n through the tunnel listener on 127.0.0.1 port kFirstTunnelPort + n.
inline constexpr std::uint16_t kFirstTunnelPort = 47200;

inline constexpr std::string_view kServerProgram = "llama-server";
inline constexpr std::string_view kRpcServerProgram = "ggml-rpc-server";
inline constexpr std::string_view kOldRpcServerProgram = "rpc-server";  // presence check only

// What the supervisor asks an engine to run.
struct StartSpec {
  proto::Role role = proto::Role::Whole;
  std::string entry_hash;                      // also names the cached weight file
  std::optional<std::filesystem::path> model;  // the GGUF file; Whole and Head only
  std::optional<proto::LayerRange> layers;     // Stage only
  std::vector<proto::Peer> peers;              // the role assignment's peers, in its order
  proto::Allocation allocation;                // only `threads` is read
  std::uint32_t context_size = 4096;
  std::uint16_t port = 0;                 // loopback HTTP port for Whole and Head; ignored for Stage
  std::optional<std::string> model_name;  // what answers call the model; Whole and Head only
};

// Why `start` refused or failed; `message()` is the sentence the operator sees.
struct EngineError {
  enum class Kind {
    BinaryMissing,
    ModelRequired,
    ModelNotAllowed,
    LayersRequired,
    NoStages,
    AlreadyRunning,
    Spawn,
    Files
  };
  Kind kind = Kind::AlreadyRunning;
  std::filesystem::path program = {};     // BinaryMissing
  proto::Role role = proto::Role::Whole;  // ModelRequired, ModelNotAllowed, LayersRequired
  std::string os_error = {};              // Spawn, Files: the operating system's error text

  static EngineError binary_missing(std::filesystem::path program) { return {Kind::BinaryMissing, std::move(program)}; }
  static EngineError about_role(Kind kind, proto::Role role) { return {kind, {}, role}; }
  static EngineError spawn(std::string os_error) { return {Kind::Spawn, {}, proto::Role::Whole, std::move(os_error)}; }
  static EngineError plain(Kind kind) { return {kind}; }
  // The engine's log file or cache directory could not be made ready.
  static EngineError files(std::string os_error) { return {Kind::Files, {}, proto::Role::Whole, std::move(os_error)}; }

  std::string message() const;
};

// What `health` reports.
struct EngineHealth {
  enum class State { Stopped, Starting, Ready, Failed };
  State state = State::Stopped;
  std::string message;  // Failed only
  int signal = 0;       // Failed by a signal: its number

  static EngineHealth failed(std::string message) { return {State::Failed, std::move(message)}; }
  static EngineHealth killed(int signal) { return {State::Failed, "engine was killed by a signal", signal}; }
  // The message with the signal named, for log lines: "... (signal 6, SIGABRT)".
  std::string described() const;
  friend bool operator==(const EngineHealth&, const EngineHealth&) = default;
};

// The end of what an engine's program wrote, so that a failure can be explained.
struct EngineOutput {
  std::filesystem::path file;          // the program's log file; empty when it had none
  std::vector<std::string> lines;      // its last lines, oldest first, as written (not escaped)
  std::optional<std::string> problem;  // why the file stopped being written, when it did
};

// The interface the supervisor drives, in slot order. (`class`, the first operation's name, is
// a keyword here, hence `engine_class`.)
class Engine {
 public:
  virtual ~Engine() = default;

  // Always llamacpp for this adapter.
  virtual proto::EngineClass engine_class() const = 0;
  // The build tag of the programs this adapter was written for; the programs are not asked.
  virtual std::string build() const = 0;
  // Spawns the program for `spec` and returns without waiting for it to answer.
  virtual std::expected<void, EngineError> start(const StartSpec& spec) = 0;
  // Kills (SIGKILL) and reaps the child, if any. Never fails.
  virtual void stop() = 0;
  // `dir` / "<entry_hash>.gguf".
  virtual std::filesystem::path model_path(const std::filesystem::path& dir, std::string_view entry_hash) const = 0;
  // "gguf".
  virtual std::string model_extension() const = 0;
  // The served model while the child answers: empty or one element.
  virtual std::vector<proto::Residency> residency() = 0;
  // Polls the child without waiting for it or for the network.
  virtual EngineHealth health() = 0;

  // A self-contained job that finds the local accelerator a head names; it runs a program, so
  // run it off the I/O threads and hand its answer to `use_local_device`. Empty when the engine
  // needs none.
  virtual std::function<std::optional<std::string>()> local_device_probe() const { return {}; }
  virtual void use_local_device(std::optional<std::string>) {}

  // The end of the output of the running child, or of the last one once it ended (until the
  // next start). Empty when the engine keeps none.
  virtual EngineOutput output_tail() const { return {}; }
};

// llama.cpp's own cache directory inside the node's cache (given to the programs as LLAMA_CACHE;
// the RPC server keeps its tensor cache in its "rpc"): `cache_dir` / "llama.cpp".
std::filesystem::path engine_cache_dir(const std::filesystem::path& cache_dir);

// Where `program` writes its output: `cache_dir` / "logs" / (program + ".log"), and its one older
// generation beside it with ".1" appended.
std::filesystem::path engine_log_file(const std::filesystem::path& cache_dir, std::string_view program);

// Which engine programs a directory holds.
struct BinaryCheck {
  bool found = false;      // llama-server is there
  bool can_stage = false;  // ggml-rpc-server (or the older rpc-server) is there

  // What to tell the user about what is missing in `dir`; empty when nothing is.
  std::string advice(const std::string& dir) const;
};

// A new llama.cpp engine running the programs in `bin_dir`. Does no I/O.
std::unique_ptr<Engine> for_paths(const std::filesystem::path& bin_dir, const std::filesystem::path& cache_dir);

// Which programs `dir` holds; an empty `dir` holds none.
BinaryCheck binaries_present(const std::filesystem::path& dir);

// The engine directory packaged beside the running executable, if there is one.
std::optional<std::filesystem::path> bundled_dir();

// The packaged engine directory for an executable at `executable`: `engine` beside it, or
// `Resources/engine` one level up, whichever holds a regular file `llama-server` first.
std::optional<std::filesystem::path> bundled_dir_for(const std::filesystem::path& executable);

// `configured` when it holds llama-server, else the packaged directory, else `configured`.
std::string resolve_bin_dir(const std::string& configured);

}  // namespace kavor::engine
