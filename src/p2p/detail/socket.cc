#include "p2p/detail/socket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <ngtcp2/ngtcp2.h>

#include "p2p/detail/connection.h"

namespace kavor::p2p {

namespace {

constexpr std::size_t kMaxConnections = 4096;
// An unanswered request of at most this many bytes has its ACK held for up to kAckHold, well
// within the 25 ms acknowledgement delay the transport parameters allow.
constexpr std::size_t kLoneRequest = 4096;
constexpr ngtcp2_tstamp kAckHold = 500'000;
// Data arriving through a relay comes a packet per turn (the relay link reads one message at a
// time), and an ACK for each would double the relay's traffic; one ACK for whatever arrives within
// this hold serves as well. Far below the time a window's worth of data takes to arrive.
constexpr ngtcp2_tstamp kRelayedAckHold = 150'000;
// Relayed datagrams waiting for the strand.
constexpr std::size_t kRelayInbox = 4096;
// Stand-in addresses 240.0.0.1 up to 240.255.255.254.
constexpr std::size_t kMaxStandIns = 0xFFFFFE;

}  // namespace

asio::ip::udp::endpoint to_endpoint(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return {asio::ip::address_v4(b), ntohs(in->sin_port)};
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &in6->sin6_addr, 16);
  asio::ip::address_v6 v6(b, in6->sin6_scope_id);
  if (v6.is_v4_mapped()) return {asio::ip::make_address_v4(asio::ip::v4_mapped, v6), ntohs(in6->sin6_port)};
  return {v6, ntohs(in6->sin6_port)};
}

std::optional<std::pair<sockaddr_storage, socklen_t>> to_sockaddr(const asio::ip::udp::endpoint& ep, int family) {
  sockaddr_storage out{};
  asio::ip::address addr = ep.address();
  if (family == AF_INET) {
    if (!addr.is_v4()) return std::nullopt;
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(ep.port());
    auto b = addr.to_v4().to_bytes();
    std::memcpy(&in->sin_addr, b.data(), 4);
    return std::pair{out, static_cast<socklen_t>(sizeof(sockaddr_in))};
  }
  auto v6 = addr.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, addr.to_v4()) : addr.to_v6();
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(ep.port());
  in6->sin6_scope_id = v6.scope_id();
  auto b = v6.to_bytes();
  std::memcpy(&in6->sin6_addr, b.data(), 16);
  return std::pair{out, static_cast<socklen_t>(sizeof(sockaddr_in6))};
}

void EndpointCore::start_reading() {
  socket.async_wait(asio::ip::udp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->closed) return;
    self->on_readable();
  });
}

void EndpointCore::on_readable() {
  const int fd = socket.native_handle();
  for (int round = 0; round < 8 && !closed; ++round) {
    int n = 0;
    take_in([&] {
      n = receiver.receive(fd);
      if (n <= 0) return;
      receiver.for_each([&](const sockaddr* from, socklen_t len, const std::uint8_t* data, std::size_t size) {
        on_datagram(from, len, data, size);
      });
    });
    if (n == -EAGAIN || n == -EWOULDBLOCK) break;
    // A short batch emptied the queue; the wait below re-arms the socket (epoll_ctl), which
    // reports anything that arrived since, so no further read just to see EAGAIN.
    if (n >= 0 && n < static_cast<int>(udp::Receiver::kMessages)) break;
  }
  if (!closed) start_reading();
}

