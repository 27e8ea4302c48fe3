#include "engine/llamacpp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "error.h"
#include "log.h"
#include "text/utf8.h"
#include "trim.h"
#include "unique_fd.h"

namespace kavor::engine {

namespace fs = std::filesystem;

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// The output matrix: `output.weight`, or the token embeddings a model with tied embeddings uses
// in its place. Anchored, since "blk.N.attn_output.weight" contains "output.weight".
constexpr std::string_view kOutputOnCpu = R"(^(output|token_embd)\.weight$=CPU)";

// Layers in an inclusive range; a stage without one counts as one layer.
std::uint32_t layer_count(const std::optional<proto::LayerRange>& layers) {
  if (!layers || layers->end < layers->start) return 1;
  return layers->end - layers->start + 1;
}

EngineError refusal(EngineError::Kind kind, proto::Role role = proto::Role::Whole) {
  return EngineError::about_role(kind, role);
}

// `dir` made when missing, readable by this user alone: engine logs may quote what was asked.
// Its parents are made as the cache directory itself is.
Result<void> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return fail(Error(ec.message()).context("creating " + dir.parent_path().string()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(Error(std::error_code(errno, std::system_category()).message()).context("creating " + dir.string()));
  }
  if (!fs::is_directory(dir, ec)) return fail(Error("not a directory").context("creating " + dir.string()));
  return {};
}

// The line that opens a child's stretch of its log file, in the node's own log format.
std::string heading(const std::vector<std::string>& command) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return format_log_line(std::chrono::duration_cast<std::chrono::seconds>(now).count(),
                         "kavor-node starts " + join(command, " "));
}

// What is left of a child's output once the child is gone.
EngineOutput finished(const std::unique_ptr<OutputLog>& output) {
  if (!output) return {};
  output->finish();
  return output->tail();
}

}  // namespace

std::unique_ptr<Engine> for_paths(const fs::path& bin_dir, const fs::path& cache_dir) {
  return std::make_unique<LlamaCppEngine>(
      LlamaCppPaths{bin_dir / kServerProgram, bin_dir / kRpcServerProgram, cache_dir});
}

LlamaCppEngine::LlamaCppEngine(LlamaCppPaths paths) : paths_(std::move(paths)), build_(kBuild) {}

LlamaCppEngine::~LlamaCppEngine() { stop(); }

fs::path LlamaCppEngine::model_path(const fs::path& dir, std::string_view entry_hash) const {
  return dir / (std::string(entry_hash) + "." + model_extension());
}

std::expected<std::pair<fs::path, std::vector<std::string>>, EngineError> LlamaCppEngine::argv(const StartSpec& spec) {
  const std::string threads = std::to_string(spec.allocation.threads);
  if (spec.role == proto::Role::Stage) {
    if (spec.model) return std::unexpected(refusal(EngineError::Kind::ModelNotAllowed, spec.role));
    if (!spec.layers) return std::unexpected(refusal(EngineError::Kind::LayersRequired, spec.role));
    return std::pair{paths_.rpc_server,
                     std::vector<std::string>{"--host", "127.0.0.1", "--port", std::to_string(kStageRpcPort), "--cache",
                                              "--threads", threads}};
  }
  if (!spec.model) return std::unexpected(refusal(EngineError::Kind::ModelRequired, spec.role));
  std::vector<std::string> args{"--model",
                                spec.model->string(),
                                "--host",
                                "127.0.0.1",
                                "--port",
                                std::to_string(spec.port),
                                "--ctx-size",
                                std::to_string(spec.context_size),
                                "--threads",
                                threads,
                                "--cache-reuse",
                                "256",
                                "--jinja",
                                "--chat-template-kwargs",
                                R"({"enable_thinking":false})"};
  // Without a name llama.cpp calls the model by its file, which here is the entry's hash.
  if (spec.model_name) args.insert(args.end(), {"--alias", *spec.model_name});
  if (spec.role == proto::Role::Head) {
    std::vector<std::string> rpc, devices, split;
    for (const auto& peer : spec.peers) {
      if (peer.role != proto::Role::Stage) continue;
      devices.push_back("RPC" + std::to_string(rpc.size()));
      rpc.push_back("127.0.0.1:" + std::to_string(kFirstTunnelPort + rpc.size()));
      split.push_back(std::to_string(layer_count(peer.layers)));
    }
    if (rpc.empty()) return std::unexpected(refusal(EngineError::Kind::NoStages));
    args.insert(args.end(), {"--rpc", join(rpc, ",")});
    // llama.cpp places layers by the split, in device order, and the output layer on the last
    // device. Stages get their assigned layer counts; the output stays on the head, so each token
    // returns through a tunnel as one hidden state instead of the whole vocabulary's logits. A
    // local device goes last with a share of one layer (the output); llama.cpp lists no CPU
    // device and refuses names it did not list, so without one the output is pinned to the CPU.
    if (auto local = local_device()) {
      devices.push_back(*local);
      split.push_back("1");
      args.insert(args.end(), {"--device", join(devices, ","), "--tensor-split", join(split, ",")});
    } else {
      args.insert(args.end(), {"--device", join(devices, ","), "--tensor-split", join(split, ","), "--override-tensor",
                               std::string(kOutputOnCpu)});
    }
  }
  return std::pair{paths_.server, std::move(args)};
}

