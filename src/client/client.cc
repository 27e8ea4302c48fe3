/*
 * Keeps this node joined to its coordinator over a WebSocket and reconnects when the connection
 * ends. run loops over attempts: dial_refusal checks the settings, session dials, registers and
 * serves one connection, and the outcome decides the message and the next wait. Inside a session
 * two detached coroutines feed frames and timer ticks into one queue, and a single loop passes
 * them to handle and tick. Both act on the Supervisor and write to the shared status board, whose
 * connection fields run resets before it waits.
 */
#include "client/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "access.h"
#include "join.h"
#include "log.h"
#include "proto/json.h"
#include "supervisor.h"
#include "trim.h"

namespace kavor::client {

namespace asio = boost::asio;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::seconds kFirstBackoff{1};
constexpr std::chrono::seconds kLongestBackoff{30};
constexpr std::string_view kNoReason = "the coordinator refused this connection and gave no reason";

std::string entry_short(const std::string& hash) { return hash.substr(0, 12); }

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// Frames from the connection and ticks from the ticker, in one queue so that neither can be
// lost while the other is handled.
struct SessionEvent {
  bool is_tick = false;
  Result<Incoming> frame = Incoming{};
};
using EventQueue = asio::experimental::channel<void(boost::system::error_code, SessionEvent)>;

// A failed receive is queued too, so that the session loop sees the error. The shared pointers
// keep the socket and queue alive, since this runs detached and may outlast the session.
asio::awaitable<void> forward_frames(std::shared_ptr<WebSocket> ws, std::shared_ptr<EventQueue> queue) {
  for (;;) {
    auto frame = co_await ws->receive();
    // An error, a close or an end is the last item; this is worked out before the move below hands
    // the frame away.
    bool last = !frame || frame->kind == Incoming::Kind::close || frame->kind == Incoming::Kind::ended;
    // g++ 12 destroys non-trivial temporaries inside a co_await expression twice: name them.
    SessionEvent event{false, std::move(frame)};
    auto [ec] =
        co_await queue->async_send(boost::system::error_code{}, std::move(event), asio::as_tuple(use_awaitable));
    if (ec || last) co_return;
  }
}

// First tick at once; a late tick pushes the next one a whole period past it (no catch-up burst).
asio::awaitable<void> run_ticker(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<EventQueue> queue,
                                 std::chrono::milliseconds period) {
  auto next = Clock::now();
  for (;;) {
    timer->expires_at(next);
    auto [wec] = co_await timer->async_wait(asio::as_tuple(use_awaitable));
    // A cancelled timer reports an error here, which is how the end of the session stops the
    // ticker.
    if (wec) co_return;
    SessionEvent tick{true, Incoming{}};
    auto [ec] = co_await queue->async_send(boost::system::error_code{}, std::move(tick), asio::as_tuple(use_awaitable));
    if (ec) co_return;
    next += period;
    auto now = Clock::now();
    // With a 10 s period, a tick due at 0 s that enters the queue only at 25 s would put the next
    // at 10 s, already past, so it becomes 35 s. One queued at 3 s keeps 10 s.
    if (next <= now) next = now + period;
  }
}

// Tries each resolved address in turn until one accepts a TCP connection. The limit covers each
// connection attempt, not the name lookup or the whole call, so two silent addresses can take
// twice the limit.
asio::awaitable<bool> something_listens(const boost::urls::url& url, std::chrono::milliseconds limit) {
  std::string port;
  if (url.has_port()) {
    port = std::string(url.port());
  } else {
    auto scheme = url.scheme();
    if (scheme == "ws" || scheme == "http")
      port = "80";
    else if (scheme == "wss" || scheme == "https")
      port = "443";
    else if (scheme == "ftp")
      port = "21";
  }
  std::string host(url.encoded_host_address());
  // Strips the brackets of an IPv6 literal, [::1] becoming ::1, the form the resolver takes.
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (port.empty() || host.empty()) co_return false;
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(use_awaitable));
  if (rec) co_return false;
  for (const auto& entry : results) {
    asio::ip::tcp::socket socket(executor);
    asio::steady_timer timer(executor, limit);
    auto connecting = socket.async_connect(entry.endpoint(), asio::as_tuple(use_awaitable));
    auto expiring = timer.async_wait(asio::as_tuple(use_awaitable));
    // The first of the two to finish cancels the other. Index 0 means the connect finished first,
    // but a refused connection ends there too, so its error code must also be clear.
    auto first = std::move(connecting) || std::move(expiring);
    auto outcome = co_await std::move(first);
    if (outcome.index() == 0 && !std::get<0>(std::get<0>(outcome))) co_return true;
  }
  co_return false;
}

}  // namespace

