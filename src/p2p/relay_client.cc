/*
 * Keeps one authenticated WebSocket to a relay and lets several threads share it. A single
 * coroutine, `run`, dials, serves the connection until it ends, waits with a back-off and dials
 * again. Serving answers the relay's challenge, publishes the address record, then passes incoming
 * messages to the datagram handler or to waiting lookups. Callers do not touch the socket: they
 * queue messages on the live connection's writer, which they find under `mutex`. The client and
 * the coroutine share the state, so it lives on until `run` has seen the stop flag.
 */
#include "p2p/relay_client.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/crypto.h>

#include "identity.h"
#include "log.h"
#include "net/websocket.h"
#include "p2p/relay_writer.h"

namespace kavor::p2p {

using relay::Type;
using namespace asio::experimental::awaitable_operators;

namespace {

// Errors come back as the first tuple element instead of being thrown, so a cancelled timer is an
// ordinary wake-up for the loops below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Answer = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// The writing half over the shared WebSocket client; completions run on the client's strand.
class SocketWriter final : public relay::Writer {
 public:
  SocketWriter(net::WebSocket& ws, asio::any_io_executor strand, Limits limits,
               std::shared_ptr<relay::SparePool> spares)
      : Writer(std::move(strand), limits, std::move(spares)), ws_(ws) {}

 private:
  void write_frame(std::string_view bytes) override {
    ws_.async_write(
        bytes, asio::bind_executor(strand(), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
          static_cast<SocketWriter&>(*self).written(ec);
        }));
  }

  net::WebSocket& ws_;
};

// Checks `done` every 10 ms until it holds or `until` passes; whether it held.
template <typename Done>
asio::awaitable<bool> poll_until(Done done, std::chrono::steady_clock::time_point until) {
  // The condition is tested before the clock, so one that already holds succeeds even past the
  // deadline. With 25 ms to go, the checks fall at about 0, 10, 20 and 30 ms, and the last one
  // gives up.
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(kTuple);
  }
  co_return true;
}

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::vector<asio::ip::udp::endpoint> published_addresses(std::vector<asio::ip::udp::endpoint> direct,
                                                         std::optional<asio::ip::udp::endpoint> observed) {
  // Behind a NAT none of our own addresses is reachable from outside; the address the relay saw
  // us coming from is. The relay sees a TCP connection, so only the IP is learned: the UDP port is
  // our own, which a port-preserving NAT keeps. A loopback address says only that the relay runs
  // on this machine, and would send peers elsewhere to themselves.
  if (observed && !direct.empty() && !observed->address().is_loopback() && !observed->address().is_unspecified()) {
    // Seen as R:51234 with direct addresses A:4000 and B:4000, the record names R:4000, A:4000,
    // B:4000.
    const asio::ip::udp::endpoint seen(observed->address(), direct.front().port());
    // Inserted before the cut below, so with a full list of 24 the observed address stays and the
    // last direct one goes. An address already listed keeps its place.
    if (std::find(direct.begin(), direct.end(), seen) == direct.end()) direct.insert(direct.begin(), seen);
  }
  // Relays refuse records past a few KiB; a machine with dozens of interfaces publishes its first
  // addresses (the widest come first) rather than none.
  if (direct.size() > kMostPublishedAddresses) direct.resize(kMostPublishedAddresses);
  return direct;
}

struct RelayClientState : std::enable_shared_from_this<RelayClientState> {
  RelayClientState(asio::any_io_executor ex, std::span<const std::uint8_t, 32> key, RelayClientOptions opts)
      : strand(asio::make_strand(ex)), options(std::move(opts)), backoff(strand) {
    std::copy(key.begin(), key.end(), seed.begin());
    self = EndpointId::from_seed(seed);
  }
  ~RelayClientState() {
    OPENSSL_cleanse(seed.data(), seed.size());
    // The optional signing seed is key material as well, so this copy is wiped along with the main
    // one.
    if (options.sign_with) OPENSSL_cleanse(options.sign_with->data(), 32);
  }

  asio::strand<asio::any_io_executor> strand;
  RelayClientOptions options;
  std::array<std::uint8_t, 32> seed{};
  EndpointId self;
  // Filled by the first secure dial that loads it and kept for later ones. A failed load leaves it
  // empty, so the next attempt reads the certificates again.
  std::optional<net::Trust> trust;
  asio::steady_timer backoff;                // strand only
  std::map<relay::Key, EndpointId> senders;  // strand only
  // Only chooses between the "connected to" and "back on" log lines.
  bool ever_connected = false;               // strand only

