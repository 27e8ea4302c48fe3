/*
 * Accepts connections, upgrades them to WebSockets, authenticates each client by a signed
 * challenge and passes datagrams and address records between them. A socket goes from accept_loop
 * through Admission, optional TLS and the HTTP request to session, which joins the Client to the
 * Hub and then runs its reader and its closer side by side until both have ended. Frames go from
 * read_loop to handle, and datagrams on through an Outbox to the destination's writer. The Hub is
 * the state all connections share; its mutex guards the maps and is released before a writer is
 * called.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "ed25519.h"
#include "log.h"
#include "p2p/relay_protocol.h"
#include "p2p/relay_writer.h"
#include "tools/relay/embed.h"

namespace kavor::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using p2p::relay::Key;
using p2p::relay::Type;
using namespace asio::experimental::awaitable_operators;

namespace {

// Errors come back as the first element of the awaited tuple instead of being thrown, so a call
// whose failure matters has to look at ec itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Where connections come from, for the per-address limits: an IPv4 address, or the /64 of an IPv6
// one (a single host commonly holds a whole /64).
using AddressKey = std::array<std::uint8_t, 9>;

// IPv4-mapped IPv6 addresses are turned into plain IPv4 first. A host then falls under the same
// limit whether it arrives through an IPv4 or a dual-stack socket, and mapped hosts do not all
// share one /64.
AddressKey address_key(asio::ip::address address) {
  AddressKey key{};
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    // The leading 4 or 6 keeps the families apart: an IPv4 key is the tag, four address bytes and
    // four zeros, which could otherwise equal some IPv6 prefix.
    key[0] = 4;
    std::copy(bytes.begin(), bytes.end(), key.begin() + 1);
  } else {
    const auto bytes = address.to_v6().to_bytes();
    key[0] = 6;
    std::copy(bytes.begin(), bytes.begin() + 8, key.begin() + 1);
  }
  return key;
}

// An authenticated connection. Its fields are filled in before join() makes it visible to other
// threads and are not changed afterwards, so they are read without the hub's mutex. It must be
// held by a shared_ptr, since publish() calls shared_from_this().
struct Client : std::enable_shared_from_this<Client> {
  Key key{};
  AddressKey source{};
  std::shared_ptr<p2p::relay::Writer> writer;
};

// A published record. While owner is set, expires holds no meaningful time, so code has to test
// owner first. source is the publisher's address key, kept here so that the right address count
// goes down even if the key's owner has since reconnected from elsewhere.
struct RecordEntry {
  std::string bytes;
  std::shared_ptr<Client> owner;  // null once the owner left
  std::chrono::steady_clock::time_point expires;
  AddressKey source{};
};

// Room in a client's queue that datagrams never take, so that answers to its own requests fit.
std::size_t answer_room(std::size_t queue_bytes) { return std::min<std::size_t>(64 << 10, queue_bytes / 2); }

}  // namespace

// The state behind a Server, kept alive by the shared pointers that its coroutines hold, so it can
// outlast the Server object. It must itself be owned by a shared_ptr, because stop() calls
// shared_from_this().
struct Hub : std::enable_shared_from_this<Hub> {
  Hub(asio::any_io_executor ex, ServerOptions opts)
      : executor(std::move(ex)),
        options(std::move(opts)),
        budget(std::make_shared<p2p::relay::QueueBudget>(options.queue_total_bytes)),
        sweep_timer(asio::make_strand(executor)) {}

  // executor and options have to stay declared ahead of budget and sweep_timer, whose initializers
  // read these members after the constructor arguments have been moved into them.
  asio::any_io_executor executor;
  ServerOptions options;
  // Filled by listen() when a certificate is configured; while empty, accepted connections are
  // served without TLS.
  std::optional<asio::ssl::context> tls;
  std::shared_ptr<tcp::acceptor> acceptor;
  // What every client's queue holds, and the bound on it beyond their reserves.
  std::shared_ptr<p2p::relay::QueueBudget> budget;
  // Drops the records whose grace is over; on a strand of its own.
  asio::steady_timer sweep_timer;

  // Guards the maps, the plain counters, last_note and stopped. forwarded and dropped are atomic
  // instead, because forward() adds to them after releasing the lock.
  mutable std::mutex mutex;
  std::map<Key, std::shared_ptr<Client>> clients;
  std::map<Key, RecordEntry> records;
  std::map<AddressKey, std::size_t> records_by_address;
  std::size_t connections = 0;
  std::map<AddressKey, std::size_t> connections_by_address;
  std::atomic<std::uint64_t> forwarded = 0, dropped = 0;
  std::uint64_t refused = 0, turned_away = 0, stalled = 0, accept_pauses = 0;
  std::chrono::steady_clock::time_point last_note{};
  // Once set it stays set: admit() and join() then refuse, and sweep() ends its loop.
  bool stopped = false;

  bool token_ok(const http::request<http::string_body>& request) const {
    if (!options.access_token) return true;
    const std::string expected = "Bearer " + *options.access_token;
    const auto it = request.find(http::field::authorization);
    if (it == request.end()) return false;
    const auto given = it->value();
    // The sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both
    // sides. Its running time does not depend on where the bytes differ, so timing does not show
    // how much of a token matched.
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
  }

  void count_refused() {
    std::lock_guard lock(mutex);
    ++refused;
  }

  // Writes `line` unless another note was written in the last ten seconds: a flood of hostile
  // clients must not become a flood of log lines. Needs `mutex`.
  void note(const std::string& line) {
    const auto now = std::chrono::steady_clock::now();
    // The zero time means nothing has been noted yet. Without that test, a first note could be
    // lost where the steady clock itself started less than ten seconds ago.
    if (last_note != std::chrono::steady_clock::time_point{} && now - last_note < std::chrono::seconds(10)) return;
    last_note = now;
    tracing_line(line);
  }

  // Counts a connection from `address` in; false when a connection limit holds it out.
  bool admit(const asio::ip::address& address) {
    std::lock_guard lock(mutex);
    // Looking the address up creates a zero entry for a new one.
    auto& from_there = connections_by_address[address_key(address)];
    if (stopped || connections >= options.max_clients || from_there >= options.clients_per_address) {
      // Takes that zero entry out again, so addresses that are turned away do not pile up in the
      // map. The reference from_there is dead after this.
      if (from_there == 0) connections_by_address.erase(address_key(address));
      ++turned_away;
      if (!stopped) {
        note(connections >= options.max_clients
                 ? "relay: turning connections away: " + std::to_string(options.max_clients) + " is the limit"
                 : "relay: turning connections from " + address.to_string() +
                       " away: " + std::to_string(options.clients_per_address) + " from one address is the limit");
      }
      return false;
    }
    ++connections;
    ++from_there;
    return true;
  }

  // Undoes one successful admit(). Entries that reach zero are erased, which keeps the map no
  // larger than the number of open connections.
  void release_connection(const AddressKey& key) {
    std::lock_guard lock(mutex);
    --connections;
    if (auto it = connections_by_address.find(key); it != connections_by_address.end() && --it->second == 0) {
      connections_by_address.erase(it);
    }
  }

  void count_stalled() {
    std::lock_guard lock(mutex);
    ++stalled;
    note("relay: closing a client that has not read for " + std::to_string(options.write_timeout.count()) + " ms");
  }

  // Registers `client`; an earlier connection with its key is told and closed.
  bool join(const std::shared_ptr<Client>& client) {
    std::shared_ptr<Client> old;
    {
      std::lock_guard lock(mutex);
      if (stopped) return false;
      // A new key gets an empty slot, so old is null unless a connection with this key was already
      // registered.
      auto& slot = clients[client->key];
      old = std::exchange(slot, client);
    }
    // Done without the lock; old keeps the replaced client alive meanwhile. Its session later
    // calls leave(), which sees that the slot belongs to another client.
    if (old) {
      old->writer->push(p2p::relay::message(Type::refused, "replaced by a newer connection with the same key"));
      old->writer->close();
    }
    return true;
  }

  void leave(const std::shared_ptr<Client>& client) {
    std::lock_guard lock(mutex);
    // Compares the client and not just the key. If B has replaced A under the same key, A's later
    // departure must not unregister B.
    if (auto it = clients.find(client->key); it != clients.end() && it->second == client) clients.erase(it);
    // The record is orphaned if this client published it. If a newer connection has published
    // since, the owner differs and the record stays as it is.
    if (auto it = records.find(client->key); it != records.end() && it->second.owner == client) {
      it->second.owner.reset();
      it->second.expires = std::chrono::steady_clock::now() + options.record_grace;
    }
  }

  // Needs `mutex`.
  void erase_record(std::map<Key, RecordEntry>::iterator it) {
    // Every removal of a single record goes through here to keep the per-address counts in step.
    // The source has to be read before the record is erased.
    if (auto count = records_by_address.find(it->second.source);
        count != records_by_address.end() && --count->second == 0) {
      records_by_address.erase(count);
    }
    records.erase(it);
  }

  // Drops the record, from `source` when given, whose owner left longest ago; false when every
  // such record still has its owner. Needs `mutex`.
  bool evict_orphan(const AddressKey* source) {
    // A linear scan, bounded by max_records. Each expiry is the departure time plus the same
    // grace, so the earliest expiry marks the owner that left first. A record can be evicted this
    // way before its grace is over.
    auto oldest = records.end();
    for (auto it = records.begin(); it != records.end(); ++it) {
      if (it->second.owner || (source && it->second.source != *source)) continue;
      if (oldest == records.end() || it->second.expires < oldest->second.expires) oldest = it;
    }
    if (oldest == records.end()) return false;
    erase_record(oldest);
    return true;
  }

  // Stores `client`'s record; the reason it is refused otherwise.
  std::optional<std::string> publish(Client& client, std::string bytes) {
    std::lock_guard lock(mutex);
    // The client's earlier record goes first, so publishing again does not count against the
    // limits. A refusal below therefore leaves the key without a record.
    if (auto it = records.find(client.key); it != records.end()) erase_record(it);
    // With a limit of 64, a 65th record from one address pushes out an orphan from that address or
    // is refused. Orphans of other addresses are not touched for this.
    if (records_by_address[client.source] >= options.records_per_address && !evict_orphan(&client.source)) {
      return "too many records from this address";
    }
    // If the step above evicted a record, the total has dropped too: a full 8192 is then 8191, and
    // no second record is lost.
    if (records.size() >= options.max_records && !evict_orphan(nullptr)) return "too many records on this relay";
    records[client.key] = RecordEntry{std::move(bytes), client.shared_from_this(), {}, client.source};
    // The entry is looked up afresh because an eviction may have erased it on reaching zero.
    ++records_by_address[client.source];
    return std::nullopt;
  }

  std::string lookup(const Key& key) {
    std::lock_guard lock(mutex);
    auto it = records.find(key);
    if (it == records.end()) return {};
    // The sweep runs at intervals, so an expired record can still be in the map. It is treated as
    // absent, and the empty result stands for no record.
    if (!it->second.owner && it->second.expires <= std::chrono::steady_clock::now()) {
      erase_record(it);
      return {};
    }
    return it->second.bytes;
  }

  // Drops the records whose grace is over; false once stopped.
  bool sweep() {
    std::lock_guard lock(mutex);
    if (stopped) return false;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = records.begin(); it != records.end();) {
      // Erasing invalidates the iterator to the erased element, so the next one is taken
      // beforehand.
      auto next = std::next(it);
      if (!it->second.owner && it->second.expires <= now) erase_record(it);
      it = next;
    }
    return true;
  }

  // Hands `message` (a `recv` or a batch of `count` of them) to the writer of `to`; false when no
  // such client is connected.
  bool forward(const Key& to, std::string message, std::uint64_t count) {
    std::shared_ptr<Client> target;
    {
      // The lock covers just the search; the copied pointer keeps the target alive if it leaves
      // before the push.
      std::lock_guard lock(mutex);
      auto it = clients.find(to);
      if (it == clients.end()) return false;
      target = it->second;
    }
    // A message that does not fit is counted as dropped, all count datagrams of it, and the result
    // is still true: false is kept for a destination that is not connected, which the sender is
    // told about.
    const bool queued = target->writer->push(std::move(message), /*bulk=*/true);
    (queued ? forwarded : dropped) += count;
    return true;
  }

  // Shared by every client's writer; only large datagrams are worth keeping storage for.
  std::shared_ptr<p2p::relay::SparePool> spares = std::make_shared<p2p::relay::SparePool>(64, 16384);

  void stop() {
    // The clients are swapped out under the lock and their writers closed after it. connections is
    // left alone, since each Admission gives its own share back. A second call, such as the
    // destructor's after an explicit stop, finds no clients left.
    std::map<Key, std::shared_ptr<Client>> all;
    {
      std::lock_guard lock(mutex);
      stopped = true;
      all.swap(clients);
      records.clear();
      records_by_address.clear();
    }
    for (auto& [key, client] : all) client->writer->close();
    if (auto a = acceptor) {
      asio::post(a->get_executor(), [a] {
        boost::system::error_code ignored;
        a->close(ignored);
      });
    }
    // stopped is already set when this runs on the timer's strand, so the sweep loop wakes, sees
    // it and ends. The captured pointer keeps the hub alive until then.
    asio::post(sweep_timer.get_executor(), [self = shared_from_this()] { self->sweep_timer.cancel(); });
  }
};

