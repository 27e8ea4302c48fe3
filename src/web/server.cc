#include "web/server.h"

#include <algorithm>
#include <functional>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "config.h"
#include "log.h"
#include "text/utf8.h"
#include "tools.h"
#include "ui/page.h"
#include "within.h"
#include "web/chat.h"
#include "web/connections.h"
#include "web/coordinator.h"
#include "web/guard.h"
#include "web/openai.h"
#include "web/settings.h"
#include "web/text.h"
#include "web/views.h"

namespace kavor::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

constexpr std::size_t frame_queue = 32;

using Frames = asio::experimental::concurrent_channel<void(error_code, std::string)>;

// One connection's socket, and how long a write to it may wait for the browser to read.
struct Link {
  tcp::socket& socket;
  std::chrono::milliseconds write_time;
};

awaitable<Result<void>> write_all(Link& stream, const std::string& bytes) {
  auto writing = asio::async_write(stream.socket, asio::buffer(bytes), asio::as_tuple(use_awaitable));
  auto limited = within(stream.write_time, std::move(writing));
  auto written = co_await std::move(limited);
  if (!written) co_return kavor::fail("the browser read nothing of the answer for too long");
  auto [ec, n] = *written;
  if (ec) co_return kavor::fail(ec.message());
  co_return Result<void>{};
}

awaitable<Result<void>> respond(Link& stream, int status, std::string_view content_type, std::string_view body) {
  // Named rather than temporary: g++ 12 mishandles some temporaries that live across co_await.
  std::string bytes = head_bytes(status, content_type, body);
  co_return co_await write_all(stream, bytes);
}

std::string error_json(std::string_view message) { return "{\"error\":" + quote(message) + "}"; }

// A handler run on the blocking pool, and what came of it.
struct Job {
  std::function<Answer()> work;
  std::optional<Answer> answer;  // none when the task died
  std::string failure;
};

// Runs `job.work` on the blocking pool and resumes on the caller's executor when it is done.
awaitable<void> off_thread(BlockingPool& blocking, Job& job) {
  auto work = job.work;
  auto running = offload(blocking.get_executor(), std::move(work));
  auto done = co_await std::move(running);
  if (done) {
    job.answer = std::move(*done);
  } else {
    job.failure = done.error().message();
  }
}

// The chat worker's end of the frame queue. `hand` blocks while the queue is full.
class QueueSink final : public FrameSink {
 public:
  explicit QueueSink(std::shared_ptr<Frames> frames) : frames_(std::move(frames)) {}

  bool open() const override { return frames_->is_open(); }

  bool hand(std::string frame) override {
    try {
      auto sent = frames_->async_send(error_code{}, std::move(frame), asio::use_future);
      // Closing the queue does not release a sender that waits for room, so look again now
      // and then: a browser that went away must not keep this worker for ever.
      while (sent.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        if (!frames_->is_open()) return false;
      sent.get();
      return true;
    } catch (...) {
      return false;
    }
  }

  // Tells the connection task that no more frames will come.
  void finish() {
    try {
      auto sent = frames_->async_send(asio::error::eof, std::string(), asio::use_future);
      while (sent.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        if (!frames_->is_open()) return;
    } catch (...) {
    }
  }

 private:
  std::shared_ptr<Frames> frames_;
};

// Closes the queue when the connection task ends for any reason, so the worker stops at its
// next hand-off instead of waiting for a reader that is gone.
struct CloseQueue {
  std::shared_ptr<Frames> frames;
  ~CloseQueue() { frames->close(); }
};

// Writes the worker's frames to the browser until the worker is done.
awaitable<Result<void>> forward_frames(Link& stream, Frames& frames) {
  // No co_return inside the loop: g++ 12 can destroy a loop's locals twice when a coroutine
  // returns from within the loop body.
  Result<void> outcome;
  while (outcome) {
    auto [ec, frame] = co_await frames.async_receive(asio::as_tuple(use_awaitable));
    if (ec) break;
    outcome = co_await write_all(stream, frame);
  }
  co_return outcome;
}

// Ends when the browser hangs up (a page that stops reading an answer closes its connection).
// Nothing is expected from it after its request, so anything that still arrives is dropped.
awaitable<void> browser_leaving(tcp::socket& socket) {
  char dropped[512];
  bool there = true;
  while (there) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(dropped), asio::as_tuple(use_awaitable));
    there = !ec;
  }
}