void EndpointCore::on_datagram(const sockaddr* from, socklen_t from_len, const std::uint8_t* data, std::size_t len) {
  if (signal::is_signal({data, len})) {
    traversal.on_signal(from, {data, len});
    return;
  }
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLength) != 0) return;
  if (auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
    auto conn = it->second;
    conn->on_packet(from, from_len, data, len);
    return;
  }
  if (closed) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  // Decided before any state is made: a flood from one source costs a lookup per Initial.
  auto source = handshake_source(from);
  const auto room = room_for_handshake(source);
  if (room == Room::none || incoming.size() >= options.max_pending_incoming || conns.size() >= kMaxConnections) {
    ++dropped_initials;
    return;
  }

  auto c = std::make_shared<ConnCore>(shared_from_this(), true);
  c->set_remote(from, from_len);
  ngtcp2_cid scid;
  std::array<std::uint8_t, kCidLength> bytes;
  random_bytes(bytes.data(), bytes.size());
  ngtcp2_cid_init(&scid, bytes.data(), bytes.size());
  if (!c->setup(hd.scid, scid, hd.version, &hd.dcid)) {
    c->remove();
    return;
  }
  c->on_packet(from, from_len, data, len);
  if (c->state == State::gone || c->close_info) {
    c->remove();
    return;
  }
  // Only an Initial that made a handshake takes another's place.
  if (room == Room::by_eviction) evict_pending();
  if (c->state == State::handshaking) list_pending(c, std::move(source));
  incoming.push_back(c);
  wake_acceptors();
}

std::string EndpointCore::handshake_source(const sockaddr* from) {
  const auto address = to_endpoint(from);
  if (is_relay_path(address)) {
    if (auto id = relayed_id(from)) {
      return "r" + std::string(reinterpret_cast<const char*>(id->bytes().data()), id->bytes().size());
    }
  }
  if (address.address().is_v4()) {
    const auto b = address.address().to_v4().to_bytes();
    return "4" + std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  const auto b = address.address().to_v6().to_bytes();
  return "6" + std::string(reinterpret_cast<const char*>(b.data()), 8);
}

EndpointCore::Room EndpointCore::room_for_handshake(const std::string& source) const {
  const auto it = pending.find(source);
  const std::size_t own = it == pending.end() ? 0 : it->second.size();
  if (own >= options.max_pending_handshakes_per_source) return Room::none;
  if (pending_count < options.max_pending_handshakes) return Room::free;
  std::size_t most = 0;
  for (const auto& [key, list] : pending) most = std::max(most, list.size());
  return most > own ? Room::by_eviction : Room::none;
}

void EndpointCore::evict_pending() {
  auto most = pending.end();
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (most == pending.end() || it->second.size() > most->second.size()) most = it;
  }
  if (most == pending.end()) return;
  auto oldest = most->second.front();
  ++evictions;
  // Told, so that an honest client among them learns at once rather than at its time-out.
  oldest->close_app(0, "too many handshakes pending", CloseInfo::Kind::closed_here);
  oldest->remove();
}

void EndpointCore::list_pending(const std::shared_ptr<ConnCore>& conn, std::string source) {
  conn->pending_source = source;
  pending[std::move(source)].push_back(conn);
  ++pending_count;
}

void EndpointCore::unlist_pending(ConnCore& conn) {
  if (conn.pending_source.empty()) return;
  auto it = pending.find(conn.pending_source);
  conn.pending_source.clear();
  if (it == pending.end()) return;
  auto& list = it->second;
  auto at = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c.get() == &conn; });
  if (at == list.end()) return;
  list.erase(at);
  --pending_count;
  if (list.empty()) pending.erase(it);
}

void EndpointCore::wake_acceptors() {
  while (!accept_waiters.empty() && (!incoming.empty() || closed)) {
    auto w = std::move(accept_waiters.front());
    accept_waiters.pop_front();
    w();
  }
}

void EndpointCore::mark_dirty(const std::shared_ptr<ConnCore>& conn) {
  if (!conn->dirty) {
    conn->dirty = true;
    dirty.push_back(conn);
  }
  if (flush_posted || send_blocked || taking_in) return;
  flush_posted = true;
  auto flush = [self = shared_from_this()] {
    self->flush_posted = false;
    self->flush_dirty();
  };
  // Marked inside a turn of this strand (a stream written by a coroutine running here): flushed as
  // that turn ends, which spares a post and the reactor poll that each post costs the thread.
  if (Turn::open() && strand.running_in_this_thread()) {
    Turn::at_end([self = shared_from_this(), flush = std::move(flush)]() mutable {
      if (self->strand.running_in_this_thread()) {
        Turn turn;
        flush();
      } else {
        post_turn(self->strand, std::move(flush));
      }
    });
    return;
  }
  post_turn(strand, std::move(flush));
}