namespace {

// Ends the connection once its writer is done: the close handshake also ends the reader, whose
// read fails once the close is done or the socket goes. A client that reads nothing while its
// writes wait is cut off at the socket, which ends both.
template <typename Stream>
asio::awaitable<void> close_when_written(Hub& hub, websocket::stream<Stream>& ws, Client& client) {
  const auto limit = hub.options.write_timeout;
  asio::steady_timer check(co_await asio::this_coro::executor);
  for (;;) {
    // Checks four times per limit, but at most every 10 ms. With the default 30 s the tick is 7.5
    // s, so a stalled client is closed roughly 30 to 37.5 s after its write began.
    check.expires_after(std::max<std::chrono::milliseconds>(limit / 4, std::chrono::milliseconds(10)));
    auto finishing = client.writer->finished();
    auto ticking = check.async_wait(kTuple);
    // Whichever finishes first cancels the other; index 0 is the writer, and index 1 a tick of the
    // timer.
    const auto first = co_await (std::move(finishing) || std::move(ticking));
    if (first.index() == 0) break;
    const auto since = client.writer->writing_since();
    if (since && std::chrono::steady_clock::now() - *since >= limit) {
      hub.count_stalled();
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
      // Waits for the writer to wind down before returning, so that session() does not end and
      // take the stream away under a pending write.
      co_await client.writer->finished();
      co_return;
    }
  }
  if (ws.is_open()) {
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, kTuple);
    if (ec) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
    }
  }
}