// Only close code 1008, policy violation, counts as a refusal. A missing frame or another code
// gives a Closed without one, which run treats as an ordinary close. A blank reason gets the stock
// text.
Closed Closed::from(const std::optional<Incoming>& close_frame) {
  if (!close_frame || close_frame->close_code != 1008) return Closed{};
  std::string reason(trim_ascii(close_frame->close_reason));
  if (reason.empty()) reason = std::string(kNoReason);
  return Closed{std::move(reason)};
}

std::string seconds_text(std::chrono::seconds duration) { return std::to_string(duration.count()) + "s"; }

// For layers with start 0 and end 16 the text ends in "for layers 0-16"; without layers it stops
// after the role name.
std::string assigned_event(const proto::RoleAssignment& a) {
  std::string text = "assigned " + std::string(proto::name(a.role));
  if (a.layers) text += " for layers " + std::to_string(a.layers->start) + "-" + std::to_string(a.layers->end);
  return text;
}

std::string assigned_log(const proto::RoleAssignment& a) {
  std::string layers = "None";
  if (a.layers) {
    layers = "Some(LayerRange { start: " + std::to_string(a.layers->start) + ", end: " + std::to_string(a.layers->end) +
             " })";
  }
  return "assigned role=" + std::string(proto::display(a.role)) + " entry=" + entry_short(a.entry_hash) +
         " layers=" + layers;
}

// State of one connection. ping_sent_at is set just before a ping and cleared by the pong, so a
// pong with no ping outstanding is not measured.
struct Client::Live {
  std::shared_ptr<WebSocket> ws;
  std::optional<Clock::time_point> ping_sent_at;
};

Client::Client(Config config, std::filesystem::path config_path, proto::HardwareProfile profile,
               std::vector<proto::CapabilityClass> classes, std::string iroh_id, status::Handle board, Timing timing)
    : config_(std::move(config)),
      config_path_(std::move(config_path)),
      profile_(std::move(profile)),
      classes_(std::move(classes)),
      iroh_id_(std::move(iroh_id)),
      board_(std::move(board)),
      timing_(timing) {}

void Client::event(const std::string& text) {
  tracing_line(text);
  status::update(board_, [&](status::Live& live) { live.last_event = text; });
}

void Client::publish(const proto::Heartbeat& heartbeat, const std::string& engine_build) {
  auto residents = status::residents(heartbeat.residency);
  status::update(board_, [&](status::Live& live) {
    live.health = std::string(proto::name(heartbeat.health));
    live.resident = residents;
    live.in_flight = heartbeat.load.in_flight.value_or(0);
    live.engine_build = engine_build;
  });
}

// Returns the configured address unless it points at this machine, the download names a different
// coordinator and nothing accepts a connection at the configured one. config_ is left unchanged,
// so each attempt decides afresh and a local coordinator started later is picked up.
asio::awaitable<Result<std::string>> Client::dial_target() {
  auto checked = join::check_coordinator_url(config_.coordinator_url);
  if (!checked) co_return fail(checked.error().message());
  std::string configured(checked->buffer());
  if (join::is_this_machine(*checked)) {
    auto packaged = join::packaged_coordinator();
    if (packaged && *packaged != configured) {
      if (co_await something_listens(*checked, timing_.probe)) co_return configured;
      tracing_line("this config points at " + configured +
                   ", where nothing is listening. This download was packaged for " + *packaged +
                   ", so using that. Set a coordinator on the node's page to override.");
      auto packaged_url = join::check_coordinator_url(*packaged);
      if (!packaged_url) co_return fail(packaged_url.error().message());
      co_return std::string(packaged_url->buffer());
    }
  }
  co_return configured;
}