void EndpointCore::flush_dirty() {
  if (send_blocked) return;
  auto list = std::move(dirty);
  dirty.clear();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (send_blocked) {
      // Keep the rest for when the socket drains.
      for (; i < list.size(); ++i) dirty.push_back(list[i]);
      return;
    }
    // Skipped when it has been flushed since it was marked (a reply written in the same turn).
    if (!list[i]->dirty) continue;
    list[i]->flush();
  }
}

asio::ip::udp::endpoint EndpointCore::relay_address(const EndpointId& id) {
  std::lock_guard lock(relay_mutex);
  std::uint32_t slot = 0;
  if (auto it = relayed_index.find(id); it != relayed_index.end()) {
    slot = it->second;
    relayed_use.splice(relayed_use.end(), relayed_use, relayed_use_at[slot]);
  } else if (relayed_ids.size() < std::clamp<std::size_t>(options.max_relay_stand_ins, 1, kMaxStandIns)) {
    slot = static_cast<std::uint32_t>(relayed_ids.size());
    relayed_ids.push_back(id);
    relayed_use_at.push_back(relayed_use.insert(relayed_use.end(), slot));
    relayed_index.emplace(id, slot);
  } else {
    slot = relayed_use.front();
    relayed_use.splice(relayed_use.end(), relayed_use, relayed_use.begin());
    relayed_index.erase(relayed_ids[slot]);
    relayed_ids[slot] = id;
    relayed_index.emplace(id, slot);
  }
  return {asio::ip::address_v4(0xF0000001u + slot), 1};
}

std::size_t EndpointCore::stand_ins() {
  std::lock_guard lock(relay_mutex);
  return relayed_ids.size();
}

std::optional<EndpointId> EndpointCore::relayed_id(const sockaddr* sa) {
  const auto ep = to_endpoint(sa);
  if (!is_relay_path(ep)) return std::nullopt;
  const auto index = ep.address().to_v4().to_uint() - 0xF0000001u;
  std::lock_guard lock(relay_mutex);
  if (index >= relayed_ids.size()) return std::nullopt;
  return relayed_ids[index];
}

void EndpointCore::relayed_arrived(const EndpointId& from, std::span<const std::uint8_t> datagram) {
  bool first = false;
  {
    std::lock_guard lock(inbox_mutex);
    // A strand that falls this far behind loses datagrams, as a full socket buffer would.
    if (inbox.size() >= kRelayInbox) return;
    first = inbox.empty();
    if (!inbox_spare.empty()) {
      inbox.push_back(std::move(inbox_spare.back()));
      inbox_spare.pop_back();
      inbox.back().from = from;
      inbox.back().data.assign(datagram.begin(), datagram.end());
    } else {
      inbox.push_back({from, {datagram.begin(), datagram.end()}});
    }
  }
  // Not a turn of its own: on_relayed ends its turns where a socket read does.
  if (first) asio::post(strand, [self = shared_from_this()] { self->on_relayed(); });
}

void EndpointCore::on_relayed() {
  std::vector<Relayed> batch;
  {
    std::lock_guard lock(inbox_mutex);
    batch.swap(inbox);
  }
  if (!closed) {
    take_in([&] {
      for (const auto& r : batch) {
        auto from_addr = to_sockaddr(relay_address(r.from), family);
        if (!from_addr) continue;
        on_datagram(reinterpret_cast<const sockaddr*>(&from_addr->first), from_addr->second, r.data.data(),
                    r.data.size());
      }
    });
  }
  std::lock_guard lock(inbox_mutex);
  for (auto& r : batch) {
    if (inbox_spare.size() >= 64) break;
    inbox_spare.push_back(std::move(r));
  }
}