// The datagrams of one frame from a client, gathered per destination, so that a destination's
// writer is handed one message per frame rather than one per datagram.
class Outbox {
 public:
  static constexpr std::size_t kBatchBytes = p2p::relay::kMaxMessage;

  void add(Hub& hub, Client& from, const Key& to, std::string_view datagram) {
    // Large messages take their storage from the shared pool; the threshold is the same 16384 that
    // the pool was built with.
    std::string message = datagram.size() > 16384 ? hub.spares->take() : std::string();
    // One type byte, the sender's 32-byte key and the datagram: 1200 bytes become a message of
    // 1233.
    message.reserve(1 + 32 + datagram.size());
    message.push_back(static_cast<char>(Type::recv));
    // The sender's key comes from the authenticated connection and not from the message, so a
    // client cannot send under another key.
    message.append(reinterpret_cast<const char*>(from.key.data()), from.key.size());
    message += datagram;
    auto& pending = pending_[to];
    if (pending.count == 0) {
      pending.first = std::move(message);
      pending.count = 1;
      return;
    }
    // At the second datagram the first one moves into a batch. If it cannot, it is sent by itself
    // and the new datagram starts over below.
    if (pending.count == 1 && !p2p::relay::append_to_batch(pending.batch, pending.first)) {
      flush(hub, from, to, pending);
    } else if (pending.count > 1 && pending.batch.size() + 4 + message.size() > kBatchBytes) {
      flush(hub, from, to, pending);
    }
    if (pending.count == 0) {
      pending.first = std::move(message);
      pending.count = 1;
    } else if (p2p::relay::append_to_batch(pending.batch, message)) {
      ++pending.count;
    } else {
      flush(hub, from, to, pending);
      pending.first = std::move(message);
      pending.count = 1;
    }
  }