// Checks the address, the access credentials and the join token before session dials, and returns
// the first problem or nullopt. run answers a problem with the longest wait.
asio::awaitable<std::optional<std::string>> Client::dial_refusal() {
  auto target = co_await dial_target();
  if (!target) co_return target.error().message();
  if (auto token = access::check(config_.access); !token) co_return token.error().message();
  if (auto join_token = join::resolve(config_.join_token); !join_token) co_return join_token.error().message();
  co_return std::nullopt;
}

Result<Headers> Client::dial_request(const std::string& url) const {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || (parsed->scheme() != "ws" && parsed->scheme() != "wss") || parsed->encoded_host().empty())
    return fail(Error("not a WebSocket address").context("dialing " + url));
  Headers headers;
  auto applied = access::apply_ws(config_.access, [&](std::string_view name, std::string_view value) {
    headers.emplace_back(std::string(name), std::string(value));
  });
  if (!applied) return fail(applied.error().message());
  return headers;
}

// An error covers a failed dial, a broken connection or a message that could not be handled. A
// Closed means the connection was ended from the other side, with a refusal when the close carried
// code 1008.
asio::awaitable<std::expected<Closed, Error>> Client::session(Supervisor& supervisor) {
  auto url = co_await dial_target();
  if (!url) co_return std::unexpected(url.error());
  auto headers = dial_request(*url);
  if (!headers) co_return std::unexpected(headers.error());

  auto executor = co_await asio::this_coro::executor;
  auto connected = co_await WebSocket::connect(executor, *url, std::move(*headers));
  if (!connected) co_return std::unexpected(connected.error().context("dialing " + *url));

  Live session;
  session.ws = std::shared_ptr<WebSocket>(std::move(*connected));
  auto node_id = config_.node_id;
  // connected turns true once the WebSocket is up, before the coordinator has answered the
  // registration; run sets it back to false.
  status::update(board_, [&](status::Live& live) {
    live.connected = true;
    live.node_id = node_id;
  });

  auto token = join::resolve(config_.join_token);
  if (!token) co_return fail(token.error().message());
  proto::Register hello;
  hello.iroh_id = iroh_id_;
  hello.node_id = config_.node_id;
  hello.profile = profile_;
  hello.allocation = config_.allocation.to_allocation();
  hello.classes = classes_;
  hello.join_token = *token;
  hello.engine_class = supervisor.engine_class();
  hello.engine_build = supervisor.engine_build();
  hello.serve_url = config_.serve_url;
  if (config_.location) hello.location = config_.location->to_wire();
  hello.agent_version = "0.0.0";
  std::string hello_text = proto::envelope(proto::Kind::Register, proto::encode(hello));
  if (auto sent = co_await session.ws->send_text(std::move(hello_text)); !sent) {
    // A send can fail because the coordinator has already closed. Its close frame, if one came, is
    // preferred to the send error because it can carry the reason for a refusal.
    if (auto close = session.ws->close_received()) co_return Closed::from(close);
    co_return std::unexpected(sent.error().context("sending the registration"));
  }

  auto queue = std::make_shared<EventQueue>(executor, 8);
  auto timer = std::make_shared<asio::steady_timer>(executor);
  asio::co_spawn(executor, forward_frames(session.ws, queue), asio::detached);
  asio::co_spawn(executor, run_ticker(timer, queue, timing_.tick), asio::detached);
  // Whatever ends the session, the helpers end with it.
  struct Stop {
    std::shared_ptr<EventQueue> queue;
    std::shared_ptr<asio::steady_timer> timer;
    std::shared_ptr<WebSocket> ws;
    // Each call releases a wait: cancel ends the ticker's timer wait, close fails sends pending on
    // the queue, and abort ends the socket work. Without them the detached coroutines could go on
    // after session returned.
    ~Stop() {
      timer->cancel();
      queue->close();
      ws->abort();
    }
  } stop{queue, timer, session.ws};

  // One event is handled to its end before the next is taken, so tick and handle never overlap
  // within a session.
  for (;;) {
    auto [ec, item] = co_await queue->async_receive(asio::as_tuple(use_awaitable));
    if (ec) co_return fail("the session's queue closed");
    if (item.is_tick) {
      if (auto ticked = co_await tick(session, supervisor); !ticked) {
        if (auto close = session.ws->close_received()) co_return Closed::from(close);
        co_return std::unexpected(ticked.error());
      }
      continue;
    }
    if (!item.frame) co_return std::unexpected(item.frame.error());
    Incoming& frame = *item.frame;
    switch (frame.kind) {
      case Incoming::Kind::ended:
        co_return Closed{};
      case Incoming::Kind::close:
        co_return Closed::from(frame);
      case Incoming::Kind::binary:
        break;
      case Incoming::Kind::pong:
        if (session.ping_sent_at) {
          // Measured to the frame's arrived_at, since the current time would add the wait in the
          // queue to the round trip.
          double ms = std::chrono::duration<double, std::milli>(frame.arrived_at - *session.ping_sent_at).count();
          status::update(board_, [&](status::Live& live) { live.coordinator_rtt_ms = ms; });
          session.ping_sent_at.reset();
        }
        break;
      case Incoming::Kind::text: {
        auto envelope = proto::decode_envelope(frame.payload);
        // Text that does not decode as an envelope is ignored and the session goes on; a failure
        // from handle ends it.
        if (!envelope) break;
        if (auto handled = co_await handle(*envelope, supervisor); !handled) co_return std::unexpected(handled.error());
        break;
      }
    }
  }
}

