#include "web/server.h"

#include <functional>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
#include "web/chat.h"
#include "web/coordinator.h"
#include "web/guard.h"
#include "web/settings.h"
#include "web/text.h"
#include "web/views.h"

namespace kavor::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr std::size_t frame_queue = 32;

using Frames = asio::experimental::concurrent_channel<void(error_code, std::string)>;

awaitable<Result<void>> write_all(tcp::socket& stream, const std::string& bytes) {
  error_code ec;
  co_await asio::async_write(stream, asio::buffer(bytes), asio::redirect_error(use_awaitable, ec));
  if (ec) co_return kavor::fail(ec.message());
  co_return Result<void>{};
}

awaitable<Result<void>> respond(tcp::socket& stream, int status, std::string_view content_type,
                                std::string_view body) {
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

awaitable<Result<void>> proxy_chat(tcp::socket& stream, const Ui& ui, Pools pools,
                                   const std::string& body) {
  auto config = config::load(ui.config_path);
  if (!config) co_return co_await respond(stream, 400, "text/plain", "no configuration yet");
  auto base = coordinator_http(*config);
  if (!base) {
    std::string error = "{\"error\":{\"message\":" + quote(base.error().message()) + "}}";
    co_return co_await respond(stream, 400, "application/json", error);
  }
  std::string url = *base + "/v1/chat/completions";
  tools::Search search = tools::Search::from_config(*config);
  Upstream upstream{config->access, std::nullopt};
  if (auto key = status::read(ui.status).api_key) upstream.api_key = key->expose();

  auto frames = std::make_shared<Frames>(co_await asio::this_coro::executor, frame_queue);
  CloseQueue closer{frames};
  bool taken = pools.chats.try_post([frames, url, body, search, upstream = std::move(upstream)] {
    QueueSink sink(frames);
    try {
      chat(url, body, search, upstream, sink);
    } catch (...) {
    }
    sink.finish();
  });
  if (!taken) {
    co_return co_await respond(stream, 503, "application/json",
                               "{\"error\":{\"message\":\"too many chats at once; try again when one has ended\"}}");
  }
  // No co_return inside the loop: g++ 12 can destroy a loop's locals twice when a coroutine
  // returns from within the loop body.
  Result<void> outcome;
  while (outcome) {
    auto [ec, frame] = co_await frames->async_receive(asio::as_tuple(use_awaitable));
    if (ec) break;
    outcome = co_await write_all(stream, frame);
  }
  co_return outcome;
}

awaitable<Result<void>> contributing(tcp::socket& stream, const Ui& ui, const std::string& body) {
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

awaitable<Result<void>> stop_node(tcp::socket& stream, const std::shared_ptr<const Ui>& ui) {
  auto written = co_await respond(stream, 200, "application/json", "{\"stopping\":true}");
  if (!written) co_return written;
  tracing_line("stopping at the operator's request");
  auto delay = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, ui->stop_delay);
  delay->async_wait([delay, ui](error_code ec) {
    if (!ec && ui->stop) ui->stop();
  });
  co_return written;
}

awaitable<Result<void>> dispatch_get(tcp::socket& stream, const std::shared_ptr<const Ui>& ui, Pools pools,
                                     const std::string& path) {
  if (path == "/") {
    std::string page = page_for(*ui);
    co_return co_await respond(stream, 200, "text/html; charset=utf-8", page);
  }
  if (path == "/api/status") {
    std::string status = status_json(*ui);
    co_return co_await respond(stream, 200, "application/json", status);
  }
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

awaitable<Result<void>> settings_answer(tcp::socket& stream, const Answer& answer) {
  if (answer) co_return co_await respond(stream, 200, "application/json", *answer);
  std::string error = error_json(answer.error());
  co_return co_await respond(stream, 400, "application/json", error);
}

awaitable<Result<void>> dispatch_post(tcp::socket& stream, const std::shared_ptr<const Ui>& ui, Pools pools,
                                      const std::string& path, const std::string& body) {
  if (path == "/api/chat") co_return co_await proxy_chat(stream, *ui, pools, body);
  using Handler = Answer (*)(const Ui&, std::string_view);
  static const std::pair<const char*, Handler> local[] = {
      {"/api/allocation", web::apply},     {"/api/classes", set_class}, {"/api/join-token", set_join_token},
      {"/api/location", set_location},     {"/api/search", set_search},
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

awaitable<void> connection(tcp::socket stream, std::shared_ptr<const Ui> ui, Pools pools) {
  auto done = co_await handle(std::move(stream), std::move(ui), pools);
  if (!done) tracing_line("control page: " + done.error().message());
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

awaitable<Result<void>> handle(tcp::socket stream, std::shared_ptr<const Ui> ui, Pools pools) {
  // A browser never needs long to send a request; a silent connection is closed, not kept.
  auto socket = std::make_shared<tcp::socket>(std::move(stream));
  // Both the timer's handler and this task run on the connection's strand.
  struct Watch {
    bool reading = true;
    bool expired = false;
  };
  auto watch = std::make_shared<Watch>();
  asio::steady_timer idle(co_await asio::this_coro::executor, ui->idle_limit);
  idle.async_wait([socket, watch](error_code ec) {
    if (ec || !watch->reading) return;
    watch->expired = true;
    error_code ignored;
    socket->close(ignored);
  });

  RequestReader reader;
  char piece[read_piece];
  std::optional<Result<void>> ended;  // the connection ends before any answer
  while (!ended && (reader.state() == RequestReader::State::head || reader.state() == RequestReader::State::body)) {
    error_code ec;
    std::size_t n = co_await socket->async_read_some(asio::buffer(piece), asio::redirect_error(use_awaitable, ec));
    if (watch->expired) {
      ended.emplace();
    } else if (ec == asio::error::eof) {
      // Closed before the head was whole: nothing to answer. Closed during the body: go on with
      // what arrived.
      if (reader.state() == RequestReader::State::head) ended.emplace();
      else break;
    } else if (ec) {
      ended.emplace(std::unexpected(Error(ec.message())));
    } else {
      reader.feed(std::string_view(piece, n));
    }
  }
  watch->reading = false;
  idle.cancel();
  if (ended) co_return *ended;
  if (reader.state() == RequestReader::State::head_too_large)
    co_return co_await respond(*socket, 431, "text/plain", "headers too large");
  if (reader.state() == RequestReader::State::body_too_large)
    co_return co_await respond(*socket, 413, "application/json",
                               "{\"error\":{\"message\":\"that request is larger than this node will accept\"}}");
  const std::string& head = reader.head();
  const RequestLine& line = reader.line();
  const std::string& body = reader.body();

  if (line.method == "GET") co_return co_await dispatch_get(*socket, ui, pools, line.path);
  if (line.method == "HEAD") co_return co_await respond(*socket, 404, "text/plain", "not found");
  if (auto refusal = guard_write(head, body.size())) {
    std::string error = error_json(refusal->message());
    co_return co_await respond(*socket, refusal->status(), "application/json", error);
  }
  if (line.method == "POST") co_return co_await dispatch_post(*socket, ui, pools, line.path, body);
  co_return co_await respond(*socket, 404, "text/plain", "not found");
}

awaitable<void> serve(tcp::acceptor& acceptor, std::shared_ptr<const Ui> ui, Pools pools) {
  error_code local_ec;
  std::uint16_t port = acceptor.local_endpoint(local_ec).port();
  error_code ec;
  while (!ec) {
    auto strand = asio::make_strand(acceptor.get_executor());
    tcp::socket stream = co_await acceptor.async_accept(strand, asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    std::shared_ptr<const Ui> shared = ui;
    asio::co_spawn(strand, connection(std::move(stream), std::move(shared), pools), asio::detached);
  }
  if (ec != asio::error::operation_aborted)
    tracing_line("control page unavailable on port " + std::to_string(port) + ": " + ec.message());
}

awaitable<void> serve(std::uint16_t port, std::shared_ptr<const Ui> ui, Pools pools) {
  auto executor = co_await asio::this_coro::executor;
  auto unavailable = [port](const std::string& why) {
    tracing_line("control page unavailable on port " + std::to_string(port) + ": " + why);
  };
  tcp::resolver resolver(executor);
  error_code ec;
  auto resolved = co_await resolver.async_resolve("127.0.0.1", std::to_string(port),
                                                  asio::redirect_error(use_awaitable, ec));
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