  // Called once per frame. Clearing the map means it holds no more destinations than one frame
  // named.
  void flush(Hub& hub, Client& from) {
    for (auto& [to, pending] : pending_) flush(hub, from, to, pending);
    pending_.clear();
  }

 private:
  // A destination's datagrams: the first as its own message, then (from the second on) all of
  // them in a batch.
  struct Pending {
    std::string first;
    std::string batch;
    // Says which field is valid: at 1 it is first, from 2 on it is batch, which then includes the
    // first datagram.
    std::uint64_t count = 0;
  };

  void flush(Hub& hub, Client& from, const Key& to, Pending& pending) {
    if (pending.count == 0) return;
    // One datagram goes as itself: a lone ping-pong packet pays no batch framing.
    auto message = pending.count == 1 ? std::move(pending.first) : std::move(pending.batch);
    // A missing destination is reported once per flushed message, however many datagrams the
    // message held.
    if (!hub.forward(to, std::move(message), pending.count)) gone(from, to);
    pending = {};
  }

  static void gone(Client& from, const Key& to) { from.writer->push(p2p::relay::message(Type::peer_gone, to)); }

  std::map<Key, Pending> pending_;
};

// One client message; false when the client is to be dropped.
bool handle(Hub& hub, Client& client, Outbox& outbox, std::string_view data) {
  // Answers are pushed without the bulk flag that forwarded datagrams carry, so they can use the
  // room kept back for them.
  auto reply = [&](std::string bytes) { client.writer->push(std::move(bytes)); };
  const auto parsed = p2p::relay::parse(data);
  // Messages that do not parse are ignored and the connection stays open. A refused publish is the
  // one case that returns false.
  if (!parsed) return true;
  switch (parsed->type) {
    case Type::send: {
      auto split = p2p::relay::split_key(parsed->payload);
      if (!split || split->second.size() > p2p::relay::kMaxDatagram) break;
      outbox.add(hub, client, split->first, split->second);
      break;
    }
    case Type::publish: {
      // Queues the reason and returns false; read_loop then closes the writer, with the reason
      // already ahead of that in the queue.
      auto refuse = [&](const std::string& reason) {
        hub.count_refused();
        reply(p2p::relay::message(Type::refused, reason));
        return false;
      };
      // The size is checked before the signature, so an oversized record costs no verification.
      if (parsed->payload.size() > hub.options.record_bytes) {
        return refuse("the record is larger than " + std::to_string(hub.options.record_bytes) + " bytes");
      }
      auto record = p2p::relay::verify_record(parsed->payload);
      // A record with a valid signature is still refused when it names a key other than the one
      // this connection proved.
      if (!record || record->key != client.key) {
        return refuse(record ? "the record names another key" : record.error().message());
      }
      if (auto refusal = hub.publish(client, std::string(parsed->payload))) return refuse(*refusal);
      break;
    }
    case Type::lookup: {
      auto split = p2p::relay::split_key(parsed->payload);
      if (!split) break;
      // The answer repeats the key that was asked for; nothing follows it when there is no record.
      reply(p2p::relay::message(Type::lookup_result, split->first, hub.lookup(split->first)));
      break;
    }
    case Type::ping:
      // A ping carries 8 bytes: echoing more would let a client that never reads park its own
      // payloads in the relay.
      if (parsed->payload.size() == 8) reply(p2p::relay::message(Type::pong, parsed->payload));
      break;
    // A batch inside a batch also ends here, so batches do not nest.
    default:
      break;
  }
  return true;
}