awaitable<Result<void>> proxy_chat(Link& stream, const Ui& ui, Pools pools, const std::string& body, Dialect dialect) {
  auto config = config::load(ui.config_path);
  if (!config) {
    if (dialect == Dialect::page) co_return co_await respond(stream, 400, "text/plain", "no configuration yet");
    std::string error = openai::error_body(400, "no configuration yet");
    co_return co_await respond(stream, 400, "application/json", error);
  }
  auto base = coordinator_http(*config);
  if (!base) {
    std::string error = error_body(400, base.error().message(), dialect);
    co_return co_await respond(stream, 400, "application/json", error);
  }
  std::string url = *base + "/v1/chat/completions";
  tools::Search search = tools::Search::from_config(*config);
  Upstream upstream{config->access, std::nullopt};
  if (auto key = status::read(ui.status).api_key) upstream.api_key = key->expose();

  auto frames = std::make_shared<Frames>(co_await asio::this_coro::executor, frame_queue);
  CloseQueue closer{frames};
  bool taken = pools.chats.try_post([frames, url, body, search, upstream = std::move(upstream), dialect] {
    QueueSink sink(frames);
    try {
      chat(url, body, search, upstream, sink, dialect);
    } catch (...) {
    }
    sink.finish();
  });
  if (!taken) {
    std::string error = error_body(503, "too many chats at once; try again when one has ended", dialect);
    co_return co_await respond(stream, 503, "application/json", error);
  }
  // A browser that leaves while the coordinator is still silent (thinking, or a tool round the
  // browser sees nothing of) is heard at once: the queue closes as this returns, and the worker
  // drops its request upstream instead of waiting for a byte to hand over.
  using namespace asio::experimental::awaitable_operators;
  auto racing = forward_frames(stream, *frames) || browser_leaving(stream.socket);
  auto first = co_await std::move(racing);
  if (first.index() == 1) co_return Result<void>{};
  co_return std::get<0>(std::move(first));
}

awaitable<Result<void>> contributing(Link& stream, const Ui& ui, const std::string& body) {
  bool on = true;
  if (utf8::is_valid(body)) {
    if (auto value = json_str(body, "on")) on = *value == "true";
  }
  if (ui.status) status::update(ui.status, [on](status::Live& live) { live.paused = !on; });
  tracing_line(on ? "contributing again at the operator's request"
                  : "paused at the operator's request; this machine will be given no new work");
  co_return co_await respond(stream, 200, "application/json",
                             on ? "{\"contributing\":true}" : "{\"contributing\":false}");
}

awaitable<Result<void>> stop_node(Link& stream, const std::shared_ptr<const Ui>& ui) {
  auto written = co_await respond(stream, 200, "application/json", "{\"stopping\":true}");
  if (!written) co_return written;
  tracing_line("stopping at the operator's request");
  auto delay = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, ui->stop_delay);
  delay->async_wait([delay, ui](error_code ec) {
    if (!ec && ui->stop) ui->stop();
  });
  co_return written;
}

// Anything under /v1 that is not a route: an error an OpenAI client can read.
awaitable<Result<void>> openai_not_found(Link& stream) {
  std::string error = openai::error_body(404, "not found");
  co_return co_await respond(stream, 404, "application/json", error);
}

awaitable<Result<void>> openai_models(Link& stream, const std::shared_ptr<const Ui>& ui, Pools pools) {
  auto work = [ui] { return openai::models(*ui); };
  auto running = offload(pools.requests.get_executor(), std::move(work));
  auto done = co_await std::move(running);
  openai::Reply reply;
  if (done) {
    reply = std::move(*done);
  } else {
    reply.status = 502;
    reply.body = openai::error_body(502, "the lookup task failed");
  }
  co_return co_await respond(stream, reply.status, reply.content_type, reply.body);
}