  mutable std::mutex mutex;
  bool stopped = false;
  bool held = false;
  bool connected = false;
  std::optional<asio::ip::udp::endpoint> observed;
  std::vector<asio::ip::udp::endpoint> direct;
  std::string last_error;
  bool first_attempt_over = false;        // connected once, or failed once
  std::shared_ptr<relay::Writer> writer;  // the live connection's
  // Several lookups of one key can wait at once, each with its own channel; one answer from the
  // relay wakes them all.
  std::multimap<relay::Key, std::shared_ptr<Answer>> lookups;

  // Apart from `mutex`, because the handler runs with this one held and may call `send` or
  // `connected`, which lock `mutex`.
  std::mutex handler_mutex;
  RelayClient::DatagramHandler handler;

  // Signs the record as it stands and queues it. Serialised, so that records leave in the order of
  // the addresses they carry: the relay keeps the last one it receives.
  void publish_record() {
    std::lock_guard lock(publish_mutex);
    if (auto record = signed_record()) enqueue(relay::message(Type::publish, *record));
  }
  // Taken before `mutex`, which signing and queueing both lock inside. `publish_record` must
  // therefore be called with `mutex` released, as `publish` and `serve` do.
  std::mutex publish_mutex;

  std::optional<relay::Bytes> signed_record() {
    relay::Record record;
    record.key = self.bytes();
    record.relay_url = options.url;
    {
      std::lock_guard lock(mutex);
      // The addresses are copied under the lock and signed after it is released, so signing does
      // not hold up senders.
      record.direct_addresses = published_addresses(direct, observed);
    }
    record.timestamp_ms = unix_ms();
    auto bytes = relay::sign_record(record, seed);
    if (!bytes) return std::nullopt;
    return *bytes;
  }

  // Hands out a shared pointer, so callers push outside the lock and the writer survives even if
  // `serve` lets go of it meanwhile. Null when there is no live connection, which the queueing
  // methods turn into false.
  std::shared_ptr<relay::Writer> live_writer() {
    std::lock_guard lock(mutex);
    return connected ? writer : nullptr;
  }

  bool enqueue(std::string message) {
    auto w = live_writer();
    return w && w->push(std::move(message));
  }

  // Queues the message `fill` writes into a string.
  template <typename Fill>
  bool enqueue_with(Fill fill) {
    auto w = live_writer();
    return w && w->push_with(fill);
  }

  // Takes the waiters out under the lock and wakes them after it. Each channel holds one message
  // and leaves the map here, so it gets at most one answer and `try_send` finds it with room. An
  // empty record is passed on too: `lookup` reads it as "not known".
  void answer(const relay::Key& key, std::string record) {
    std::vector<std::shared_ptr<Answer>> waiting;
    {
      std::lock_guard lock(mutex);
      auto [first, last] = lookups.equal_range(key);
      for (auto it = first; it != last; ++it) waiting.push_back(it->second);
      lookups.erase(first, last);
    }
    for (auto& w : waiting) w->try_send(boost::system::error_code{}, record);
  }

  // Checking that a key is a curve point costs far more than carrying a datagram, so the
  // senders seen are remembered.
  const EndpointId* sender(const relay::Key& key) {
    if (auto it = senders.find(key); it != senders.end()) return &it->second;
    auto id = EndpointId::from_bytes(key);
    if (!id) return nullptr;
    // Bounds the memory that ever-changing senders can take. Starting over costs one new key check
    // for each sender still active.
    if (senders.size() >= 4096) senders.clear();
    return &senders.emplace(key, *id).first->second;
  }

  void deliver(std::string_view payload) {
    auto split = relay::split_key(payload);
    if (!split) return;
    const auto* from = sender(split->first);
    if (!from) return;
    // Held while the handler runs, so replacing or clearing the handler waits for a call in
    // progress. The handler must not call `on_datagram` or destroy the client, since either would
    // lock this mutex again on the same thread.
    std::lock_guard lock(handler_mutex);
    if (handler) {
      handler(*from, {reinterpret_cast<const std::uint8_t*>(split->second.data()), split->second.size()});
    }
  }