template <typename Stream>
asio::awaitable<void> read_loop(std::shared_ptr<Hub> hub, websocket::stream<Stream>& ws,
                                std::shared_ptr<Client> client) {
  beast::flat_buffer buffer;
  Outbox outbox;
  // The flush sits in the loop's step so that it also runs after continue and after a refusal:
  // datagrams that came before a refused record in the same frame still go out.
  for (bool keep = true; keep; outbox.flush(*hub, *client)) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    if (ec) break;
    // A view into buffer, valid until the next clear(). Whatever has to outlast this frame is
    // copied, as the Outbox and publish() do.
    const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    const auto parsed = p2p::relay::parse(data);
    if (parsed && parsed->type == Type::batch) {
      auto inner = p2p::relay::split_batch(parsed->payload);
      if (!inner) continue;
      for (auto m : *inner) {
        if (!(keep = handle(*hub, *client, outbox, m))) break;
      }
    } else {
      keep = handle(*hub, *client, outbox, data);
    }
  }
  // Runs however the loop ended. close_when_written waits for the writer to finish and would go on
  // waiting without this.
  client->writer->close();
}

// Challenge, authentication, then the client's life as a relay member.
template <typename Stream>
asio::awaitable<void> session(std::shared_ptr<Hub> hub, websocket::stream<Stream>& ws, std::string observed,
                              AddressKey source) {
  std::array<std::uint8_t, 32> nonce;
  // Without random bytes the connection ends: a predictable challenge could be answered with a
  // signature made earlier.
  if (RAND_bytes(nonce.data(), nonce.size()) != 1) co_return;
  ws.binary(true);
  {
    const auto challenge =
        p2p::relay::message(Type::challenge, std::string_view(reinterpret_cast<char*>(nonce.data()), 32));
    auto [ec, n] = co_await ws.async_write(asio::buffer(challenge), kTuple);
    if (ec) co_return;
  }
  beast::flat_buffer buffer;
  bool authenticated = false;
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(hub->options.auth_timeout);
  deadline.async_wait([&ws, &authenticated](boost::system::error_code ec) {
    // ec is set when the timer was cancelled. The flag covers a timer that had already expired,
    // whose handler cancel() can no longer call back.
    if (ec || authenticated) return;
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  });
  auto [ec, n] = co_await ws.async_read(buffer, kTuple);
  // Says that the wait is over, not that the key is proven: it is set even when the read failed,
  // and the signature is checked further down.
  authenticated = true;
  deadline.cancel();
  if (ec) co_return;
  const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  const auto parsed = p2p::relay::parse(data);
  std::optional<std::pair<Key, std::string_view>> split;
  if (parsed && parsed->type == Type::auth) split = p2p::relay::split_key(parsed->payload);
  // The order matters: the length has to be known to be 64 before the signature is read as 64
  // bytes.
  if (!split || split->second.size() != 64 ||
      !ed25519::verify(split->first, p2p::relay::auth_message(nonce),
                       {reinterpret_cast<const std::uint8_t*>(split->second.data()), 64})) {
    hub->count_refused();
    const auto refusal = p2p::relay::message(Type::refused, "the key's signature does not hold");
    co_await ws.async_write(asio::buffer(refusal), kTuple);
    co_await ws.async_close(websocket::close_code::policy_error, kTuple);
    co_return;
  }
  auto client = std::make_shared<Client>();
  client->key = split->first;
  client->source = source;
  // Not awaited inside the call below: g++ 12 destroys that full expression's temporaries twice.
  const auto strand = co_await asio::this_coro::executor;
  const auto& o = hub->options;
  // With the default 4194304 bytes, 65536 are kept for answers and datagrams may fill 4128768. A
  // queue of 65536 would be split in half, 32768 for each.
  client->writer = std::make_shared<p2p::relay::WebSocketWriter<Stream>>(
      ws, strand,
      p2p::relay::Writer::Limits{.messages = o.queue_limit,
                                 .bulk_bytes = o.queue_bytes - answer_room(o.queue_bytes),
                                 .bytes = o.queue_bytes,
                                 .reserved = o.queue_reserved_bytes},
      hub->spares, hub->budget);
  // Queued before join(), while no other client can reach this writer, so no forwarded datagram
  // gets ahead of the welcome.
  client->writer->push(p2p::relay::message(Type::welcome, observed));
  if (!hub->join(client)) {
    client->writer->close();
    co_await client->writer->finished();
    co_return;
  }
  auto reading = read_loop(hub, ws, client);
  auto closing = close_when_written(*hub, ws, *client);
  // Each side's end brings the other's: the reader closes the writer on its way out, and the
  // closer shuts the connection, which fails the pending read. leave() comes after both and starts
  // the record's grace.
  co_await (std::move(reading) && std::move(closing));
  hub->leave(client);
}

