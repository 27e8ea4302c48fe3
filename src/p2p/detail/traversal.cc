#include "p2p/detail/traversal.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unordered_set>

#include "p2p/detail/completion.h"
#include "p2p/detail/connection.h"
#include "p2p/detail/socket.h"

namespace kavor::p2p {

namespace signal {

namespace {

constexpr std::array<std::uint8_t, 5> kPrefix{0x00, 'k', 'v', 't', '1'};
constexpr std::size_t kHeader = kPrefix.size() + 1 + std::tuple_size_v<Nonce>;

}  // namespace

bool is_signal(std::span<const std::uint8_t> datagram) {
  return datagram.size() >= kPrefix.size() && std::equal(kPrefix.begin(), kPrefix.end(), datagram.begin());
}

std::vector<std::uint8_t> encode(const Message& message) {
  std::vector<std::uint8_t> out(kPrefix.begin(), kPrefix.end());
  out.push_back(static_cast<std::uint8_t>(message.kind));
  out.insert(out.end(), message.nonce.begin(), message.nonce.end());
  if (message.kind != Kind::call_me) return out;
  const auto count = std::min(message.candidates.size(), kMostCandidates);
  out.push_back(static_cast<std::uint8_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const auto& c = message.candidates[i];
    if (c.address().is_v4()) {
      out.push_back(4);
      const auto b = c.address().to_v4().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(6);
      const auto b = c.address().to_v6().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    }
    out.push_back(static_cast<std::uint8_t>(c.port() >> 8));
    out.push_back(static_cast<std::uint8_t>(c.port() & 0xff));
  }
  return out;
}

std::optional<Message> decode(std::span<const std::uint8_t> datagram) {
  if (!is_signal(datagram) || datagram.size() < kHeader) return std::nullopt;
  Message m;
  const auto kind = datagram[kPrefix.size()];
  if (kind < 1 || kind > 3) return std::nullopt;
  m.kind = static_cast<Kind>(kind);
  std::copy_n(datagram.begin() + kPrefix.size() + 1, m.nonce.size(), m.nonce.begin());
  auto rest = datagram.subspan(kHeader);
  if (m.kind != Kind::call_me) return rest.empty() ? std::optional(m) : std::nullopt;
  if (rest.empty() || rest[0] > kMostCandidates) return std::nullopt;
  const std::size_t count = rest[0];
  rest = rest.subspan(1);
  for (std::size_t i = 0; i < count; ++i) {
    if (rest.empty()) return std::nullopt;
    const std::size_t bytes = rest[0] == 4 ? 4 : rest[0] == 6 ? 16 : 0;
    if (bytes == 0 || rest.size() < 1 + bytes + 2) return std::nullopt;
    asio::ip::address address;
    if (bytes == 4) {
      asio::ip::address_v4::bytes_type b;
      std::copy_n(rest.begin() + 1, 4, b.begin());
      address = asio::ip::address_v4(b);
    } else {
      asio::ip::address_v6::bytes_type b;
      std::copy_n(rest.begin() + 1, 16, b.begin());
      address = asio::ip::address_v6(b);
    }
    const auto port = static_cast<std::uint16_t>(rest[1 + bytes] << 8 | rest[2 + bytes]);
    m.candidates.emplace_back(address, port);
    rest = rest.subspan(1 + bytes + 2);
  }
  if (!rest.empty()) return std::nullopt;
  return m;
}

}  // namespace signal

namespace {

using namespace std::chrono_literals;

// When each round of probes goes out, from the start: a quick few while both sides begin, then
// further apart, for routers that are slow to open or peers whose "call me" arrives late.
constexpr std::array<std::chrono::milliseconds, 7> kRounds{0ms, 50ms, 100ms, 200ms, 400ms, 800ms, 1600ms};
// After the last round, answers and a path check still have this long.
constexpr auto kLastAnswers = 1500ms;
// Calls in progress at once; further ones wait for the next attempt.
constexpr std::size_t kMostSessions = 256;
// A dialler whose call opened nothing calls again after these waits, then gives up: the router
// that did not let the probes in then is unlikely to change its mind, but a path cut for a while
// may come back.
constexpr std::array<std::chrono::milliseconds, 3> kRetries{30s, 120s, 600s};
// Sessions waiting to call again, at most (one per relayed connection at the most).
constexpr std::size_t kMostWaiting = 4096;

}  // namespace

std::vector<asio::ip::udp::endpoint> Traversal::probe_targets(
    const std::vector<asio::ip::udp::endpoint>& addresses) const {
  std::vector<asio::ip::udp::endpoint> targets;
  for (const auto& a : addresses) {
    if (targets.size() == signal::kMostCandidates) break;
    if (!is_relay_path(a) && to_sockaddr(a, ep_.family)) targets.push_back(a);
  }
  return targets;
}

Traversal::Key Traversal::key_of(const signal::Nonce& nonce) {
  Key k = 0;
  std::memcpy(&k, nonce.data(), sizeof k);
  return k;
}

std::shared_ptr<ConnCore> Traversal::live(const Session& session) const {
  auto conn = session.conn.lock();
  if (closed_ || !conn || conn->state != State::established || conn->live_path.path() != Path::relay) return nullptr;
  return conn;
}

void Traversal::start(const std::shared_ptr<ConnCore>& conn, std::vector<asio::ip::udp::endpoint> peer) {
  if (closed_ || !ep_.options.discovery) return;
  auto session = std::make_shared<Session>();
  session->conn = conn;
  session->dialler = true;
  session->targets = probe_targets(peer);
  if (session->targets.empty()) return;
  conn->punch_to = session->targets;
  call(session);
}

void Traversal::again_later(const std::shared_ptr<ConnCore>& conn) {
  if (closed_ || conn->punch_to.empty()) return;
  auto session = std::make_shared<Session>();
  session->conn = conn;
  session->dialler = true;
  session->targets = conn->punch_to;
  session->attempt = 1;
  wait_to_call(session, kRetries.front());
}

void Traversal::wait_to_call(const std::shared_ptr<Session>& session, std::chrono::milliseconds wait) {
  if (waiting_.size() >= kMostWaiting) return;
  waiting_.insert(session);
  after(session, wait, &Traversal::call);
}

void Traversal::call(const std::shared_ptr<Session>& session) {
  waiting_.erase(session);
  auto conn = live(*session);
  if (!conn) return;
  // Too many calls at once: this one waits for its next try.
  if (sessions_.size() >= kMostSessions) return retry(session);
  random_bytes(session->nonce.data(), session->nonce.size());
  session->round = 0;
  ++session->attempt;
  const auto datagram = signal::encode({signal::Kind::call_me, session->nonce, ep_.options.discovery->own_addresses()});
  ep_.options.discovery->send_relayed(conn->remote_id, datagram);
  begin(session);
}

void Traversal::begin(std::shared_ptr<Session> session) {
  sessions_[key_of(session->nonce)] = session;
  next_round(session);
}

void Traversal::next_round(const std::shared_ptr<Session>& session) {
  if (!live(*session) || session->round == kRounds.size()) return end(session);
  const auto ping = signal::encode({signal::Kind::ping, session->nonce, {}});
  for (const auto& target : session->targets) send(target, ping);
  ++session->round;
  const auto wait = session->round < kRounds.size() ? kRounds[session->round] - kRounds[session->round - 1]
                                                    : std::chrono::milliseconds(kLastAnswers);
  after(session, wait, &Traversal::next_round);
}

void Traversal::after(const std::shared_ptr<Session>& session, std::chrono::milliseconds wait,
                      void (Traversal::*then)(const std::shared_ptr<Session>&)) {
  if (!session->timer) session->timer = std::make_unique<asio::steady_timer>(ep_.strand);
  session->timer->expires_after(wait);
  session->timer->async_wait([weak = ep_.weak_from_this(), session, then](boost::system::error_code ec) {
    auto ep = weak.lock();
    if (ec || !ep || ep->closed) return;
    Turn turn;
    (ep->traversal.*then)(session);
  });
}

void Traversal::end(const std::shared_ptr<Session>& session) {
  if (auto it = sessions_.find(key_of(session->nonce)); it != sessions_.end() && it->second == session) {
    sessions_.erase(it);
  }
  if (session->dialler) retry(session);
}

void Traversal::retry(const std::shared_ptr<Session>& session) {
  // The attempt that just ended counts; past the last wait the pair stays on the relay.
  if (!live(*session) || session->attempt > kRetries.size()) return;
  wait_to_call(session, kRetries[session->attempt - 1]);
}

void Traversal::send(const asio::ip::udp::endpoint& to, const std::vector<std::uint8_t>& datagram) {
  const auto address = to_sockaddr(to, ep_.family);
  if (!address || !ep_.socket.is_open()) return;
  // Best effort, like any datagram: a probe the socket cannot take now is a probe lost.
  ::sendto(ep_.socket.native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT,
           reinterpret_cast<const sockaddr*>(&address->first), address->second);
}

void Traversal::heard(Session& session, const asio::ip::udp::endpoint& from) {
  if (!session.dialler) return;
  auto conn = live(session);
  if (!conn || conn->probing_len != 0) return;
  // Nothing is sent from here: the move's path check goes out with the connection's next flush.
  if (conn->try_path(from)) ep_.mark_dirty(conn);
}

void Traversal::on_signal(const sockaddr* from, std::span<const std::uint8_t> datagram) {
  if (closed_) return;
  auto message = signal::decode(datagram);
  if (!message) return;
  const auto source = to_endpoint(from);
  if (is_relay_path(source)) {
    // Only a call comes through a relay, which vouches for who sent it.
    if (message->kind != signal::Kind::call_me) return;
    const auto caller = ep_.relayed_id(from);
    if (!caller) return;
    // Probes go only to a peer we hold a relayed connection with, and each call needs one of its
    // own: a peer with two connections to us (weights and a tunnel, say) calls for each.
    if (sessions_.size() >= kMostSessions) return;
    std::unordered_set<const ConnCore*> called;
    for (const auto& [key, s] : sessions_) {
      if (auto c = s->conn.lock()) called.insert(c.get());
    }
    std::shared_ptr<ConnCore> conn;
    for (const auto& c : ep_.conns) {
      if (c->server && c->remote_id == *caller && c->state == State::established &&
          c->live_path.path() == Path::relay && !called.contains(c.get())) {
        conn = c;
        break;
      }
    }
    if (!conn) return;
    auto session = std::make_shared<Session>();
    session->conn = conn;
    session->nonce = message->nonce;
    session->targets = probe_targets(message->candidates);
    if (session->targets.empty() || sessions_.contains(key_of(session->nonce))) return;
    begin(session);
    return;
  }
  if (message->kind == signal::Kind::call_me) return;
  // Probes count only for a call in progress: no answer goes to anyone who does not know its nonce.
  auto it = sessions_.find(key_of(message->nonce));
  if (it == sessions_.end() || it->second->nonce != message->nonce) return;
  auto session = it->second;
  if (message->kind == signal::Kind::ping) send(source, signal::encode({signal::Kind::pong, session->nonce, {}}));
  heard(*session, source);
}

void Traversal::close() {
  closed_ = true;
  for (auto& [key, s] : sessions_) {
    if (s->timer) s->timer->cancel();
  }
  for (auto& s : waiting_) {
    if (s->timer) s->timer->cancel();
  }
  sessions_.clear();
  waiting_.clear();
}

}  // namespace kavor::p2p