awaitable<Result<void>> dispatch_get(Link& stream, const std::shared_ptr<const Ui>& ui, Pools pools,
                                     const std::string& path) {
  if (path == "/") {
    std::string page = page_for(*ui);
    co_return co_await respond(stream, 200, "text/html; charset=utf-8", page);
  }
  if (path == "/api/status") {
    std::string status = status_json(*ui);
    co_return co_await respond(stream, 200, "application/json", status);
  }
  if (path == "/v1/models") co_return co_await openai_models(stream, ui, pools);
  if (openai::owns(path)) co_return co_await openai_not_found(stream);
  struct Lookup {
    const char* path;
    std::string (*view)(const Ui&);
    const char* fallback;
  };
  static constexpr Lookup lookups[] = {
      {"/api/models", models_json, "{\"models\":[],\"why\":\"the lookup task failed\"}"},
      {"/api/catalogue", catalogue_json, "{\"entries\":[],\"why\":\"the lookup task failed\"}"},
      {"/api/network-map", map_json, "{\"nodes\":[],\"why\":\"the lookup task failed\"}"},
  };
  const Lookup* found = nullptr;
  for (const auto& lookup : lookups)
    if (path == lookup.path) found = &lookup;
  if (!found) co_return co_await respond(stream, 404, "text/plain", "not found");
  auto view = found->view;
  Job job;
  job.work = [ui, view]() -> Answer { return view(*ui); };
  co_await off_thread(pools.requests, job);
  std::string document = job.answer ? **job.answer : std::string(found->fallback);
  co_return co_await respond(stream, 200, "application/json", document);
}

awaitable<Result<void>> settings_answer(Link& stream, const Answer& answer) {
  if (answer) co_return co_await respond(stream, 200, "application/json", *answer);
  std::string error = error_json(answer.error());
  co_return co_await respond(stream, 400, "application/json", error);
}

awaitable<Result<void>> dispatch_post(Link& stream, const std::shared_ptr<const Ui>& ui, Pools pools,
                                      const std::string& path, const std::string& body) {
  if (path == "/api/chat") co_return co_await proxy_chat(stream, *ui, pools, body, Dialect::page);
  if (path == "/v1/chat/completions") co_return co_await proxy_chat(stream, *ui, pools, body, Dialect::openai);
  if (openai::owns(path)) co_return co_await openai_not_found(stream);
  using Handler = Answer (*)(const Ui&, std::string_view);
  static const std::pair<const char*, Handler> local[] = {
      {"/api/allocation", web::apply}, {"/api/classes", set_class}, {"/api/join-token", set_join_token},
      {"/api/location", set_location}, {"/api/search", set_search},
  };
  Handler handler = nullptr;
  for (const auto& [route, h] : local)
    if (path == route) handler = h;
  if (handler) {
    Answer answer = handler(*ui, body);
    co_return co_await settings_answer(stream, answer);
  }
  if (path == "/api/network") {
    Job job;
    job.work = [ui, body] { return set_network(*ui, body); };
    co_await off_thread(pools.requests, job);
    Answer answer = job.answer ? *job.answer : Answer(std::unexpected("the probe task failed: " + job.failure));
    co_return co_await settings_answer(stream, answer);
  }
  if (path == "/api/contributing") co_return co_await contributing(stream, *ui, body);
  if (path == "/api/shutdown") co_return co_await stop_node(stream, ui);
  co_return co_await respond(stream, 404, "text/plain", "not found");
}

// A connection the accept loop admitted: its socket, and whether it was cut (by its deadline or
// to make room for others) so that its ending is not mistaken for an error. Both are touched only
// on the connection's strand.
struct Session {
  explicit Session(tcp::socket stream) : socket(std::move(stream)) {}
  tcp::socket socket;
  bool cut = false;
  bool reading = true;  // the request is not whole yet: its deadline still applies
};

// Closes the connection on its own strand, whichever thread asks.
std::function<void()> cutter(const std::shared_ptr<Session>& session) {
  return [weak = std::weak_ptr<Session>(session), strand = session->socket.get_executor()] {
    asio::post(strand, [weak] {
      auto held = weak.lock();
      if (!held) return;
      held->cut = true;
      error_code ignored;
      held->socket.close(ignored);
    });
  };
}

// Where the page listens, for the Host check.
struct Place {
  std::string address;
  std::uint16_t port = 0;
};