  // Runs one connection from handshake to end: challenge in, key and signature out, welcome or
  // refusal in, then messages until the socket or the writer closes. It returns a failure in every
  // case, because even a long and healthy connection ends for a reason that `run` records.
  asio::awaitable<Result<void>> serve(net::WebSocket& ws) {
    if (auto [ec, n] = co_await ws.async_read(kTuple); ec)
      co_return fail(Error(ec.message()).context("reading the challenge"));
    auto challenge = relay::parse(ws.message());
    // The signature must cover exactly the 32 bytes of the relay's challenge, so any other length
    // ends the attempt before something is signed.
    if (!challenge || challenge->type != Type::challenge || challenge->payload.size() != 32) {
      co_return fail("the relay sent no challenge");
    }
    auto signer = Identity::from_seed(options.sign_with ? std::span<const std::uint8_t, 32>(*options.sign_with)
                                                        : std::span<const std::uint8_t, 32>(seed));
    if (!signer) co_return fail(signer.error());
    auto signature = signer->sign(relay::auth_message(
        {reinterpret_cast<const std::uint8_t*>(challenge->payload.data()), challenge->payload.size()}));
    if (!signature) co_return fail(signature.error());
    const auto auth = relay::message(Type::auth, self.bytes(),
                                     std::string_view(reinterpret_cast<const char*>(signature->data()), 64));
    if (auto [ec, n] = co_await ws.async_write(auth, kTuple); ec)
      co_return fail(Error(ec.message()).context("authenticating"));
    if (auto [ec, n] = co_await ws.async_read(kTuple); ec)
      co_return fail(Error(ec.message()).context("authenticating"));
    auto welcome = relay::parse(ws.message());
    if (welcome && welcome->type == Type::refused) co_return fail("refused: " + std::string(welcome->payload));
    if (!welcome || welcome->type != Type::welcome) co_return fail("the relay did not welcome us");

    auto writer = std::make_shared<SocketWriter>(ws, strand, relay::Writer::Limits{options.send_queue},
                                                 std::make_shared<relay::SparePool>(32, 2048));
    {
      std::lock_guard lock(mutex);
      // Checked in the same locked section that makes the writer visible. The destructor sets the
      // flag and takes the writer under this mutex too, so either it finds this writer and closes
      // it, or the flag is seen here; a connection cannot slip between.
      if (stopped) co_return fail("stopped");
      observed = relay::parse_address(welcome->payload);
      this->writer = writer;
      connected = true;
      first_attempt_over = true;
    }
    tracing_line(std::string(ever_connected ? "relay: back on " : "relay: connected to ") + options.url);
    ever_connected = true;
    // Has to follow the block above: the record is queued only once `connected` is set, and it
    // carries the address just observed. Addresses given to `publish` while offline go out here.
    publish_record();

    std::string ended;
    // Captures locals by reference, which is sound because `serve` does not return before both
    // coroutines below have ended.
    auto handle = [&](std::string_view data) {
      auto parsed = relay::parse(data);
      if (!parsed) return;
      switch (parsed->type) {
        case Type::recv:
          deliver(parsed->payload);
          break;
        case Type::lookup_result:
          if (auto split = relay::split_key(parsed->payload)) answer(split->first, std::string(split->second));
          break;
        case Type::ping:
          enqueue(relay::message(Type::pong, parsed->payload));
          break;
        case Type::refused:
          // Reading goes on until the socket closes. This text then stays as the reason, since the
          // reader fills `ended` only when it is empty.
          ended = "refused: " + std::string(parsed->payload);
          break;
        default:
          break;
      }
    };
    auto reader = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, n] = co_await ws.async_read(kTuple);
        if (ec) {
          if (ended.empty()) ended = ec.message();
          break;
        }
        // The views lead into the message just read, so all of it is handled before the next read,
        // and what outlives this round is copied into strings.
        const std::string_view data = ws.message();
        auto parsed = relay::parse(data);
        if (parsed && parsed->type == Type::batch) {
          if (auto inner = relay::split_batch(parsed->payload)) {
            // Unpacking goes one level deep: a batch inside a batch reaches the default case of
            // `handle` and is ignored.
            for (auto m : *inner) handle(m);
          }
        } else {
          handle(data);
        }
      }
      // Lets `closer` finish when the socket ended first.
      writer->close();
    };
    // The writer closes when the reader ends or the client stops; the socket goes with it.
    auto closer = [&]() -> asio::awaitable<void> {
      co_await writer->finished();
      ws.abort();
    };
    // Each side ends the other. A failed read closes the writer, which releases `closer`; a writer
    // closed by the destructor or `hold` makes `closer` abort the socket, which fails the pending
    // read. Both must be done before `ws` and the locals they refer to go away.
    co_await (reader() && closer());
    {
      // From here on senders get false and new lookups fail at once, instead of using a writer
      // whose socket is gone.
      std::lock_guard lock(mutex);
      connected = false;
      this->writer.reset();
    }
    co_return fail(ended.empty() ? std::string("closed") : ended);
  }

  // One attempt from URL to the end of the connection. The failure text becomes `last_error`, and
  // its kind tells `run` how long to wait.
  asio::awaitable<Result<void>> connect_once() {
    auto url = net::parse_url(options.url);
    if (!url) {
      if (url.error() == net::UrlProblem::not_websocket) co_return fail("a relay URL starts with ws:// or wss://");
      co_return fail("\"" + options.url + "\" is not a URL");
    }
    net::DialOptions dial;
    dial.headers = options.headers;
    if (options.access_token) dial.headers.emplace_back("authorization", "Bearer " + *options.access_token);
    if (url->secure && !trust) {
      if (options.trusted_certificates.empty()) {
        trust = net::Trust::system();
      } else {
        auto loaded = net::Trust::adding(options.trusted_certificates);
        if (!loaded) co_return fail(loaded.error().context("loading " + options.trusted_certificates));
        trust = *loaded;
      }
    }
    dial.trust = trust;
    dial.connect_timeout = options.connect_timeout;
    dial.handshake_timeout = options.connect_timeout;
    dial.idle_timeout = std::chrono::seconds(30);
    dial.keep_alive_pings = true;
    dial.max_message_bytes = relay::kMaxMessage;
    dial.binary = true;
    dial.auto_fragment = false;
    // A client masks what it sends, through a buffer of this size (the 4 KiB default turns one
    // batch into a dozen system calls).
    dial.write_buffer_bytes = relay::kMaxMessage + 64;
    auto dialling = net::WebSocket::dial(strand, *url, std::move(dial));
    auto ws = co_await std::move(dialling);
    if (!ws) {
      const auto& error = ws.error();
      const Error cause(error.code.message());
      switch (error.step) {
        case net::DialError::Step::server_name:
          co_return fail("setting the TLS server name");
        case net::DialError::Step::resolve:
          co_return fail(cause.context("resolving " + url->host));
        case net::DialError::Step::connect:
          co_return fail(cause.context("connecting to " + url->host_header));
        case net::DialError::Step::tls:
          co_return fail(cause.context("TLS with " + url->host));
        case net::DialError::Step::upgrade:
          if (error.http_status == 401) co_return fail("the relay wants an access token");
          // The only step that yields `not_found`, the kind that makes `run` switch from back-off
          // to the much rarer `absent_retry`.
          if (error.http_status == 404)
            co_return fail("the server offers no relay there (HTTP 404)", ErrorKind::not_found);
          co_return fail(cause.context("upgrading to a WebSocket"));
      }
    }
    // `serve` only borrows the socket; `ws` in this frame owns it and stays until serving is over.
    auto serving = serve(**ws);
    co_return co_await std::move(serving);
  }

  asio::awaitable<void> run() {
    // The coroutine is a member function and holds only a raw `this`; this pointer keeps the state
    // alive while it is suspended after the client has gone.
    auto self_ref = shared_from_this();
    auto delay = options.reconnect_min;
    // True during a run of failures, so that only the first of them is logged.
    bool failing = false;
    bool absent = false;  // the server said it offers no relay
    for (;;) {
      bool holding = false;
      {
        std::lock_guard lock(mutex);
        if (stopped) co_return;
        holding = held;
      }
      if (holding) {
        // Woken by `hold(false)` or the destructor.
        backoff.expires_at(asio::steady_timer::time_point::max());
        // No suspension lies between reading `held` and starting this wait, and the cancel is
        // posted to the same strand, so it cannot arrive too early and be lost. The loop then
        // reads both flags again, which tells a release from a stop.
        co_await backoff.async_wait(kTuple);
        delay = options.reconnect_min;
        failing = false;
        continue;
      }
      const auto started = std::chrono::steady_clock::now();
      bool was_connected = false;
      auto result = co_await connect_once();
      {
        std::lock_guard lock(mutex);
        if (stopped) co_return;
        if (!result) last_error = result.error().message();
        first_attempt_over = true;
        // The connection was dropped on purpose, so neither a loss is logged nor a back-off
        // served; the next round goes straight to the holding wait.
        if (held) {
          observed.reset();
          continue;
        }
        // `observed` is set by `serve` after the welcome, so its presence tells a lost connection
        // from a failed dial. It must be read before the reset below.
        was_connected = observed.has_value();
        observed.reset();
      }
      if (!result && result.error().kind() == ErrorKind::not_found) {
        // Nothing to retry for: peers are still found on the LAN and at their direct addresses.
        if (!absent) {
          tracing_line("relay: " + options.url +
                       " offers no relay; peers are reached on the LAN and at their "
                       "direct addresses only; asking again every " +
                       std::to_string(std::chrono::duration_cast<std::chrono::minutes>(options.absent_retry).count()) +
                       " min");
          absent = true;
        }
        // Keeps the "cannot reach" line quiet if the next attempt fails in another way, as the
        // absence has been logged already.
        failing = true;
        backoff.expires_after(options.absent_retry);
        co_await backoff.async_wait(kTuple);
        continue;
      }
      absent = false;
      if (was_connected) {
        tracing_line("relay: lost " + options.url + ": " + last_error + "; reconnecting");
        failing = false;
        // A connection that lasted resets the back-off.
        if (std::chrono::steady_clock::now() - started > options.reconnect_max) delay = options.reconnect_min;
      } else if (!failing) {
        tracing_line("relay: cannot reach " + options.url + ": " + last_error + "; retrying with back-off");
        failing = true;
      }
      // A cancel cuts this wait short as well: after a stop the top of the loop ends the
      // coroutine, and after `hold(false)` it dials right away.
      backoff.expires_after(delay);
      co_await backoff.async_wait(kTuple);
      // With the defaults the waits are 0.5, 1, 2, 4, 8 and 16 s, then 30 s, as 32 is capped. A
      // connection that lasted no longer than `reconnect_max` does not reset this, so a relay that
      // accepts and soon drops us is not redialled in a tight loop.
      delay = std::min(delay * 2, options.reconnect_max);
    }
  }
};

