#include "supervisor.h"

#include <atomic>
#include <functional>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stop_token>

#include "fetch_peer.h"
#include "log.h"
#include "text/decimal.h"
#include "text/utf8.h"
#include "units.h"
#include "tunnel.h"
#include "workers.h"

namespace kavor {

namespace asio = boost::asio;
using asio::use_awaitable;

namespace {

std::string short_text(std::string_view text) { return std::string(text.substr(0, 12)); }

// What the fetch task needs, copied so it never touches the supervisor.
struct FetchPlan {
  std::filesystem::path cache_dir;
  std::string entry_hash;
  std::string extension;
  std::optional<std::string> origin_url;
  std::vector<std::string> sources;
  std::optional<p2p::Endpoint> endpoint;
  // A head's device probe, run beside the fetch so that the engine's start need not run it.
  std::function<std::optional<std::string>()> device_probe;
  // Weights already in place (a head started again): nothing is fetched.
  std::optional<std::filesystem::path> weights;
  // A head's stages, in tunnel order: its engine starts only once each one's RPC server accepts.
  std::vector<p2p::EndpointId> stages;
  // The most the weight file may have: no file larger than the cache allowance can be kept.
  std::optional<std::uint64_t> max_bytes;
};

// What a finished fetch hands to the engine's start.
struct Prepared {
  std::filesystem::path weights;
  bool device_probed = false;
  std::optional<std::string> local_device;
  std::optional<std::string> late_stage;  // why the engine must not start: a stage never accepted
};

// How long a head waits for its stages' RPC servers, one look at a time.
constexpr std::chrono::seconds kStageWait{120};
constexpr std::chrono::seconds kStageLook{5};
constexpr std::chrono::seconds kStagePause{1};

asio::awaitable<std::optional<std::filesystem::path>> fetch_from_peers(const FetchPlan& plan,
                                                                       fetch::Progress& progress) {
  if (plan.sources.empty()) co_return std::nullopt;
  if (!plan.endpoint) {
    tracing_line(std::to_string(plan.sources.size()) +
                 " peer source(s) offered but no iroh endpoint is bound; using origin");
    co_return std::nullopt;
  }
  const std::string entry_short = short_text(plan.entry_hash);
  for (const auto& source : plan.sources) {
    auto id = p2p::EndpointId::parse(source);
    if (!id) {
      tracing_line("peer " + source + ": unusable id: " + id.error().message());
      continue;
    }
    if (*id == plan.endpoint->id()) continue;
    tracing_line("fetching " + entry_short + " from peer " + short_text(source));
    progress.last_report = 0;
    fetch::PeerLimits limits;
    limits.max_bytes = plan.max_bytes;
    auto asking =
        fetch::fetch_from(*plan.endpoint, *id, plan.cache_dir, plan.entry_hash, plan.extension, progress, limits);
    auto fetched = co_await std::move(asking);
    if (fetched) co_return *fetched;
    tracing_line("peer " + short_text(source) + " did not supply " + entry_short + ": " + fetched.error().message());
  }
  co_return std::nullopt;
}

// The parameters are references into the awaiting task's frame, which outlives this one.
asio::awaitable<Result<std::filesystem::path>> fetch_weights(const FetchPlan& plan,
                                                             const std::shared_ptr<fetch::Progress>& progress,
                                                             const std::stop_token& stop,
                                                             const BlockingPool::executor_type& blocking) {
  const std::string entry_short = short_text(plan.entry_hash);
  auto path = fetch::cached_path(plan.cache_dir, plan.entry_hash, plan.extension);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    tracing_line("fetching entry " + entry_short);
    auto asking_peers = fetch_from_peers(plan, *progress);
    if (auto from_peer = co_await std::move(asking_peers)) {
      tracing_line("entry " + entry_short + " came from a peer, not the internet");
      co_return *from_peer;
    }
  }
  // The origin download blocks, so it runs on the blocking pool; it owns copies of what it uses
  // and ends on the stop token, and this task waits for it either way.
  fetch::EnsureOptions options;
  options.stop = stop;
  options.max_bytes = plan.max_bytes;
  auto download = [cache_dir = plan.cache_dir, entry_hash = plan.entry_hash, extension = plan.extension,
                   origin_url = plan.origin_url, sources = plan.sources.size(), progress, options] {
    return fetch::ensure(cache_dir, entry_hash, extension, origin_url, sources, *progress, options);
  };
  // Named before awaiting: g++ 12 destroys awaitable temporaries inside co_await twice.
  auto downloading = offload(blocking, std::move(download));
  auto done = co_await std::move(downloading);
  if (!done) co_return fail(done.error());
  auto& fetched = *done;
  if (!fetched) co_return fail(Error::from(fetched.error()));
  tracing_line("entry " + entry_short + (fetched->downloaded ? " fetched and verified" : " already cached"));
  co_return fetched->path;
}

// llama-server connects to every stage while it starts and aborts when one does not answer, so a
// head's engine waits until each stage's RPC server takes connections through its tunnel. Returns
// why it cannot start when a stage never did.
asio::awaitable<std::optional<std::string>> wait_for_stages(const FetchPlan& plan, const std::stop_token& stop) {
  const auto until = std::chrono::steady_clock::now() + kStageWait;
  for (std::size_t n = 0; n < plan.stages.size(); ++n) {
    const std::string who = "stage " + std::to_string(n) + " (" + plan.stages[n].short_text() + ")";
    bool waited = false;
    for (;;) {
      auto looking = tunnel::stage_accepts(*plan.endpoint, p2p::EndpointAddr{plan.stages[n], {}}, kStageLook);
      auto accepted = co_await std::move(looking);
      if (stop.stop_requested()) co_return "stopped";
      if (accepted) break;
      if (std::chrono::steady_clock::now() >= until) {
        co_return who + " did not accept RPC connections within " + std::to_string(kStageWait.count()) +
            "s: " + accepted.error().message();
      }
      if (!waited) tracing_line("waiting for " + who + " to accept RPC connections: " + accepted.error().message());
      waited = true;
      asio::steady_timer pause(co_await asio::this_coro::executor, kStagePause);
      co_await pause.async_wait(asio::as_tuple(use_awaitable));
      if (stop.stop_requested()) co_return "stopped";
    }
    if (waited) tracing_line(who + " accepts RPC connections");
  }
  co_return std::nullopt;
}

asio::awaitable<Result<Prepared>> prepare_role(FetchPlan plan, std::shared_ptr<fetch::Progress> progress,
                                               std::stop_token stop, BlockingPool::executor_type blocking) {
  Prepared prepared;
  if (plan.weights) {
    prepared.weights = *plan.weights;
  } else {
    auto fetching = fetch_weights(plan, progress, stop, blocking);
    auto weights = co_await std::move(fetching);
    if (!weights) co_return fail(weights.error());
    prepared.weights = *weights;
  }
  if (plan.device_probe && !stop.stop_requested()) {
    auto probe = plan.device_probe;
    auto probing = offload(blocking, std::move(probe));
    auto device = co_await std::move(probing);
    prepared.device_probed = device.has_value();
    if (device) prepared.local_device = *device;
  }
  if (!plan.stages.empty() && plan.endpoint && !stop.stop_requested()) {
    auto waiting = wait_for_stages(plan, stop);
    prepared.late_stage = co_await std::move(waiting);
  }
  co_return prepared;
}

// The name a coordinator gives the entry, when it is one a client could have asked for: it goes
// to the engine as an argument and comes back in every answer.
std::optional<std::string> model_name_for_answers(const std::optional<std::string>& name) {
  constexpr std::size_t kLongestName = 256;
  if (!name || name->empty() || name->size() > kLongestName || !utf8::is_valid(*name)) return std::nullopt;
  for (unsigned char c : *name) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  return name;
}

}  // namespace

