// The llama.cpp engine: `llama-server` for Whole and Head, `ggml-rpc-server` for Stage, one
// child process at a time.
//
// Thread-safety: every method may be called from any thread. One mutex guards the child and
// what describes it, held only for quick steps (a non-blocking wait, a field copy); no method
// waits on the network. Each start runs one plain thread that watches the child's port
// (`watch_port`) and tells `health` what it saw, and one that carries the child's output to its
// log file (`OutputLog`).
//
// The programs run with LLAMA_CACHE set to `engine_cache_dir(cache_dir)`, so that what llama.cpp
// caches (the RPC server's tensors above all) stays inside the node's cache, and write their
// output to `engine_log_file(cache_dir, program)` instead of the node's log.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/output_log.h"
#include "process.h"

namespace kavor::engine {

struct PortWatch;

// A program's log file is begun anew (the full one kept as ".1") before it passes this size.
inline constexpr std::uint64_t kEngineLogLimit = 8 << 20;

struct LlamaCppPaths {
  std::filesystem::path server;               // <bin_dir>/llama-server
  std::filesystem::path rpc_server;           // <bin_dir>/ggml-rpc-server
  std::filesystem::path cache_dir;            // the node's cache: llama.cpp's cache and the logs go inside
  std::uint64_t log_limit = kEngineLogLimit;  // bytes one log file may hold
};

class LlamaCppEngine final : public Engine {
 public:
  explicit LlamaCppEngine(LlamaCppPaths paths);
  // Kills and reaps the child, as `stop` does.
  ~LlamaCppEngine() override;
  LlamaCppEngine(const LlamaCppEngine&) = delete;
  LlamaCppEngine& operator=(const LlamaCppEngine&) = delete;

  proto::EngineClass engine_class() const override { return proto::EngineClass::LlamaCpp; }
  std::string build() const override { return build_; }
  std::expected<void, EngineError> start(const StartSpec& spec) override;
  void stop() override;
  std::filesystem::path model_path(const std::filesystem::path& dir, std::string_view entry_hash) const override;
  std::string model_extension() const override { return "gguf"; }
  std::vector<proto::Residency> residency() override;
  EngineHealth health() override;
  EngineOutput output_tail() const override;

  const LlamaCppPaths& paths() const { return paths_; }

  // The program and its arguments for `spec`, or the refusal. A head's first start runs the
  // device probe (see `local_device`).
  std::expected<std::pair<std::filesystem::path, std::vector<std::string>>, EngineError> argv(const StartSpec& spec);

  // The first entry of a head's `--device` list: probed once per engine (unless
  // `use_local_device` gave the answer); none when the machine has no accelerator.
  std::optional<std::string> local_device();

  std::function<std::optional<std::string>()> local_device_probe() const override;
  void use_local_device(std::optional<std::string> device) override;

 private:
  LlamaCppPaths paths_;
  std::string build_;

  std::mutex device_mutex_;
  bool device_known_ = false;                // guarded by device_mutex_
  std::optional<std::string> local_device_;  // guarded by device_mutex_

  mutable std::mutex mutex_;
  // Guarded by mutex_: the child and what describes it.
  std::optional<process::Child> child_;
  std::unique_ptr<OutputLog> output_;  // the running child's
  EngineOutput last_output_;           // the last child's, once it ended
  std::uint16_t port_ = 0;             // 0 while stopped
  bool stage_ = false;                 // the child is an RPC server
  // What the port watcher of the current child saw; dropping it ends the watcher.
  std::shared_ptr<PortWatch> watch_;
  std::optional<std::string> resident_entry_;
  std::optional<proto::LayerRange> resident_layers_;
};

// The first usable device in a `--list-devices` listing: per line, the text before the first
// ":" trimmed, skipping headings (text with a space), "CPU" and "BLAS". None when no line fits.
std::optional<std::string> parse_device_list(std::string_view listing);

// Runs `server_path --list-devices` and parses its standard output; none when it cannot run.
std::optional<std::string> probe_local_device(const std::filesystem::path& server_path);

// Whether a TCP connection to 127.0.0.1:`port` succeeds within 500 ms (closed at once).
// False for port 0, without trying.
bool tcp_answers(std::uint16_t port);

// What a watcher thread has seen of a child's port. The engine holds one reference and the
// thread the other; the thread ends soon after it finds itself the only holder.
struct PortWatch {
  std::atomic<bool> answering{false};  // the latest probe connected
  std::atomic<bool> answered{false};   // some probe has connected
};

// How a child's port is watched.
enum class Probe {
  StageRpc,      // a TCP connect, until it first succeeds (an RPC server serves one client at a time)
  ServerHealth,  // GET /health, for as long as the child runs; it answers 503 while it loads the model
};

// Starts a plain thread that probes `port` every 200 ms until it first answers, then every
// second, recording what it sees in `watch`. A thread that cannot be started leaves `watch` as
// it is.
void watch_port(std::shared_ptr<PortWatch> watch, std::uint16_t port, Probe probe);

// Whether 127.0.0.1:`port` answers GET /health with status 200 within 500 ms.
bool health_ok(std::uint16_t port);

}  // namespace kavor::engine