// Only a role assignment that cannot be decoded returns an error, which ends the session. Other
// failures are logged or shown as an event and the connection stays.
asio::awaitable<Result<void>> Client::handle(const proto::Envelope& envelope, Supervisor& supervisor) {
  switch (envelope.kind) {
    case proto::Kind::Register: {
      note_refused(false);
      auto reply = proto::read_register_reply(envelope.body);
      // A coordinator that sends no endpoint id leaves chats to the serve_url alone.
      if (auto trusted = supervisor.trust_coordinator(reply.coordinator_iroh_id); !trusted)
        tracing_line("warning: chats through the tunnel stay off: " + trusted.error().message());
      if (reply.api_key) {
        auto key = *reply.api_key;
        status::update(board_, [&](status::Live& live) { live.api_key = key; });
      }
      // No file write happens when the coordinator confirms the known id. A new id is used in
      // memory at once, so later sessions of this run send it even if saving it failed.
      if (reply.node_id && reply.node_id != config_.node_id) {
        config_.node_id = reply.node_id;
        auto id = *reply.node_id;
        // Only the id changes in the file, whatever else the page has written meanwhile.
        auto saved = config::update(config_path_, [&](Config& stored) -> Result<void> {
          stored.node_id = id;
          return {};
        });
        if (!saved) {
          tracing_line("warning: could not record the node id in " + config_path_.string() + ": " +
                       saved.error().message());
        }
        status::update(board_, [&](status::Live& live) { live.node_id = id; });
        event("registered as " + id);
      }
      co_return Result<void>{};
    }
    case proto::Kind::RoleAssignment: {
      auto assignment = proto::decode_role_assignment(envelope.body);
      if (!assignment) {
        co_return fail(Error::from(assignment.error(), ErrorKind::invalid_input).context("reading a role assignment"));
      }
      auto role = std::string(proto::name(assignment->role));
      auto group = assignment->group_id;
      // The board is refreshed even for an assignment already satisfied; only the event, the log
      // line and the call to assign are skipped for a repeat.
      status::update(board_, [&](status::Live& live) {
        live.role = role;
        live.group_id = group;
      });
      if (supervisor.already_satisfied(*assignment)) co_return Result<void>{};
      event(assigned_event(*assignment));
      tracing_line(assigned_log(*assignment));
      if (auto taken = supervisor.assign(*assignment); !taken)
        event("could not take the assigned role: " + taken.error().message());
      co_return Result<void>{};
    }
    case proto::Kind::GroupState:
      // Other group states change nothing here. On dissolution the supervisor stands down before
      // the board drops the role, group and residents.
      if (proto::group_dissolved(envelope.body)) {
        supervisor.stand_down();
        status::update(board_, [](status::Live& live) {
          live.role.reset();
          live.group_id.reset();
          live.resident.clear();
        });
        event("group dissolved; stood down");
      }
      co_return Result<void>{};
    case proto::Kind::Heartbeat:
    case proto::Kind::Drain:
    case proto::Kind::Receipt:
      co_return Result<void>{};
  }
  co_return Result<void>{};
}