struct Supervisor::FetchJob {
  proto::RoleAssignment assignment;
  std::shared_ptr<fetch::Progress> progress = std::make_shared<fetch::Progress>();
  fetch_progress::Estimator estimator;
  std::stop_source stop;
  asio::cancellation_signal cancel;
  std::atomic<bool> done{false};
  std::optional<Result<Prepared>> result;  // set before `done`
  std::optional<std::string> died;         // the task ended abnormally

  void request_stop() {
    stop.request_stop();
    cancel.emit(asio::cancellation_type::terminal);
  }
};

Supervisor::Supervisor(Config config, std::unique_ptr<engine::Engine> engine, asio::any_io_executor executor,
                       BlockingPool::executor_type blocking)
    : config_(std::move(config)),
      engine_(std::move(engine)),
      executor_(std::move(executor)),
      blocking_(std::move(blocking)) {}

Supervisor::~Supervisor() {
  abort_fetch();
  tunnel_.reset();
  engine_->stop();
}

void Supervisor::with_tunnel(std::unique_ptr<tunnel::Tunnel> tunnel) { tunnel_ = std::move(tunnel); }

Result<void> Supervisor::trust_coordinator(const std::optional<std::string>& iroh_id) {
  std::optional<p2p::EndpointId> coordinator;
  Result<void> outcome;
  if (iroh_id) {
    auto parsed = p2p::EndpointId::parse(*iroh_id);
    if (parsed) {
      coordinator = *parsed;
    } else {
      outcome = fail(std::move(parsed.error()).context("the coordinator's endpoint id"));
    }
  }
  if (tunnel_) tunnel_->trust_coordinator(coordinator);
  return outcome;
}

