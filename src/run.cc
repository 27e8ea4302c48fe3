#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>
#include <variant>

#include "access.h"
#include "allocation.h"
#include "client/client.h"
#include "commands.h"
#include "config.h"
#include "engine/engine.h"
#include "env.h"
#include "fetch.h"
#include "identity.h"
#include "join.h"
#include "log.h"
#include "metrics.h"
#include "private_file.h"
#include "process.h"
#include "profile.h"
#include "shutdown.h"
#include "stop_signals.h"
#include "status.h"
#include "supervisor.h"
#include "p2p/discovery.h"
#include "p2p/io_thread.h"
#include "tunnel.h"
#include "web/server.h"
#include "workers.h"

namespace kavor {

namespace asio = boost::asio;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

struct RunFlags {
  bool page = true;
  bool browser = true;
};

RunFlags read_flags(const std::vector<std::string>& args) {
  auto has = [&](std::string_view flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
  if (has("--no-ui")) return {false, false};
  if (has("--no-browser")) return {true, false};
  return {};
}

enum class StopCause { interrupt, terminate, request };

// The first of SIGINT, SIGTERM and the operator's stop request. Signals arrive through
// `signals` only (they are blocked in every thread), so later ones during the drain do nothing.
asio::awaitable<StopCause> stop_cause(StopSignals& signals) {
  auto executor = co_await asio::this_coro::executor;
  auto on_signal = signals.next(executor);
  auto on_request = shutdown::requested();
  auto any = std::move(on_signal) || std::move(on_request);
  auto first = co_await std::move(any);
  if (first.index() == 1) co_return StopCause::request;
  co_return std::get<0>(first) == SIGINT ? StopCause::interrupt : StopCause::terminate;
}

std::shared_ptr<web::Ui> page_state(profile::Profile profile, std::string node_id, status::Handle board) {
  auto ui = std::make_shared<web::Ui>();
  ui->profile = std::move(profile);
  ui->ns = std::move(node_id);
  ui->config_path = config::default_path();
  ui->sampler = std::make_shared<metrics::Sampler>();
  ui->status = std::move(board);
  ui->stop = [] { shutdown::request(); };
  return ui;
}

// The blocking pools of one run. Chats wait on the coordinator for as long as an answer takes,
// and a many-gigabyte download for as long as it takes, so each has threads of its own and
// neither can hold up a view, a probe or the other.
struct Pools {
  BlockingPool requests{4, "blocking pool"};
  BlockingPool chats{web::kMaxChats, "chat pool"};
  BlockingPool fetches{2, "fetch pool"};

  web::Pools page() { return {requests, chats}; }

  // False when a job was still busy after `limit`.
  bool stop_within(std::chrono::milliseconds limit) {
    requests.stop();
    chats.stop();
    fetches.stop();
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    bool joined = requests.join_for(left());
    joined = chats.join_for(left()) && joined;
    return fetches.join_for(left()) && joined;
  }
};

// Runs `body` on a fresh multi-threaded runtime and returns its result once it completes.
// Whatever is still running then (page connections, tunnels, the coordinator link) is dropped.
// The peer-to-peer endpoint gets a thread of its own, which outlives every handle to it.
template <typename Body>
Result<void> on_runtime(Body body) {
  p2p::IoThread peer;
  asio::io_context io;
  Pools pools;
  std::optional<Result<void>> outcome;
  asio::co_spawn(io, body(io, pools, peer.executor()), [&](std::exception_ptr failure, Result<void> result) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        outcome = fail(e.what());
      } catch (...) {
        outcome = fail("the run ended abnormally");
      }
    } else {
      outcome = std::move(result);
    }
    io.stop();
  });
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < cores; ++i) workers.emplace_back([&io] { run_handlers(io, "runtime"); });
  run_handlers(io, "runtime");
  for (auto& worker : workers) worker.join();
  // A blocking job (a chat waiting on the coordinator, say) must not hold the exit hostage.
  if (!pools.stop_within(std::chrono::seconds(3))) {
    bool ok = outcome && *outcome;
    if (!ok && outcome) std::cerr << "error: " << outcome->error().message() << "\n";
    std::cout << std::flush;
    std::fflush(nullptr);
    ::_exit(ok ? 0 : 1);
  }
  if (!outcome) return fail("the run ended abnormally");
  return std::move(*outcome);
}