// Builds one heartbeat and reports it twice, to the board through publish and then to the
// coordinator, so the board is current even if the send fails. poll_fetch runs first, ahead of the
// reports read from the supervisor.
asio::awaitable<Result<void>> Client::tick(Live& session, Supervisor& supervisor) {
  supervisor.poll_fetch();
  if (auto fault = supervisor.take_fault()) event(*fault);
  proto::Heartbeat beat;
  beat.node_id = config_.node_id.value_or("");
  // A pause on the board overrides the supervisor's own health, so the coordinator is told
  // Draining whatever the engine reports.
  beat.health = status::read(board_).paused ? proto::Health::Draining : supervisor.health_report();
  beat.residency = supervisor.residency();
  beat.load.in_flight = 0;
  beat.load.queue_depth = 0;
  beat.round_trips = supervisor.round_trips();
  beat.loading = supervisor.loading_report();
  std::optional<std::string> phase;
  if (beat.loading) phase = std::string(proto::name(beat.loading->phase));
  auto download = supervisor.download(std::chrono::steady_clock::now());
  status::update(board_, [&](status::Live& live) {
    live.loading_phase = phase;
    live.fetch = download;
  });
  publish(beat, supervisor.engine_build());
  session.ping_sent_at = Clock::now();
  if (auto pinged = co_await session.ws->ping(); !pinged) co_return std::unexpected(pinged.error());
  std::string beat_text = proto::envelope(proto::Kind::Heartbeat, proto::encode(beat));
  auto sent = co_await session.ws->send_text(std::move(beat_text));
  co_return sent;
}

asio::awaitable<void> Client::run(Supervisor& supervisor) {
  auto executor = co_await asio::this_coro::executor;
  std::chrono::seconds backoff = kFirstBackoff;
  for (;;) {
    bool retry_at_once = false;
    auto refusal = co_await dial_refusal();
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    if (refusal) {
      event("not joining a network: " + *refusal);
      note_refused(true);
      backoff = kLongestBackoff;
    } else {
      auto outcome = co_await session(supervisor);
      // The run loop dropping this task is not a lost connection: leave without a word.
      if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
      if (!outcome) {
        event("connection lost: " + outcome.error().chain().front() + "; retrying in " + seconds_text(backoff));
      } else if (!outcome->refusal) {
        // A close without a refusal starts the waits over at 1 second, while a lost connection
        // keeps the grown value.
        backoff = kFirstBackoff;
        event("connection closed; reconnecting");
      } else {
        auto packaged = join::seed_join_token();
        // Falls back once to the token that came with the download. After the swap
        // config_.join_token equals the packaged one, so a second refusal fails this test and
        // takes the branch below instead of looping.
        if (!config_.join_token.empty() && packaged && !(*packaged == config_.join_token)) {
          event("that invite code was refused. This download came with one of its own, so trying that instead.");
          config_.join_token = *packaged;
          backoff = kFirstBackoff;
          retry_at_once = true;
        } else {
          event("not joining a network: " + *outcome->refusal);
          note_refused(true);
          backoff = kLongestBackoff;
        }
      }
    }
    // Dials again without the board reset, the stand-down or the wait below.
    if (retry_at_once) continue;
    // last_event is left alone, so the reason the connection ended stays on the board.
    status::update(board_, [](status::Live& live) {
      live.connected = false;
      live.role.reset();
      live.group_id.reset();
      live.coordinator_rtt_ms.reset();
      live.resident.clear();
      live.in_flight = 0;
      live.fetch.reset();  // the download stops with the stand-down below
    });
    supervisor.stand_down();
    asio::steady_timer wait(executor, backoff);
    co_await wait.async_wait(use_awaitable);
    // Doubled after the wait, so repeated losses wait 1, 2, 4, 8, 16 and then 30 seconds, 32 being
    // cut to the limit. A refusal waits 30 at once, and its doubled 60 is cut back to 30.
    backoff = std::min(backoff * 2, kLongestBackoff);
  }
}

}  // namespace kavor::client