// Reads one request within the request time, holding its bytes against the shared budget,
// dispatches it and writes one answer.
awaitable<Result<void>> handle(std::shared_ptr<Session> session, Connections::Ticket& ticket,
                               std::shared_ptr<const Ui> ui, Pools pools, const Place& place) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, ui->limits.request_time);
  deadline.async_wait([weak = std::weak_ptr<Session>(session)](error_code ec) {
    auto held = weak.lock();
    if (ec || !held || !held->reading) return;
    held->cut = true;
    error_code ignored;
    held->socket.close(ignored);
  });
  Link stream{session->socket, ui->limits.write_time};

  RequestReader reader;
  char piece[read_piece];
  std::optional<Result<void>> ended;  // the connection ends before any answer
  bool over_budget = false;
  std::size_t arrived = 0;
  auto read_piece_into = [&](std::size_t n) {
    reader.feed(std::string_view(piece, n));
    ticket.progress();
  };
  // No co_return inside the loops: g++ 12 can destroy a loop's locals twice when a coroutine
  // returns from within the loop body.
  while (!ended && !over_budget && reader.state() == RequestReader::State::head) {
    error_code ec;
    std::size_t n =
        co_await session->socket.async_read_some(asio::buffer(piece), asio::redirect_error(use_awaitable, ec));
    if (session->cut || ec == asio::error::eof) {
      ended.emplace();  // closed before the head was whole: nothing to answer
    } else if (ec) {
      ended.emplace(std::unexpected(Error(ec.message())));
    } else {
      arrived += n;
      over_budget = !ticket.hold(arrived);
      if (!over_budget) read_piece_into(n);
    }
  }
  const std::string busy = "{\"error\":{\"message\":\"this page is busy with other requests; try again shortly\"}}";
  if (ended) co_return *ended;
  if (over_budget) co_return co_await respond(stream, 503, "application/json", busy);
  if (reader.state() == RequestReader::State::head_too_large)
    co_return co_await respond(stream, 431, "text/plain", "headers too large");
  if (!host_names_page(reader.head(), place.address, place.port)) {
    std::string own = place.address.find(':') == std::string::npos ? place.address : "[" + place.address + "]";
    std::string why = "this page answers only at http://" + own + ":" + std::to_string(place.port) +
                      " and http://localhost:" + std::to_string(place.port);
    co_return co_await respond(stream, 403, "text/plain", why);
  }
  if (reader.state() == RequestReader::State::body_too_large)
    co_return co_await respond(stream, 413, "application/json",
                               "{\"error\":{\"message\":\"that request is larger than this node will accept\"}}");
  // The reader sets aside room for the whole declared body (and the rest of a last read), so that
  // is what is budgeted, before any of it is read. A connection that declares much and sends
  // little is soon the quietest, and the first to make room for others.
  std::size_t whole =
      reader.head().size() + std::max<std::size_t>(reader.declared(), reader.body().size()) + read_piece;
  if (!ticket.hold(whole)) co_return co_await respond(stream, 503, "application/json", busy);
  while (!ended && reader.state() == RequestReader::State::body) {
    error_code ec;
    std::size_t n =
        co_await session->socket.async_read_some(asio::buffer(piece), asio::redirect_error(use_awaitable, ec));
    if (session->cut) {
      ended.emplace();
    } else if (ec == asio::error::eof) {
      break;  // closed during the body: go on with what arrived
    } else if (ec) {
      ended.emplace(std::unexpected(Error(ec.message())));
    } else {
      read_piece_into(n);
    }
  }
  session->reading = false;
  deadline.cancel();
  if (ended) co_return *ended;
  // Cut to make room just as the request became whole: the socket is closing.
  if (!ticket.answering()) co_return Result<void>{};

  const std::string& head = reader.head();
  const RequestLine& line = reader.line();
  const std::string& body = reader.body();
  if (line.method == "GET") co_return co_await dispatch_get(stream, ui, pools, line.path);
  if (line.method == "HEAD") co_return co_await respond(stream, 404, "text/plain", "not found");
  const bool openai_route = openai::owns(line.path);
  if (auto refusal = guard_write(head, body.size())) {
    std::string error =
        openai_route ? openai::error_body(refusal->status(), refusal->message()) : error_json(refusal->message());
    co_return co_await respond(stream, refusal->status(), "application/json", error);
  }
  if (line.method == "POST") co_return co_await dispatch_post(stream, ui, pools, line.path, body);
  if (openai_route) co_return co_await openai_not_found(stream);
  co_return co_await respond(stream, 404, "text/plain", "not found");
}

awaitable<void> connection(std::shared_ptr<Session> session, Connections::Ticket ticket, std::shared_ptr<const Ui> ui,
                           Pools pools, std::shared_ptr<const Place> place) {
  auto handling = handle(session, ticket, std::move(ui), pools, *place);
  auto done = co_await std::move(handling);
  if (!done && !session->cut) tracing_line("control page: " + done.error().message());
}