asio::awaitable<Result<void>> park_with_page(asio::io_context& io, web::Pools pools, StopSignals& signals,
                                             profile::Profile profile, std::string node_id, status::Handle board,
                                             bool browser) {
  auto ui = page_state(std::move(profile), std::move(node_id), std::move(board));
  std::uint16_t port = ui_port();
  if (browser) open_browser("http://127.0.0.1:" + std::to_string(port));
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  asio::ip::tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail(Error(ec.message()).context("control page unavailable on port " + std::to_string(port)));
  auto local = acceptor.local_endpoint();
  tracing_line("control page at http://" + local.address().to_string() + ":" + std::to_string(local.port()));
  // Each operand is named first: g++ 12 destroys awaitable temporaries inside co_await twice.
  auto page = web::serve(acceptor, std::move(ui), pools);
  auto stop = stop_cause(signals);
  auto either = std::move(page) || std::move(stop);
  co_await std::move(either);
  co_return Result<void>{};
}

struct NormalRun {
  Config config;
  std::filesystem::path config_path;
  profile::Profile profile;
  std::string node_id;
  SecretKey secret;
  std::vector<proto::CapabilityClass> classes;
  std::filesystem::path bin_dir;
  RunFlags flags;
};

// The relay beside the coordinator follows the coordinator link's rules: none for an address the
// link refuses (plain ws:// off this machine, say), unless KAVOR_RELAY names relays outright.
bool relays_named_outright() {
  auto named = env_var("KAVOR_RELAY");
  return named && named->find_first_not_of(" \t") != std::string::npos;
}

std::vector<std::string> relay_urls(const Config& config) {
  if (relays_named_outright()) return p2p::relay_urls_for(config.coordinator_url);
  if (!join::check_coordinator_url(config.coordinator_url)) return {};
  if (!access::check(config.access)) return {};
  return p2p::relay_urls_for(config.coordinator_url);
}

// The relay sits behind the same access gate as the coordinator, so its upgrade carries the
// same headers.
p2p::RelayClientOptions relay_options(const Config& config) {
  p2p::RelayClientOptions options;
  if (auto headers = access::headers(config.access)) {
    for (const auto& header : *headers) options.headers.emplace_back(header.name, header.value.expose());
  }
  return options;
}

asio::awaitable<Result<void>> run_body(asio::io_context& io, Pools& pools, StopSignals& signals,
                                       asio::any_io_executor peer, NormalRun run) {
  auto executor = co_await asio::this_coro::executor;
  auto board = status::shared();
  Supervisor supervisor(run.config, engine::for_paths(run.bin_dir, run.config.engine.cache_dir), executor,
                        pools.fetches.get_executor());
  client::Client client(run.config, run.config_path, run.profile.hardware, run.classes, run.node_id, board);

  // Peers are named by id alone: the relay beside the coordinator (or KAVOR_RELAY) and the LAN
  // tell the endpoint where they are.
  p2p::EndpointOptions options;
  options.log_connections = true;
  auto discovery = p2p::make_discovery(peer, run.secret.bytes(), relay_urls(run.config), relay_options(run.config));
  // Relays the operator named are not the coordinator's; the one beside it is turned away with it.
  if (!relays_named_outright()) client.watch_refusal([discovery](bool refused) { discovery->hold_relays(refused); });
  options.discovery = discovery;
  auto tunnel = tunnel::Tunnel::bind(peer, run.secret.bytes(), run.config.engine.cache_dir, std::move(options));
  if (tunnel) {
    tracing_line("iroh endpoint " + (*tunnel)->endpoint().id().to_string().substr(0, 12) +
                 " \u2014 reachable without a forwarded port");
    supervisor.with_tunnel(std::move(*tunnel));
  } else {
    tracing_line("no iroh endpoint (" + tunnel.error().message() +
                 "); this node can serve whole models but cannot join a group");
  }

  if (run.flags.page) {
    auto ui = page_state(run.profile, run.node_id, board);
    std::uint16_t port = ui_port();
    if (run.flags.browser) open_browser("http://127.0.0.1:" + std::to_string(port));
    asio::co_spawn(io, web::serve(port, std::move(ui), pools.page()), asio::detached);
  }

  // Each operand is named first: g++ 12 destroys awaitable temporaries inside co_await twice.
  auto session = client.run(supervisor);
  auto stop = stop_cause(signals);
  auto either = std::move(session) || std::move(stop);
  auto ended = co_await std::move(either);
  const auto* cause = std::get_if<StopCause>(&ended);
  if (cause && *cause == StopCause::interrupt) {
    tracing_line("draining on interrupt");
  } else if (cause && *cause == StopCause::terminate) {
    tracing_line("draining on terminate");
  } else {
    tracing_line("draining at the operator's request");
  }
  supervisor.stand_down();
  co_return Result<void>{};
}

}  // namespace

