// The llama.cpp engine: `llama-server` for Whole and Head, `ggml-rpc-server` for Stage, one
// child process at a time.
//
// Thread-safety: every method may be called from any thread. One mutex guards the child and
// what describes it; `health` holds it through its port probe, `start` and `stop` only around
// the slot. A stage start also runs one plain thread that watches the RPC port until it first
// answers (`watch_for_first_answer`).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/child.h"
#include "engine/engine.h"

namespace kavor::engine {

struct LlamaCppPaths {
  std::filesystem::path server;      // <bin_dir>/llama-server
  std::filesystem::path rpc_server;  // <bin_dir>/ggml-rpc-server
  std::filesystem::path cache_dir;   // held for the node, not read here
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
  std::filesystem::path model_path(const std::filesystem::path& dir,
                                   std::string_view entry_hash) const override;
  std::string model_extension() const override { return "gguf"; }
  std::vector<proto::Residency> residency() override;
  EngineHealth health() override;

  const LlamaCppPaths& paths() const { return paths_; }

  // The program and its arguments for `spec`, or the refusal. A head's first start runs the
  // device probe (see `local_device`).
  std::expected<std::pair<std::filesystem::path, std::vector<std::string>>, EngineError> argv(
      const StartSpec& spec);

  // The first entry of a head's `--device` list: probed once per engine, "MTL0" when the
  // probe names no device.
  std::string local_device();

 private:
  LlamaCppPaths paths_;
  std::string build_;

  std::once_flag device_once_;
  std::string local_device_;

  std::mutex mutex_;
  // Guarded by mutex_: the child and what describes it.
  std::optional<Child> child_;
  std::uint16_t port_ = 0;  // 0 while stopped
  bool stage_ = false;      // the child is an RPC server
  // Set once the child's port answered. A stage's watcher holds the second reference; it stops
  // when it finds itself the only holder.
  std::shared_ptr<std::atomic<bool>> answered_ = std::make_shared<std::atomic<bool>>(false);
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

// Starts a plain thread that probes `port` every 200 ms, at most 300 times, and sets `answered`
// on the first success. It ends early once it holds the only reference to the flag.
void watch_for_first_answer(std::shared_ptr<std::atomic<bool>> answered, std::uint16_t port);

// `bytes` as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kavor::engine