Result<void> Supervisor::assign(const proto::RoleAssignment& a) {
  if (tunnel_) tunnel_->serve_chats(std::nullopt);
  engine_->stop();
  ready_ = false;
  pending_ = true;
  role_ = a.role;
  current_entry_ = a.entry_hash;
  layers_ = a.layers;
  abort_fetch();
  last_assignment_ = a;
  head_weights_.reset();
  start_attempt_ = 1;

  if (a.role == proto::Role::Stage) return start_engine(a, std::nullopt);
  prepare(a, std::nullopt);
  return {};
}

void Supervisor::prepare(const proto::RoleAssignment& a, std::optional<std::filesystem::path> weights) {
  auto job = std::make_shared<FetchJob>();
  job->assignment = a;
  FetchPlan plan{std::filesystem::path(config_.engine.cache_dir),
                 a.entry_hash,
                 engine_->model_extension(),
                 a.origin_url,
                 a.sources,
                 std::nullopt,
                 {},
                 std::move(weights),
                 {},
                 std::nullopt};
  if (tunnel_) plan.endpoint = tunnel_->endpoint();
  if (config_.allocation.disk_gb > 0) plan.max_bytes = units::gib_to_bytes(config_.allocation.disk_gb);
  if (a.role == proto::Role::Head) {
    // A head started again keeps the device found the first time.
    if (!plan.weights) plan.device_probe = engine_->local_device_probe();
    for (const auto& peer : a.peers) {
      if (peer.role != proto::Role::Stage) continue;
      if (auto id = p2p::EndpointId::parse(peer.iroh_id)) plan.stages.push_back(*id);
    }
  }
  // The task runs on this supervisor's strand, so the cancellation below never races its steps.
  asio::co_spawn(
      executor_, prepare_role(std::move(plan), job->progress, job->stop.get_token(), blocking_),
      asio::bind_cancellation_slot(job->cancel.slot(), [job](std::exception_ptr failure, Result<Prepared> result) {
        if (failure) {
          try {
            std::rethrow_exception(failure);
          } catch (const std::exception& e) {
            job->died = e.what();
          } catch (...) {
            job->died = "unknown failure";
          }
        } else {
          job->result = std::move(result);
        }
        job->done.store(true, std::memory_order_release);
      }));
  fetching_ = std::move(job);
}

bool Supervisor::already_satisfied(const proto::RoleAssignment& a) {
  if (role_ != a.role || !current_entry_ || *current_entry_ != a.entry_hash || layers_ != a.layers) return false;
  return engine_->health().state == engine::EngineHealth::State::Ready || fetching_ != nullptr;
}

void Supervisor::poll_fetch() {
  if (!pending_) {
    // An engine that served and then ended by itself (a crash, a stage that vanished under a
    // head) is logged once, so the cause can be found.
    if (ready_) {
      auto health = engine_->health();
      using State = engine::EngineHealth::State;
      if (health.state == State::Failed || health.state == State::Stopped) {
        ready_ = false;
        tracing_line("engine exited: " +
                     (health.state == State::Failed ? health.described() : std::string("status 0")));
        log_engine_output();
      }
    }
    return;
  }
  if (!fetching_) {
    auto health = engine_->health();
    using State = engine::EngineHealth::State;
    switch (health.state) {
      case State::Stopped:
        tracing_line("engine exited before becoming ready");
        log_engine_output();
        pending_ = false;
        started_at_.reset();
        start_again();
        break;
      case State::Starting:
        if (started_at_ && std::chrono::steady_clock::now() - *started_at_ > kReadyLimit) {
          tracing_line("engine never became ready");
          log_engine_output();
          pending_ = false;
          started_at_.reset();
        }
        break;
      case State::Ready:
        ready_ = true;
        pending_ = false;
        started_at_.reset();
        tracing_line("resident");
        break;
      case State::Failed:
        tracing_line("engine failed: " + health.described());
        log_engine_output();
        pending_ = false;
        started_at_.reset();
        start_again();
        break;
    }
    return;
  }
  if (!fetching_->done.load(std::memory_order_acquire)) return;
  auto job = std::move(fetching_);
  if (job->died || !job->result) {
    fault("the weight fetch task died: " + job->died.value_or("it was cancelled"));
    pending_ = false;
    return;
  }
  if (!*job->result) {
    fault("could not fetch weights: " + job->result->error().message());
    pending_ = false;
    return;
  }
  const Prepared& prepared = **job->result;
  if (prepared.device_probed) engine_->use_local_device(prepared.local_device);
  if (prepared.late_stage) {
    fault("the engine was not started: " + *prepared.late_stage);
    pending_ = false;
    return;
  }
  if (job->assignment.role == proto::Role::Head) head_weights_ = prepared.weights;
  if (auto started = start_engine(job->assignment, prepared.weights); !started) {
    fault("weights arrived but the engine would not start: " + started.error().message());
    pending_ = false;
  }
}