// Answers at once and closes: every open connection is being answered. The socket is new, so the
// short answer fits its send buffer and the write cannot block.
void refuse_now(tcp::socket& stream) {
  error_code ignored;
  stream.non_blocking(true, ignored);
  std::string answer = head_bytes(503, "text/plain", "too many connections to this page at once; try again shortly");
  stream.write_some(asio::buffer(answer), ignored);
  stream.shutdown(tcp::socket::shutdown_send, ignored);
  stream.close(ignored);
}

}  // namespace

std::string page_for(const Ui& ui) {
  constexpr std::string_view placeholder = "__KAVOR_STORE_NS__";
  std::string_view page = ui::index_html();
  std::string out;
  out.reserve(page.size() + 64);
  std::size_t at = 0;
  while (true) {
    std::size_t next = page.find(placeholder, at);
    if (next == std::string_view::npos) break;
    out.append(page.substr(at, next - at));
    out += ui.ns;
    at = next + placeholder.size();
  }
  out.append(page.substr(at));
  return out;
}

awaitable<void> serve(tcp::acceptor& acceptor, std::shared_ptr<const Ui> ui, Pools pools,
                      std::shared_ptr<Connections> table) {
  error_code local_ec;
  auto local = acceptor.local_endpoint(local_ec);
  auto place = std::make_shared<const Place>(Place{local.address().to_string(), local.port()});
  const std::string port = std::to_string(place->port);
  if (!table) table = std::make_shared<Connections>(ui->limits.connections, ui->limits.buffered_bytes);
  asio::steady_timer pause(acceptor.get_executor());
  bool failing = false;  // logged once until an accept succeeds again
  for (;;) {
    auto strand = asio::make_strand(acceptor.get_executor());
    auto accepting = acceptor.async_accept(strand, asio::as_tuple(use_awaitable));
    auto [ec, stream] = co_await std::move(accepting);
    if (ec == asio::error::operation_aborted) break;
    if (ec) {
      // Out of descriptors (or memory) is passing: whatever holds them lets go, and the page
      // must be there again when it does. Waiting keeps the loop from spinning meanwhile.
      if (!failing) tracing_line("control page unavailable on port " + port + ": " + ec.message());
      failing = true;
      pause.expires_after(ui->limits.accept_pause);
      auto pausing = pause.async_wait(asio::as_tuple(use_awaitable));
      auto [stopped] = co_await std::move(pausing);
      if (stopped) break;
      continue;
    }
    if (failing) tracing_line("control page available again on port " + port);
    failing = false;
    auto session = std::make_shared<Session>(std::move(stream));
    auto ticket = table->admit(cutter(session));
    if (!ticket) {
      refuse_now(session->socket);
      continue;
    }
    std::shared_ptr<const Ui> shared = ui;
    std::shared_ptr<const Place> where = place;
    asio::co_spawn(strand,
                   connection(std::move(session), std::move(*ticket), std::move(shared), pools, std::move(where)),
                   asio::detached);
  }
}

awaitable<void> serve(std::uint16_t port, std::shared_ptr<const Ui> ui, Pools pools) {
  auto executor = co_await asio::this_coro::executor;
  auto unavailable = [port](const std::string& why) {
    tracing_line("control page unavailable on port " + std::to_string(port) + ": " + why);
  };
  tcp::resolver resolver(executor);
  error_code ec;
  auto resolved =
      co_await resolver.async_resolve("127.0.0.1", std::to_string(port), asio::redirect_error(use_awaitable, ec));
  if (ec || resolved.empty()) {
    unavailable("could not resolve to any address");
    co_return;
  }
  tcp::acceptor acceptor(executor);
  std::string last_error;
  bool bound = false;
  for (const auto& entry : resolved) {
    error_code step;
    acceptor.open(entry.endpoint().protocol(), step);
    if (!step) acceptor.set_option(tcp::acceptor::reuse_address(true), step);
    if (!step) acceptor.bind(entry.endpoint(), step);
    if (!step) acceptor.listen(asio::socket_base::max_listen_connections, step);
    if (!step) {
      bound = true;
      break;
    }
    last_error = step.message();
    error_code ignored;
    acceptor.close(ignored);
  }
  if (!bound) {
    unavailable(last_error);
    co_return;
  }
  auto local = acceptor.local_endpoint(ec);
  tracing_line("control page at http://" + local.address().to_string() + ":" + std::to_string(local.port()));
  co_await serve(acceptor, std::move(ui), pools);
}

}  // namespace kavor::web