RelayClient::RelayClient(asio::any_io_executor executor, std::span<const std::uint8_t, 32> seed,
                         RelayClientOptions options)
    : state_(std::make_shared<RelayClientState>(std::move(executor), seed, std::move(options))) {
  asio::co_spawn(state_->strand, state_->run(), asio::detached);
}

RelayClient::~RelayClient() {
  std::shared_ptr<relay::Writer> writer;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    writer = state_->writer;
    // Closing a channel ends its pending receive with an error, so waiting lookups fail now
    // instead of running into their time-out.
    for (auto& [key, answer] : state_->lookups) answer->close();
    state_->lookups.clear();
  }
  if (writer) writer->close();
  {
    // Waits for a handler call in progress; after this block no further one can start.
    std::lock_guard lock(state_->handler_mutex);
    state_->handler = nullptr;
  }
  // The timer belongs to the strand, so the cancel is posted there; the captured pointer keeps the
  // state alive until it has run.
  asio::post(state_->strand, [s = state_] { s->backoff.cancel(); });
}

const std::string& RelayClient::url() const { return state_->options.url; }

void RelayClient::publish(std::vector<asio::ip::udp::endpoint> direct_addresses) {
  {
    std::lock_guard lock(state_->mutex);
    state_->direct = std::move(direct_addresses);
  }
  state_->publish_record();
}