template <typename Stream>
asio::awaitable<void> respond(Stream& stream, const http::request<http::string_body>& request, http::status status,
                              std::string_view body) {
  http::response<http::string_body> response{status, request.version()};
  response.set(http::field::content_type, "text/plain");
  response.keep_alive(false);
  response.body() = std::string(body);
  response.prepare_payload();
  co_await http::async_write(stream, response, kTuple);
}

std::string observed_of(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  // The peer may already be gone, which gives an empty text.
  if (ec) return {};
  return p2p::relay::address_text(asio::ip::udp::endpoint(remote.address(), remote.port()));
}

template <typename Stream>
asio::awaitable<void> upgrade_and_serve(std::shared_ptr<Hub> hub, Stream stream,
                                        http::request<http::string_body> request) {
  if (!hub->token_ok(request)) {
    hub->count_refused();
    co_await respond(stream, request, http::status::unauthorized, "this relay needs an access token\n");
    co_return;
  }
  const std::string observed = observed_of(beast::get_lowest_layer(stream).socket());
  boost::system::error_code remote_error;
  // Read before the stream is moved into the WebSocket below.
  const auto remote = beast::get_lowest_layer(stream).socket().remote_endpoint(remote_error);
  if (remote_error) co_return;
  // Relayed QUIC packets are small and latency-bound: never hold them back for coalescing.
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).socket().set_option(tcp::no_delay(true), ignored);
  // Turns off the 10 s deadline set for reading the request; from here on the WebSocket's own
  // timeouts apply.
  beast::get_lowest_layer(stream).expires_never();
  websocket::stream<Stream> ws(std::move(stream));
  // Ten seconds for handshakes and thirty of silence, with pings sent to idle peers, so a quiet
  // but living client stays connected.
  ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(10), std::chrono::seconds(30), true});
  ws.read_message_max(p2p::relay::kMaxMessage);
  ws.auto_fragment(false);
  auto [ec] = co_await ws.async_accept(request, kTuple);
  if (ec) co_return;
  auto serving = session(hub, ws, observed, address_key(remote.address()));
  co_await std::move(serving);
}