Result<void> cmd_run(const std::vector<std::string>& args) {
  // Before any thread exists, so that every thread inherits the blocked signals.
  StopSignals signals = StopSignals::block();
  if (!signals.failure().empty()) tracing_line("cannot watch for terminate: " + signals.failure());
  // The servers' own caps (page connections, peers) should bind before the system's default of
  // 1024 descriptors does.
  (void)process::raise_descriptor_limit();
  RunFlags flags = read_flags(args);
  auto config_path = config::default_path();
  private_file::remove_stale_temporaries(config_path);
  auto loaded = config::load(config_path);
  if (!loaded) return fail(loaded.error());
  Config config = std::move(*loaded);

  std::string resolved = engine::resolve_bin_dir(config.engine.bin_dir);
  if (resolved != config.engine.bin_dir) {
    if (!config.engine.bin_dir.empty()) {
      std::cerr << "warning: " << config.engine.bin_dir
                << " holds no engine; using the one that shipped with this download instead (" << resolved << ").\n";
    }
    config.engine.bin_dir = resolved;
    auto saved = config::update(config_path, [&](Config& stored) -> Result<void> {
      stored.engine.bin_dir = resolved;
      return {};
    });
    if (!saved) {
      std::cerr << "warning: could not record the engine directory in " << config_path.string() << ": "
                << saved.error().message() << "\n";
    }
  }

  auto binaries = engine::binaries_present(resolved);
  if (!binaries.found) {
    std::string message = binaries.advice(resolved) + " See " + config_path.string() + ".";
    if (!flags.page) return fail(message);
    std::cerr << "warning: " << message << "\n" << std::flush;
    auto identity = Identity::load_or_create(config::node_key_path());
    std::string node_id = identity ? identity->iroh_id() : "unidentified";
    auto profile = profile::detect();
    auto board = status::shared();
    status::update(board, [](status::Live& live) { live.last_event = "waiting for a serving engine"; });
    return on_runtime([&](asio::io_context& io, Pools& pools, asio::any_io_executor) {
      return park_with_page(io, pools.page(), signals, profile, node_id, board, flags.browser);
    });
  }

  auto profile = profile::detect();
  auto identity = Identity::load_or_create(config::node_key_path());
  if (!identity) return fail(identity.error());
  std::string node_id = identity->iroh_id();
  auto offered = config.allocation.to_allocation();
  auto classes = allocation::qualification(offered.vram_bytes).qualified;
  std::erase_if(classes, [&](proto::CapabilityClass c) {
    return std::find(offered.classes_opted_out.begin(), offered.classes_opted_out.end(), c) !=
           offered.classes_opted_out.end();
  });
  if (classes.empty()) tracing_line("serving nothing whole; this node can still be a stage if a group needs it");

  std::error_code ec;
  std::filesystem::create_directories(config.engine.cache_dir, ec);
  if (ec) return fail(Error(ec.message()).context("creating the cache directory " + config.engine.cache_dir));
  fetch::remove_stale_staging(config.engine.cache_dir);

  NormalRun run{config, config_path, profile, node_id, identity->iroh_secret(), classes, resolved, flags};
  return on_runtime(
      [&](asio::io_context& io, Pools& pools, asio::any_io_executor peer) -> asio::awaitable<Result<void>> {
        // The session, supervisor and drain share one strand; only the page and tunnels fan out.
        return asio::co_spawn(asio::make_strand(io), run_body(io, pools, signals, std::move(peer), std::move(run)),
                              use_awaitable);
      });
}

}  // namespace kavor