asio::awaitable<Result<relay::Record>> RelayClient::lookup(EndpointId id) {
  // The coroutine may outlive the client, so it works on its own reference to the state and takes
  // `id` by value.
  auto state = state_;
  // Room for one message, so an answer that arrives before the receive below has started is kept.
  auto answer = std::make_shared<Answer>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(state->mutex);
    if (!state->connected) co_return fail("not connected to the relay " + state->options.url, ErrorKind::unavailable);
    // Registered before the request is queued; otherwise a quick answer would find nobody waiting
    // and be dropped.
    state->lookups.emplace(id.bytes(), answer);
  }
  if (!state->enqueue(relay::message(Type::lookup, id.bytes()))) {
    std::lock_guard lock(state->mutex);
    // Matched by channel and not by key, so that other lookups of the same endpoint keep waiting.
    std::erase_if(state->lookups, [&](const auto& e) { return e.second == answer; });
    co_return fail("the relay connection is busy", ErrorKind::unavailable);
  }
  asio::steady_timer limit(co_await asio::this_coro::executor);
  limit.expires_after(state->options.lookup_timeout);
  // Whichever finishes first cancels the other: index 0 is the answer, index 1 the time limit.
  auto waited = co_await (answer->async_receive(kTuple) || limit.async_wait(kTuple));
  {
    std::lock_guard lock(state->mutex);
    std::erase_if(state->lookups, [&](const auto& e) { return e.second == answer; });
  }
  if (waited.index() == 1)
    co_return fail("the relay did not answer the lookup of " + id.short_text(), ErrorKind::timed_out);
  auto [ec, bytes] = std::get<0>(std::move(waited));
  if (ec) co_return fail("the relay connection closed during the lookup", ErrorKind::unavailable);
  if (bytes.empty()) co_return fail("the relay knows no address of " + id.short_text(), ErrorKind::not_found);
  auto record = relay::verify_record(bytes);
  if (!record) co_return std::unexpected(record.error().context("rejecting the record of " + id.short_text()));
  // A valid signature proves only that the key inside the record signed it. Without this
  // comparison the relay could answer with another endpoint's genuine record.
  if (record->key != id.bytes())
    co_return fail("rejecting the record of " + id.short_text() + ": it names another key", ErrorKind::invalid_input);
  co_return *record;
}