std::optional<std::string> LlamaCppEngine::local_device() {
  std::lock_guard lock(device_mutex_);
  if (!device_known_) {
    local_device_ = probe_local_device(paths_.server);
    device_known_ = true;
  }
  return local_device_;
}

std::function<std::optional<std::string>()> LlamaCppEngine::local_device_probe() const {
  return [server = paths_.server] { return probe_local_device(server); };
}

void LlamaCppEngine::use_local_device(std::optional<std::string> device) {
  std::lock_guard lock(device_mutex_);
  local_device_ = std::move(device);
  device_known_ = true;
}

std::expected<void, EngineError> LlamaCppEngine::start(const StartSpec& spec) {
  {
    std::lock_guard lock(mutex_);
    // An exited child still counts until `health` or `stop` has cleared the slot.
    if (child_) return std::unexpected(refusal(EngineError::Kind::AlreadyRunning));
  }
  auto command = argv(spec);
  if (!command) return std::unexpected(command.error());
  auto& [program, args] = *command;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(program, ec))) {
    return std::unexpected(EngineError::binary_missing(program));
  }
  std::vector<std::string> full{program.string()};
  full.insert(full.end(), args.begin(), args.end());

  fs::path llama_cache = engine_cache_dir(paths_.cache_dir);
  const fs::path log_file = engine_log_file(paths_.cache_dir, program.filename().string());
  for (const auto& dir : {llama_cache, log_file.parent_path()}) {
    if (auto made = make_private_dir(dir); !made) return std::unexpected(EngineError::files(made.error().message()));
  }
  // The child is not moved to another directory, but an absolute path reads better in its logs.
  if (auto absolute = fs::absolute(llama_cache, ec); !ec) llama_cache = absolute;
  auto output = OutputLog::open(log_file, paths_.log_limit, heading(full));
  if (!output) return std::unexpected(EngineError::files(output.error().message()));

  process::SpawnOptions options;
  options.output_fd = (*output)->child_end();
  options.env = {{"LLAMA_CACHE", llama_cache.string()}};
  auto child = process::Child::spawn(program, full, options);
  (*output)->child_started();
  if (!child) {
    return std::unexpected(EngineError::spawn(child.error().message()));
  }

  std::lock_guard lock(mutex_);
  child_ = std::move(*child);
  output_ = std::move(*output);
  last_output_ = {};
  stage_ = spec.role == proto::Role::Stage;
  port_ = stage_ ? kStageRpcPort : spec.port;
  watch_ = std::make_shared<PortWatch>();
  watch_port(watch_, port_, stage_ ? Probe::StageRpc : Probe::ServerHealth);
  resident_entry_ = spec.entry_hash;
  resident_layers_ = spec.layers;
  return {};
}

void LlamaCppEngine::stop() {
  std::optional<process::Child> taken;
  std::unique_ptr<OutputLog> output;
  {
    std::lock_guard lock(mutex_);
    taken.swap(child_);
    output.swap(output_);
  }
  if (taken) taken->kill_and_wait();
  auto ended = finished(output);
  std::lock_guard lock(mutex_);
  if (output) last_output_ = std::move(ended);
  port_ = 0;
  stage_ = false;
  watch_.reset();
  resident_entry_.reset();
  resident_layers_.reset();
}