void Supervisor::start_again() {
  // A head's engine that died while starting most often met a stage that went away between the
  // look and the connect; it is started again, a bounded number of times, once every stage accepts.
  if (role_ != proto::Role::Head || !head_weights_ || !last_assignment_ || start_attempt_ >= kStartAttempts) return;
  ++start_attempt_;
  tracing_line("starting the head again once every stage accepts (attempt " + std::to_string(start_attempt_) + " of " +
               std::to_string(kStartAttempts) + ")");
  pending_ = true;
  prepare(*last_assignment_, head_weights_);
}

Result<void> Supervisor::start_engine(const proto::RoleAssignment& a,
                                      std::optional<std::filesystem::path> weight_file) {
  if (auto opened = open_tunnel(a); !opened) {
    pending_ = false;
    return opened;
  }
  engine::StartSpec spec;
  spec.role = a.role;
  spec.entry_hash = a.entry_hash;
  spec.model = std::move(weight_file);
  spec.layers = a.layers;
  spec.peers = a.peers;
  spec.allocation = config_.allocation.to_allocation();
  spec.context_size = 4096;
  spec.port = serve_port(config_);
  if (a.role != proto::Role::Stage) spec.model_name = model_name_for_answers(a.model);
  auto started = engine_->start(spec);
  if (!started) {
    pending_ = false;
    return fail(Error::from(started.error()));
  }
  started_at_ = std::chrono::steady_clock::now();
  // A whole model or a head answers chats; the coordinator may reach its HTTP port through the
  // tunnel when it cannot reach the serve_url.
  if (tunnel_ && a.role != proto::Role::Stage) tunnel_->serve_chats(spec.port);
  return {};
}

Result<void> Supervisor::open_tunnel(const proto::RoleAssignment& a) {
  static const std::string no_endpoint = "this role needs a tunnel to its peers and no iroh endpoint is bound";
  if (a.role == proto::Role::Whole) return {};
  if (a.role == proto::Role::Stage) {
    auto head =
        std::find_if(a.peers.begin(), a.peers.end(), [](const proto::Peer& p) { return p.role == proto::Role::Head; });
    if (head == a.peers.end()) return fail("a stage was assigned no head");
    auto head_id = p2p::EndpointId::parse(head->iroh_id);
    if (!head_id) return fail(head_id.error());
    if (!tunnel_) return fail(no_endpoint);
    tunnel_->shut_down();
    tunnel_->serve_as_stage(*head_id);
    tracing_line("tunnel open, accepting only from head " + head_id->to_string().substr(0, 12));
    return {};
  }
  std::vector<std::pair<p2p::EndpointAddr, std::uint16_t>> stages;
  std::uint16_t port = engine::kFirstTunnelPort;
  for (const auto& peer : a.peers) {
    if (peer.role != proto::Role::Stage) continue;
    auto id = p2p::EndpointId::parse(peer.iroh_id);
    if (!id) return fail(id.error());
    stages.push_back({p2p::EndpointAddr{*id, {}}, port++});
  }
  if (stages.empty()) return fail("a head was assigned no stages");
  if (!tunnel_) return fail(no_endpoint);
  tunnel_->shut_down();
  auto listening = tunnel_->forward_to_stages(stages);
  if (!listening) return fail(listening.error());
  std::string via;
  for (const auto& address : *listening) {
    if (!via.empty()) via += ", ";
    via += address.address().to_string() + ":" + std::to_string(address.port());
  }
  tracing_line("tunnel open to " + std::to_string(stages.size()) + " stage(s) via " + via);
  return {};
}