template <typename Stream>
asio::awaitable<void> http_connection(std::shared_ptr<Hub> hub, Stream stream) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(4096);
  // One deadline for the whole request, so sending it slowly does not hold the connection longer.
  // After TLS it replaces the handshake's deadline.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (ec) co_return;
  auto request = parser.release();
  if (!is_relay_request(request)) {
    co_await respond(stream, request, http::status::not_found, "kavor relay: connect a WebSocket at /relay\n");
    co_return;
  }
  co_await upgrade_and_serve(hub, std::move(stream), std::move(request));
}

asio::awaitable<void> tls_connection(std::shared_ptr<Hub> hub, tcp::socket socket) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *hub->tls);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (ec) co_return;
  co_await http_connection(hub, std::move(stream));
}

// One connection counted against the connection limits, given back when it goes.
class Admission {
 public:
  // hub_ stays null when the hub turns the connection away, and the destructor then has nothing to
  // give back.
  Admission(std::shared_ptr<Hub> hub, const asio::ip::address& address)
      : hub_(hub->admit(address) ? std::move(hub) : nullptr), key_(address_key(address)) {}
  // Moving empties the source, so one admission is released once however often it is handed on.
  Admission(Admission&& other) noexcept : hub_(std::move(other.hub_)), key_(other.key_) {}
  Admission& operator=(Admission&&) = delete;
  ~Admission() {
    if (hub_) hub_->release_connection(key_);
  }
  explicit operator bool() const { return hub_ != nullptr; }

 private:
  std::shared_ptr<Hub> hub_;
  AddressKey key_;
};

// `admission` is held until the connection ends.
asio::awaitable<void> connection(std::shared_ptr<Hub> hub, tcp::socket socket, [[maybe_unused]] Admission admission) {
  if (hub->tls) {
    auto serving = tls_connection(hub, std::move(socket));
    co_await std::move(serving);
  } else {
    auto serving = http_connection(hub, beast::tcp_stream(std::move(socket)));
    co_await std::move(serving);
  }
}

// Shortages that pass as other connections end, memory and buffer space included; accept_loop
// waits these out instead of retrying at once.
bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

asio::awaitable<void> accept_loop(std::shared_ptr<Hub> hub, std::shared_ptr<tcp::acceptor> acceptor) {
  // Out of descriptors, the pending connection stays queued and the next accept fails at once:
  // retrying straight away would spin. Waiting lets connections that end give theirs back.
  constexpr auto kPause = std::chrono::milliseconds(250);
  asio::steady_timer pause(acceptor->get_executor());
  for (;;) {
    // Each socket gets its own strand, so the handlers of one connection do not overlap even when
    // several threads run the executor.
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(hub->executor), kTuple);
    if (ec) {
      // This is how stop() ends the loop: it closes the acceptor, which fails the pending accept.
      if (!acceptor->is_open()) co_return;
      if (out_of_descriptors(ec)) {
        {
          std::lock_guard lock(hub->mutex);
          ++hub->accept_pauses;
          hub->note("relay: cannot accept connections (" + ec.message() + "); pausing accepts");
        }
        pause.expires_after(kPause);
        co_await pause.async_wait(kTuple);
      }
      continue;
    }
    boost::system::error_code remote_error;
    const auto remote = socket.remote_endpoint(remote_error);
    if (remote_error) continue;
    // Counted before TLS and HTTP, so connections that have not authenticated use up the limits
    // too. One over a limit is closed without an answer.
    Admission admission(hub, remote.address());
    if (!admission) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto ex = socket.get_executor();
    // Not awaited, so the loop goes straight on to the next accept while the connection runs on
    // its own strand.
    asio::co_spawn(ex, connection(hub, std::move(socket), std::move(admission)), asio::detached);
  }
}