bool RelayClient::send(const EndpointId& to, std::span<const std::uint8_t> datagram) {
  if (datagram.size() > relay::kMaxDatagram) return false;
  return state_->enqueue_with([&](std::string& message) {
    // Sized for the type byte, the 32-byte key of the recipient and the datagram, so the appends
    // do not reallocate: 1200 bytes of data make a message of 1233.
    message.reserve(1 + 32 + datagram.size());
    message.push_back(static_cast<char>(Type::send));
    message.append(reinterpret_cast<const char*>(to.bytes().data()), 32);
    message.append(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  });
}

void RelayClient::on_datagram(DatagramHandler handler) {
  std::lock_guard lock(state_->handler_mutex);
  state_->handler = std::move(handler);
}

bool RelayClient::connected() const {
  std::lock_guard lock(state_->mutex);
  return state_->connected;
}

std::optional<asio::ip::udp::endpoint> RelayClient::observed_address() const {
  std::lock_guard lock(state_->mutex);
  return state_->observed;
}

// Returns nothing, so a caller that needs to know whether the attempt or the deadline came first
// has to ask `connected` or `last_error`.
asio::awaitable<void> RelayClient::wait_first_attempt(std::chrono::steady_clock::time_point until) {
  auto state = state_;
  auto over = poll_until(
      [state] {
        std::lock_guard lock(state->mutex);
        return state->first_attempt_over;
      },
      until);
  co_await std::move(over);
}

void RelayClient::hold(bool held) {
  std::shared_ptr<relay::Writer> writer;
  {
    std::lock_guard lock(state_->mutex);
    // A repeated call changes nothing, so the log line and the wake-up happen once for each real
    // change.
    if (state_->held == held) return;
    state_->held = held;
    if (held) writer = state_->writer;
  }
  if (held) {
    tracing_line("relay: not dialling " + state_->options.url + " while its coordinator refuses this node");
    // Closing the writer ends `serve`, after which `run` sees `held` and waits. It is done outside
    // `mutex`, as in the destructor.
    if (writer) writer->close();
  } else {
    asio::post(state_->strand, [s = state_] { s->backoff.cancel(); });
  }
}

std::string RelayClient::last_error() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_error;
}

asio::awaitable<Result<void>> RelayClient::wait_connected(std::chrono::milliseconds limit) {
  // Reads through `this`, unlike `wait_first_attempt`, so the client must stay alive until this
  // coroutine has finished.
  auto up = poll_until([this] { return connected(); }, std::chrono::steady_clock::now() + limit);
  if (co_await std::move(up)) co_return Result<void>{};
  co_return fail("not connected to " + url() + " in time" + (last_error().empty() ? "" : ": " + last_error()));
}

}  // namespace kavor::p2p