EngineHealth LlamaCppEngine::health() {
  std::lock_guard lock(mutex_);
  if (!child_) return {};
  auto exited = child_->try_wait();
  if (!exited) return EngineHealth::failed("cannot check the engine: " + exited.error().message());
  if (*exited) {
    child_.reset();
    last_output_ = finished(output_);
    output_.reset();
    const process::ExitStatus& status = **exited;
    if (status.signaled) return EngineHealth::killed(status.signal);
    if (status.code != 0) {
      return EngineHealth::failed("engine exited with status " + std::to_string(status.code));
    }
    return {};
  }
  // A stage counts from its first answer on; whole and head engines by their latest probe.
  bool ready = watch_ && (stage_ ? watch_->answered.load() : watch_->answering.load());
  return {ready ? EngineHealth::State::Ready : EngineHealth::State::Starting, {}};
}

EngineOutput LlamaCppEngine::output_tail() const {
  std::lock_guard lock(mutex_);
  return output_ ? output_->tail() : last_output_;
}

std::vector<proto::Residency> LlamaCppEngine::residency() {
  if (health().state != EngineHealth::State::Ready) return {};
  std::lock_guard lock(mutex_);
  if (!resident_entry_) return {};
  return {proto::Residency{*resident_entry_, resident_layers_, std::nullopt}};
}

std::optional<std::string> parse_device_list(std::string_view listing) {
  while (!listing.empty()) {
    auto end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view{} : listing.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_ascii(line);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim_ascii(line.substr(0, colon));
    if (name.empty() || name.find(' ') != std::string_view::npos) continue;
    if (name == "CPU" || name == "BLAS") continue;
    return std::string(name);
  }
  return std::nullopt;
}

std::optional<std::string> probe_local_device(const fs::path& server_path) {
  auto listed = process::capture(server_path, {server_path.string(), "--list-devices"});
  if (!listed) return std::nullopt;
  return parse_device_list(utf8::lossy(listed->output));
}

namespace {

// Waits up to the time left before `deadline` for `events` on `fd`; false on time-out or error.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  pollfd pfd{fd, events, 0};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (pfd.revents & events);
  }
}

// A non-blocking socket connected to 127.0.0.1:`port` before `deadline`, or none.
UniqueFd connect_loopback(std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
  if (port == 0) return UniqueFd();
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!connected && errno == EINPROGRESS && wait_for(fd.get(), POLLOUT, deadline)) {
    int err = 0;
    socklen_t len = sizeof err;
    connected = ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  if (!connected) fd.reset();
  return fd;
}

}  // namespace

bool tcp_answers(std::uint16_t port) {
  return static_cast<bool>(connect_loopback(port, std::chrono::steady_clock::now() + std::chrono::milliseconds(500)));
}

bool health_ok(std::uint16_t port) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  UniqueFd fd = connect_loopback(port, deadline);
  if (!fd) return false;
  static constexpr std::string_view request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  bool ok = ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::string head;
  while (ok && head.find("\r\n") == std::string::npos && head.size() < 64 && wait_for(fd.get(), POLLIN, deadline)) {
    char buf[64];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  fd.reset();
  // "HTTP/1.1 200 OK": the status is the second word of the first line.
  auto space = head.find(' ');
  if (space == std::string::npos || head.size() < space + 5) return false;
  return head.compare(space + 1, 3, "200") == 0 && (head[space + 4] == ' ' || head[space + 4] == '\r');
}

void watch_port(std::shared_ptr<PortWatch> watch, std::uint16_t port, Probe probe) {
  try {
    std::thread([watch = std::move(watch), port, probe] {
      using namespace std::chrono_literals;
      // The engine replaced or dropped its reference: this child is no longer watched.
      auto abandoned = [&] { return watch.use_count() <= 1; };
      while (!abandoned()) {
        bool answers = probe == Probe::StageRpc ? tcp_answers(port) : health_ok(port);
        watch->answering.store(answers);
        if (answers) watch->answered.store(true);
        if (answers && probe == Probe::StageRpc) return;
        auto pause = watch->answered.load() ? 1000ms : 200ms;
        for (auto slept = 0ms; slept < pause && !abandoned(); slept += 50ms) std::this_thread::sleep_for(50ms);
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a watcher the engine stays Starting and the supervisor's ready limit ends it.
  }
}

}  // namespace kavor::engine