asio::awaitable<void> sweep_records(std::shared_ptr<Hub> hub) {
  // Half the grace, held between 50 ms and 1 s: the default 30 s gives 1 s, and a grace of 60 ms
  // gives 50 ms.
  const auto period = std::clamp<std::chrono::milliseconds>(
      hub->options.record_grace / 2, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
  while (hub->sweep()) {
    hub->sweep_timer.expires_after(period);
    co_await hub->sweep_timer.async_wait(kTuple);
  }
}

}  // namespace

bool is_relay_request(const http::request<http::string_body>& request) {
  const auto target = request.target();
  // The query string is cut off before the comparison; without a question mark the whole target is
  // compared.
  return websocket::is_upgrade(request) && target.substr(0, target.find('?')) == p2p::relay::kPath;
}

asio::awaitable<void> serve_upgrade(Server& server, beast::tcp_stream stream,
                                    http::request<http::string_body> request) {
  boost::system::error_code remote_error;
  const auto remote = stream.socket().remote_endpoint(remote_error);
  if (remote_error) co_return;
  // Lives in this coroutine's frame, so the connection stays counted until the session below has
  // ended.
  Admission admission(server.hub(), remote.address());
  if (!admission) {
    // The request has already been read here, so unlike in accept_loop a refusal can be given as
    // an HTTP answer.
    auto answering = respond(stream, request, http::status::service_unavailable, "this relay is full\n");
    co_await std::move(answering);
    co_return;
  }
  auto strand = asio::make_strand(stream.get_executor());
  // The tuple form takes an exception from the session as a value, so it does not reach the server
  // this is mounted on.
  auto run = asio::co_spawn(strand, upgrade_and_serve(server.hub(), std::move(stream), std::move(request)),
                            asio::as_tuple(asio::use_awaitable));
  co_await std::move(run);
}

Server::Server(asio::any_io_executor executor, ServerOptions options)
    : hub_(std::make_shared<Hub>(std::move(executor), std::move(options))) {
  // The sweep holds a pointer to the hub and runs until stop(), which is why the destructor has to
  // call it.
  asio::co_spawn(hub_->sweep_timer.get_executor(), sweep_records(hub_), asio::detached);
}

Server::~Server() { stop(); }

Result<tcp::endpoint> Server::listen(const tcp::endpoint& address) {
  const auto& opts = hub_->options;
  if (!opts.certificate.empty() || !opts.private_key.empty()) {
    try {
      asio::ssl::context tls(asio::ssl::context::tls_server);
      tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
      tls.use_certificate_chain_file(opts.certificate.string());
      tls.use_private_key_file(opts.private_key.string(), asio::ssl::context::pem);
      // Stored once both files have loaded, and before the accept loop starts, so accepted
      // connections find it complete.
      hub_->tls.emplace(std::move(tls));
    } catch (const std::exception& e) {
      return fail(Error(e.what()).context("loading the relay's certificate " + opts.certificate.string()));
    }
  }
  // On a strand of its own: stop() closes it from any thread while the accept loop runs on another.
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(hub_->executor));
  boost::system::error_code ec;
  acceptor->open(address.protocol(), ec);
  // Each step runs if the ones before it succeeded, so ec keeps the first failure for the message
  // below.
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(address, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail(
        Error(ec.message())
            .context("listening on " + address.address().to_string() + " port " + std::to_string(address.port())));
  }
  const auto bound = acceptor->local_endpoint();
  // Stored before the loop is spawned, so that stop() has an acceptor to close.
  hub_->acceptor = acceptor;
  asio::co_spawn(acceptor->get_executor(), accept_loop(hub_, acceptor), asio::detached);
  return bound;
}

void Server::stop() { hub_->stop(); }

ServerStats Server::stats() const {
  std::lock_guard lock(hub_->mutex);
  ServerStats out;
  out.connections = hub_->connections;
  out.clients = hub_->clients.size();
  const auto now = std::chrono::steady_clock::now();
  // Uses the same test as lookup(): a record whose grace is over is left out here, although
  // held_records still counts it until it is swept.
  for (const auto& [key, entry] : hub_->records) out.records += (entry.owner || entry.expires > now) ? 1 : 0;
  out.held_records = hub_->records.size();
  out.queued_bytes = hub_->budget->held();
  out.forwarded = hub_->forwarded.load();
  out.dropped = hub_->dropped.load();
  out.refused = hub_->refused;
  out.turned_away = hub_->turned_away;
  out.stalled = hub_->stalled;
  out.accept_pauses = hub_->accept_pauses;
  return out;
}

}  // namespace kavor::relay