void Supervisor::abort_fetch() {
  if (!fetching_) return;
  // Unlike a plain abandon, the download is told to stop too: a cancelled fetch must not keep a
  // blocking thread (and the process's exit) busy for the rest of a many-gigabyte transfer.
  fetching_->request_stop();
  fetching_.reset();
}

void Supervisor::stand_down() {
  abort_fetch();
  if (tunnel_) {
    tunnel_->shut_down();
    tunnel_->serve_chats(std::nullopt);
  }
  if (!role_ && engine_->health().state == engine::EngineHealth::State::Stopped) return;
  std::string was = role_ ? "Some(" + std::string(proto::display(*role_)) + ")" : "None";
  tracing_line("stand down (was " + was + ")");
  engine_->stop();
  pending_ = false;
  ready_ = false;
  role_.reset();
  current_entry_.reset();
  layers_.reset();
  started_at_.reset();
  last_assignment_.reset();
  head_weights_.reset();
}

void Supervisor::log_engine_output() {
  engine::EngineOutput output = engine_->output_tail();
  if (output.file.empty()) return;
  // tracing_line escapes each line, so what the engine wrote cannot break or restyle the log.
  if (output.lines.empty()) {
    tracing_line("the engine wrote nothing to " + output.file.string());
  } else {
    tracing_line("last " + std::to_string(output.lines.size()) +
                 (output.lines.size() == 1 ? " line of " : " lines of ") + output.file.string() + ":");
    for (const auto& line : output.lines) tracing_line("| " + line);
  }
  if (output.problem) tracing_line("engine log: " + *output.problem);
}

void Supervisor::fault(std::string text) {
  tracing_line(text);
  fault_message_ = std::move(text);
}

std::optional<std::string> Supervisor::take_fault() {
  auto taken = std::move(fault_message_);
  fault_message_.reset();
  return taken;
}

proto::Health Supervisor::health_report() {
  if (pending_) return proto::Health::Degraded;
  using State = engine::EngineHealth::State;
  switch (engine_->health().state) {
    case State::Stopped:
      return role_ ? proto::Health::Gone : proto::Health::Healthy;
    case State::Starting:
      return proto::Health::Degraded;
    case State::Ready:
      return proto::Health::Healthy;
    case State::Failed:
      return proto::Health::Gone;
  }
  return proto::Health::Gone;
}

std::vector<proto::Residency> Supervisor::residency() {
  if (!ready_ || !current_entry_ || engine_->health().state != engine::EngineHealth::State::Ready) return {};
  return {proto::Residency{*current_entry_, layers_, std::nullopt}};
}

std::optional<proto::Loading> Supervisor::loading_report() {
  if (pending_) {
    proto::Loading loading{proto::LoadingPhase::Fetching, current_entry_, std::nullopt, std::nullopt};
    if (fetching_) {
      const std::uint64_t done = fetching_->progress->received.load();
      const std::uint64_t total = fetching_->progress->total.load();
      if (done != 0 || total != 0) loading.done_bytes = done;
      if (total != 0) loading.total_bytes = total;
    }
    return loading;
  }
  if (engine_->health().state == engine::EngineHealth::State::Starting)
    return proto::Loading{proto::LoadingPhase::Loading, current_entry_, std::nullopt, std::nullopt};
  return std::nullopt;
}

std::shared_ptr<const fetch::Progress> Supervisor::fetch_progress() const {
  return fetching_ ? fetching_->progress : nullptr;
}

std::optional<fetch_progress::Figures> Supervisor::download(std::chrono::steady_clock::time_point now) {
  if (!fetching_) return std::nullopt;
  const fetch::Progress& progress = *fetching_->progress;
  const std::uint64_t done = progress.received.load();
  const std::uint64_t total = progress.total.load();
  // Weights already in place, or a source not answered yet: nothing to show but the phase.
  if (done == 0 && total == 0) return std::nullopt;
  return fetching_->estimator.sample(now, done, total, progress.arrived.load());
}

std::uint16_t Supervisor::serve_port(const Config& config) {
  const std::string& url = config.serve_url;
  auto colon = url.rfind(':');
  if (colon == std::string::npos) return 18080;
  std::string_view digits(url);
  digits.remove_prefix(colon + 1);
  while (!digits.empty() && digits.back() == '/') digits.remove_suffix(1);
  return text::parse_decimal<std::uint16_t>(digits, text::Plus::allowed).value_or(18080);
}

}  // namespace kavor