void EndpointCore::hold_lone_acks() {
  for (auto& c : dirty) {
    const std::size_t received = std::exchange(c->batch_bytes, 0);
    // A small request that was not answered within the turn: its reply is likely on the way
    // (through a local TCP hop, say), and the ACK can ride on it rather than go alone. Only
    // when nothing of ours is in flight or waiting, so no retransmission or window update waits.
    // Bulk through a relay is held briefly whatever is in flight: the timer sends all that waits.
    if (!c->dirty || received == 0 || c->state != State::established || !c->settled || !c->conn ||
        !c->send_queue.empty() || !c->blocked.empty() || !c->open_waiters.empty() || c->closing_when_delivered) {
      continue;
    }
    ngtcp2_tstamp hold = kAckHold;
    if (received > kLoneRequest) {
      if (!is_relay_path(to_endpoint(reinterpret_cast<const sockaddr*>(&c->remote)))) continue;
      hold = kRelayedAckHold;
    } else {
      ngtcp2_conn_stat stat;
      ngtcp2_conn_get_conn_stat(c->conn, &stat);
      if (stat.bytes_in_flight > 0) continue;
    }
    c->dirty = false;
    const ngtcp2_tstamp at = now_ts() + hold;
    if (c->armed == UINT64_MAX || c->armed > at) c->arm_at(at);
  }
}

void EndpointCore::deliver_arrived() {
  auto list = std::move(arrived);
  arrived.clear();
  for (auto& s : list) {
    s->delivery_queued = false;
    // Queued only while a read is pending, whose handle keeps the connection alive.
    s->conn->deliver(*s);
  }
}

bool EndpointCore::transmit(const sockaddr_storage& to, socklen_t to_len, const std::uint8_t* data, std::size_t len,
                            std::size_t segment) {
  if (options.discovery) {
    if (auto id = relayed_id(reinterpret_cast<const sockaddr*>(&to))) {
      bytes_relayed += len;
      for (std::size_t off = 0; off < len; off += segment) {
        options.discovery->send_relayed(*id, {data + off, std::min(segment, len - off)});
      }
      return true;
    }
  }
  if (closed && !socket.is_open()) return true;
  bytes_direct += len;
  const int rv =
      udp::send(socket.native_handle(), reinterpret_cast<const sockaddr*>(&to), to_len, data, len, segment, offload);
  if (rv == -EAGAIN || rv == -EWOULDBLOCK || rv == -ENOBUFS) {
    held = Held{std::vector<std::uint8_t>(data, data + len), to, to_len, segment};
    send_blocked = true;
    wait_writable();
    return false;
  }
  return true;  // other failures count as loss; QUIC recovers or times out
}

void EndpointCore::wait_writable() {
  socket.async_wait(asio::ip::udp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
    Turn turn;
    if (ec || !self->held) {
      self->send_blocked = false;
      self->held.reset();
      return;
    }
    auto& h = *self->held;
    const int rv = udp::send(self->socket.native_handle(), reinterpret_cast<const sockaddr*>(&h.to), h.to_len,
                             h.data.data(), h.data.size(), h.segment, self->offload);
    if (rv == -EAGAIN || rv == -EWOULDBLOCK || rv == -ENOBUFS) {
      self->wait_writable();
      return;
    }
    self->held.reset();
    self->send_blocked = false;
    self->flush_dirty();
  });
}

void EndpointCore::close_all() {
  if (closed) return;
  closed = true;
  if (options.discovery) options.discovery->detach();
  traversal.close();
  auto all = std::vector<std::shared_ptr<ConnCore>>(conns.begin(), conns.end());
  for (auto& c : all) {
    c->close_app(0, "", CloseInfo::Kind::endpoint_closed);
    c->remove();
  }
  incoming.clear();
  pending.clear();
  pending_count = 0;
  wake_acceptors();
  deadlines.close();
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace kavor::p2p
