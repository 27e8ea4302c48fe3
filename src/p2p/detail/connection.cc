#include "p2p/detail/connection.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "log.h"
#include "p2p/detail/handles.h"
#include "p2p/detail/socket.h"
#include "p2p/tls.h"
#include "p2p/udp.h"

namespace kavor::p2p {

namespace {

constexpr std::uint64_t kStreamWindow = 1 * 1024 * 1024;
constexpr std::uint64_t kMaxStreamWindow = 16 * 1024 * 1024;
constexpr std::uint64_t kConnectionWindow = 4 * 1024 * 1024;
constexpr std::uint64_t kMaxConnectionWindow = 24 * 1024 * 1024;
// Datagram payload towards a peer on this machine (an IPv4 datagram holds at most 65507).
constexpr std::size_t kLoopbackPayload = 65000;
constexpr std::size_t kHandshakePayload = 1452;
// A connection that came up on a relay took the relay's large datagrams and cannot learn a
// network path's limit after it moves there, so it keeps to the size every QUIC path carries:
// larger ones would be split into IP fragments, which many home routers drop.
constexpr std::size_t kMovedPayload = 1200;
// How long a dropped connection may keep delivering what it already queued before it closes.
constexpr auto kLinger = std::chrono::seconds(10);

std::string describe_transport(std::uint64_t code) {
  if ((code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
    const auto alert = static_cast<gnutls_alert_description_t>(code & 0xff);
    const char* name = gnutls_alert_get_name(alert);
    return "TLS alert " + std::to_string(code & 0xff) + (name ? std::string(" (") + name + ")" : "");
  }
  return {};
}

// Completions of awaited operations are collected while the strand works and handed out when its

}  // namespace

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void random_bytes(std::uint8_t* out, std::size_t len) { gnutls_rnd(GNUTLS_RND_NONCE, out, len); }

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

ConnCore::ConnCore(std::shared_ptr<EndpointCore> endpoint, bool is_server)
    : ep(std::move(endpoint)), server(is_server), linger(ep->strand) {}

ngtcp2_addr ConnCore::local_for(const sockaddr* to) {
  if (is_relay_path(to_endpoint(to)))
    return {reinterpret_cast<ngtcp2_sockaddr*>(&ep->relay_label), ep->relay_label_len};
  return {reinterpret_cast<ngtcp2_sockaddr*>(&ep->local), ep->local_len};
}

ngtcp2_path ConnCore::path() {
  return {local_for(reinterpret_cast<const sockaddr*>(&remote)),
          {reinterpret_cast<ngtcp2_sockaddr*>(&remote), remote_len},
          nullptr};
}

void ConnCore::follow_path() {
  if (!conn) return;
  const ngtcp2_path* current = ngtcp2_conn_get_path(conn);
  if (current->remote.addrlen == remote_len && std::memcmp(current->remote.addr, &remote, remote_len) == 0) return;
  const Path before = live_path.path();
  set_remote(reinterpret_cast<const sockaddr*>(current->remote.addr), current->remote.addrlen);
  const Path now = live_path.path();
  if (server || now == before || state != State::established || !ep->options.log_connections) return;
  // The peer decides whether a direct path answers, so these lines are limited like its others.
  static LogLimiter limiter;
  const auto peer = remote_id.short_text();
  if (now == Path::direct) {
    const auto after =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - established_at);
    limiter.line("p2p: direct", "p2p: path to " + peer + ": direct after " + std::to_string(after.count()) + " ms");
  } else {
    limiter.line("p2p: relay", "p2p: path to " + peer + ": back on the relay");
  }
}

Result<void> ConnCore::try_path(const asio::ip::udp::endpoint& to) {
  if (server) return fail("only the dialling side can move a connection");
  if (!conn || state != State::established) return fail(lost());
  auto address = to_sockaddr(to, ep->family);
  if (!address) return fail("no usable address in " + to.address().to_string());
  ngtcp2_path p{local_for(reinterpret_cast<const sockaddr*>(&address->first)),
                {reinterpret_cast<ngtcp2_sockaddr*>(&address->first), address->second},
                nullptr};
  if (const int rv = ngtcp2_conn_initiate_migration(conn, &p, now_ts()); rv != 0) {
    return fail(std::string("moving to ") + to.address().to_string() + ": " + ngtcp2_strerror(rv));
  }
  probing = address->first;
  probing_len = address->second;
  return {};
}

bool ConnCore::watches_silence() const {
  return !server && began_relayed && conn && state == State::established && live_path.path() == Path::direct;
}

std::uint64_t ConnCore::bytes_in_flight() const {
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn, &stat);
  return stat.bytes_in_flight;
}

std::optional<ngtcp2_tstamp> ConnCore::silent_at() const {
  if (!watches_silence()) return std::nullopt;
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn, &stat);
  if (stat.bytes_in_flight == 0) return std::nullopt;
  // A second, or three round trips on a path whose queues have grown: an answer that long
  // overdue is not coming. Counted from the later of the last packet heard and the moment data
  // began to wait, so that the first packet after a quiet spell is not already overdue.
  constexpr ngtcp2_tstamp kSilentFor = 1'000'000'000;
  return std::max(last_heard, outstanding_since) + std::max<ngtcp2_tstamp>(kSilentFor, 3 * stat.smoothed_rtt);
}

void ConnCore::fall_back_if_silent(ngtcp2_tstamp now) {
  const auto silent = silent_at();
  if (!silent || now < *silent || !ep->options.discovery || !ep->options.discovery->can_relay(remote_id)) return;
  auto relay = to_sockaddr(ep->relay_address(remote_id), ep->family);
  if (!relay) return;
  ngtcp2_path p{local_for(reinterpret_cast<const sockaddr*>(&relay->first)),
                {reinterpret_cast<ngtcp2_sockaddr*>(&relay->first), relay->second},
                nullptr};
  // At once rather than after a check: the relay is known to work and every stream is waiting.
  if (ngtcp2_conn_initiate_immediate_migration(conn, &p, now) != 0) return;
  probing = relay->first;
  probing_len = relay->second;
  follow_path();
  ep->traversal.again_later(shared_from_this());
}

void LivePath::set(const asio::ip::udp::endpoint& remote) {
  std::lock_guard lock(mutex_);
  remote_ = remote;
  relayed_.store(is_relay_path(remote), std::memory_order_relaxed);
}

asio::ip::udp::endpoint LivePath::remote() const {
  std::lock_guard lock(mutex_);
  return remote_;
}

void ConnCore::set_remote(const sockaddr* to, socklen_t len) {
  std::memcpy(&remote, to, len);
  remote_len = len;
  live_path.set(to_endpoint(to));
}

Error ConnCore::lost() const {
  return Error(close_info ? close_info->message() : std::string("closed")).context("connection lost");
}

void ConnCore::release_quic() {
  if (conn) ngtcp2_conn_del(conn);
  conn = nullptr;
  if (session) gnutls_deinit(session);
  session = nullptr;
}

std::shared_ptr<StreamCore> ConnCore::find_stream(std::int64_t id) {
  auto it = streams.find(id);
  return it == streams.end() ? nullptr : it->second;
}

std::shared_ptr<StreamCore> ConnCore::add_stream(std::int64_t id, bool is_remote) {
  auto s = std::make_shared<StreamCore>(*this, ep->pool, id, is_remote);
  streams[id] = s;
  return s;
}

namespace {

ConnCore* core_of(void* user_data) { return static_cast<ConnCore*>(user_data); }

int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<ConnCore*>(ref->user_data);
  auto key = tls::peer_key(session);
  if (!key) {
    c->failure = "the peer presented no Ed25519 key";
    return -1;
  }
  if (!c->server && *key != c->expected) {
    c->failure = "the peer's key " + key->short_text() + " is not the dialled id " + c->expected.short_text();
    return -1;
  }
  c->remote_id = *key;
  return 0;
}

ngtcp2_conn* conn_from_ref(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnCore*>(ref->user_data)->conn; }

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

int cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user_data) {
  auto* c = core_of(user_data);
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes;
  do {
    random_bytes(bytes.data(), cidlen);
  } while (c->ep->by_cid.contains(cid_key(bytes.data(), cidlen)));
  ngtcp2_cid_init(cid, bytes.data(), cidlen);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep->reset_secret.data(), c->ep->reset_secret.size(),
                                                   cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  auto key = cid_key(cid->data, cid->datalen);
  c->ep->by_cid[key] = c->shared_from_this();
  c->cids.push_back(std::move(key));
  return 0;
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto* c = core_of(user_data);
  auto key = cid_key(cid->data, cid->datalen);
  auto it = c->ep->by_cid.find(key);
  if (it != c->ep->by_cid.end() && it->second.get() == c) c->ep->by_cid.erase(it);
  std::erase(c->cids, key);
  return 0;
}

int cb_handshake_completed(ngtcp2_conn*, void* user_data) {
  auto* c = core_of(user_data);
  // A server's handshake completes only after it has checked the client's key.
  if (c->server) c->on_established();
  return 0;
}

int cb_handshake_confirmed(ngtcp2_conn*, void* user_data) {
  auto* c = core_of(user_data);
  if (!c->server) c->on_established();
  return 0;
}

int cb_stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
  auto* c = core_of(user_data);
  if (!ngtcp2_is_bidi_stream(stream_id)) return 0;
  auto s = c->add_stream(stream_id, true);
  while (!c->accept_waiters.empty()) {
    auto [op, handle] = std::move(c->accept_waiters.front());
    c->accept_waiters.pop_front();
    if (op->pending()) {
      op->complete(Access::bi(handle, s));
      return 0;
    }
  }
  c->accept_queue.push_back(s);
  return 0;
}

int cb_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* user_data, void*) {
  auto* c = core_of(user_data);
  auto s = c->find_stream(stream_id);
  if (!s) {
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  if (s->recv_released) {
    // Nobody will read them: credited at once.
    ngtcp2_conn_extend_max_offset(conn, len);
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, len);
  } else if (len > 0) {
    s->in.arrive(data, len, s->reader && s->reader->pending());
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->in.fin_received = true;
  if (!s->delivery_queued && s->reader) {
    s->delivery_queued = true;
    c->ep->arrived.push_back(std::move(s));
  }
  return 0;
}

int cb_acked(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t len, void* user_data, void*) {
  auto* c = core_of(user_data);
  auto s = c->find_stream(stream_id);
  if (!s) return 0;
  s->out.on_acked(offset + len);
  c->pump_writer(s);
  if (c->closing_when_delivered) c->check_delivered();
  return 0;
}

int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t code, void* user_data,
                    void*) {
  auto* c = core_of(user_data);
  auto s = c->find_stream(stream_id);
  if (!s) return 0;
  s->closed = true;
  if (s->has_pending_send() || s->out.write_left > 0) {
    s->out.done = true;
    if (s->writer) {
      s->writer->complete(fail("the peer stopped the stream with code " + std::to_string(code)));
      s->writer.reset();
      s->out.write_left = 0;
    }
  }
  s->out.release();
  if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) s->in.reset(code);
  c->deliver(*s);
  c->dequeue(s);
  c->maybe_credit(*s);
  if (c->closing_when_delivered) c->check_delivered();
  return 0;
}

int cb_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code, void* user_data, void*) {
  auto* c = core_of(user_data);
  if (auto s = c->find_stream(stream_id); s && !s->in.fin_received) {
    s->in.reset(code);
    c->deliver(*s);
  }
  return 0;
}

int cb_stream_stop_sending(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; }

int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data, void*) {
  core_of(user_data)->service();
  return 0;
}

int cb_path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path*, ngtcp2_path_validation_result,
                       void* user_data) {
  // On success ngtcp2 has made the path current (a failed one leaves the old path in place).
  core_of(user_data)->probing_len = 0;
  core_of(user_data)->follow_path();
  return 0;
}

int cb_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
  auto* c = core_of(user_data);
  // Opening streams inside a callback is not allowed; the next flush serves the waiters.
  if (!c->open_waiters.empty()) c->ep->mark_dirty(c->shared_from_this());
  return 0;
}

}  // namespace

ngtcp2_callbacks ConnCore::callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.handshake_completed = cb_handshake_completed;
  cb.handshake_confirmed = cb_handshake_confirmed;
  cb.stream_open = cb_stream_open;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.stream_stop_sending = cb_stream_stop_sending;
  cb.extend_max_stream_data = cb_extend_max_stream_data;
  cb.extend_max_local_streams_bidi = cb_extend_max_local_streams_bidi;
  cb.path_validation = cb_path_validation;
  return cb;
}

Result<void> ConnCore::setup(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, std::uint32_t version,
                             const ngtcp2_cid* original_dcid) {
  const auto& opt = ep->options;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.initial_rtt =
      static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(opt.initial_rtt).count());
  settings.handshake_timeout =
      static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(opt.handshake_timeout).count());
  const auto peer = to_endpoint(reinterpret_cast<const sockaddr*>(&remote));
  if (peer.address().is_loopback() || is_relay_path(peer)) {
    // The loopback interface carries 64 KiB datagrams and never needs path MTU discovery, nor
    // does a relay (its TCP connections carry datagrams of any size): large packets cut the
    // per-packet work (headers, AEAD calls, system calls) many times over.
    settings.max_tx_udp_payload_size = kLoopbackPayload;
    settings.no_tx_udp_payload_size_shaping = 1;
  }
  settings.max_window = kMaxConnectionWindow;
  settings.max_stream_window = kMaxStreamWindow;
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // Acknowledge at once: the ACK then rides on a reply written in the same turn instead of
  // leaving alone a few microseconds later (ngtcp2 delays it by an eighth of the RTT).
  settings.ack_thresh = 1;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = kConnectionWindow;
  params.initial_max_streams_bidi = opt.max_streams_per_connection;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(opt.idle_timeout).count());
  // The dialling side may move the connection between the relay and a direct path; every move
  // takes a fresh connection id, so the peer keeps a few spare.
  params.disable_active_migration = 0;
  params.active_connection_id_limit = 8;
  if (server) {
    params.original_dcid = *original_dcid;
    params.stateless_reset_token_present = 1;
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep->reset_secret.data(),
                                                     ep->reset_secret.size(), &scid) != 0) {
      return fail("making a stateless reset token");
    }
  }

  const auto cb = callbacks(server);
  auto p = path();
  int rv = server ? ngtcp2_conn_server_new(&conn, &dcid, &scid, &p, version, &cb, &settings, &params, nullptr, this)
                  : ngtcp2_conn_client_new(&conn, &dcid, &scid, &p, version, &cb, &settings, &params, nullptr, this);
  if (rv != 0) {
    conn = nullptr;
    return fail(std::string("creating the QUIC connection: ") + ngtcp2_strerror(rv));
  }
  ref.get_conn = conn_from_ref;
  ref.user_data = this;
  tls::SessionSetup tls_setup;
  tls_setup.server = server;
  tls_setup.credentials = (!server && opt.dial_without_key) ? &*ep->keyless : &*ep->credentials;
  tls_setup.alpns = server ? ep->alpns : std::vector<std::string>{alpn};
  tls_setup.conn_ref = &ref;
  tls_setup.verify = verify_peer;
  auto s = tls::new_session(tls_setup);
  if (!s) return fail(s.error());
  session = *s;
  ngtcp2_conn_set_tls_native_handle(conn, session);

  auto self = shared_from_this();
  auto register_cid = [&](const ngtcp2_cid& cid) {
    auto key = cid_key(cid.data, cid.datalen);
    ep->by_cid[key] = self;
    cids.push_back(std::move(key));
  };
  register_cid(scid);
  if (original_dcid) register_cid(*original_dcid);
  ep->conns.insert(self);
  return {};
}

void ConnCore::on_packet(const sockaddr* from, socklen_t from_len, const std::uint8_t* data, std::size_t len) {
  if (state == State::closing) {
    // Our close may have been lost; answer with it again.
    if (!close_packet.empty())
      ep->transmit(remote, remote_len, close_packet.data(), close_packet.size(), close_packet.size());
    return;
  }
  if (!live() || !conn) return;
  auto self = shared_from_this();
  ngtcp2_path p{local_for(from),
                {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(from)), from_len},
                nullptr};
  // A dialler takes a packet as heard on its current path whichever way it came, unless it came on
  // the path being validated. After a move the peer goes on sending on the old path until its
  // own check of the new one ends, and ngtcp2 would drop those packets, ACKs included, stalling
  // every stream until a time-out.
  ngtcp2_path_storage heard;
  if (!server && state == State::established &&
      !(from_len == probing_len && std::memcmp(from, &probing, from_len) == 0)) {
    ngtcp2_path_storage_zero(&heard);
    ngtcp2_path_copy(&heard.path, ngtcp2_conn_get_path(conn));
    p = heard.path;
  }
  ngtcp2_pkt_info pi{};
  const auto now = now_ts();
  const int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, data, len, now);
  if (rv == 0) {
    follow_path();
    // Only the current path's packets say it answers: a peer that has not followed a move yet
    // may still be heard through the relay.
    if (from_len == remote_len && std::memcmp(from, &remote, from_len) == 0) last_heard = now;
    batch_bytes += len;
    ep->mark_dirty(self);
    return;
  }
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      enter_draining();
      return;
    case NGTCP2_ERR_DROP_CONN:
      finish_close({CloseInfo::Kind::transport_error, 0, failure.empty() ? "dropped" : failure});
      remove();
      return;
    default:
      close_transport(rv);
      return;
  }
}

void ConnCore::on_established() {
  if (state != State::handshaking) return;
  state = State::established;
  established_at = std::chrono::steady_clock::now();
  began_relayed = live_path.path() == Path::relay;
  ep->unlist_pending(*this);
  alpn = tls::selected_alpn(session);
  const auto keep_alive = std::chrono::duration_cast<std::chrono::nanoseconds>(ep->options.keep_alive).count();
  if (keep_alive > 0) ngtcp2_conn_set_keep_alive_timeout(conn, static_cast<ngtcp2_duration>(keep_alive));
  auto waiters = std::move(handshake_waiters);
  handshake_waiters.clear();
  for (auto& w : waiters) w();
}

void ConnCore::enqueue(const std::shared_ptr<StreamCore>& s) {
  if (s->queued || s->blocked || !s->has_pending_send()) return;
  s->queued = true;
  send_queue.push_back(s);
}

void ConnCore::dequeue(const std::shared_ptr<StreamCore>& s) {
  if (!s->queued) return;
  s->queued = false;
  std::erase(send_queue, s);
}

void ConnCore::consumed(StreamCore& s, std::size_t n) {
  if (!conn || !live() || n == 0) return;
  ngtcp2_conn_extend_max_offset(conn, n);
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
  ep->mark_dirty(shared_from_this());
}

void ConnCore::deliver(StreamCore& s) {
  if (!s.reader || !s.reader->pending()) return;
  switch (s.in.ready()) {
    case RecvBuffer::Ready::data: {
      const std::size_t n = s.in.fill();
      auto reader = std::move(s.reader);
      consumed(s, n);
      reader->complete(n);
      break;
    }
    case RecvBuffer::Ready::end:
      s.reader->complete(std::size_t{0});
      break;
    case RecvBuffer::Ready::reset:
      s.reader->complete(fail("the peer reset the stream with code " + std::to_string(*s.in.reset_code)));
      break;
    case RecvBuffer::Ready::nothing:
      if (live()) return;
      s.reader->complete(fail(lost()));
      break;
  }
  s.reader.reset();
}

void ConnCore::pump_writer(const std::shared_ptr<StreamCore>& s) {
  if (s->writer && !s->writer->pending()) {
    s->writer.reset();
    s->out.write_left = 0;
  }
  if (s->out.write_left > 0) {
    s->out.take_from_writer();
    if (s->out.write_left == 0 && s->writer) {
      s->writer->complete({});
      s->writer.reset();
    }
  }
  enqueue(s);
  if (!send_queue.empty()) ep->mark_dirty(shared_from_this());
}

void ConnCore::maybe_credit(StreamCore& s) {
  if (!s.remote || s.credited || !s.closed || !s.send_released || !s.recv_released) return;
  s.credited = true;
  streams.erase(s.id);
  if (conn && live()) {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    ep->mark_dirty(shared_from_this());
  }
}

void ConnCore::service() {
  if (!conn || !live()) return;
  if (!blocked.empty() && ngtcp2_conn_get_max_data_left(conn) > 0) {
    auto list = std::move(blocked);
    blocked.clear();
    for (auto& s : list) {
      if (s->out.done || s->closed) continue;
      if (ngtcp2_conn_get_max_stream_data_left(conn, s->id) > 0) {
        s->blocked = false;
        enqueue(s);
      } else {
        blocked.push_back(s);
      }
    }
  }
}

void ConnCore::serve_open_waiters() {
  while (!open_waiters.empty() && state == State::established) {
    auto& [op, handle] = open_waiters.front();
    if (!op->pending()) {
      open_waiters.pop_front();
      continue;
    }
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;
    if (rv != 0) {
      op->complete(fail(std::string("opening a stream: ") + ngtcp2_strerror(rv)));
    } else {
      op->complete(Access::bi(handle, add_stream(id, false)));
    }
    open_waiters.pop_front();
  }
}

void ConnCore::flush() {
  dirty = false;
  if (!conn || !live()) return;
  auto self = shared_from_this();
  if (ep->send_blocked) {
    ep->mark_dirty(self);
    return;
  }
  serve_open_waiters();
  service();
  const ngtcp2_tstamp ts = now_ts();
  // Handshake packets are padded to the buffer they are written into: keep those to the size
  // any path carries.
  const bool was_waiting = watches_silence() && bytes_in_flight() > 0;
  std::size_t max_packet = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  if (state == State::handshaking) {
    max_packet = std::min(max_packet, kHandshakePayload);
  } else if (began_relayed && live_path.path() == Path::direct &&
             !to_endpoint(reinterpret_cast<const sockaddr*>(&remote)).address().is_loopback()) {
    max_packet = std::min(max_packet, kMovedPayload);
  }
  const std::size_t quantum = std::max<std::size_t>(ngtcp2_conn_get_send_quantum(conn), max_packet);
  const std::size_t max_batch = std::clamp<std::size_t>(60000 / max_packet, 1, 64);
  if (ep->tx.size() < max_batch * max_packet) ep->tx.resize(max_batch * max_packet);
  std::uint8_t* buf = ep->tx.data();
  std::size_t off = 0, packets = 0, total = 0;
  ngtcp2_pkt_info pi{};
  bool stalled = false;
  // Each packet goes where ngtcp2 wrote it for: the current path, or one being validated. A batch
  // (`off` bytes) has one destination, `to`.
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  sockaddr_storage to = remote;
  socklen_t to_len = remote_len;

  for (;;) {
    std::shared_ptr<StreamCore> s = send_queue.empty() ? nullptr : send_queue.front();
    std::array<ngtcp2_vec, 4> vec;
    std::size_t nvec = 0;
    std::int64_t sid = -1;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      sid = s->id;
      nvec = s->out.unsent(vec);
      if (s->out.fin_wanted && !s->out.fin_sent) {
        std::uint64_t covered = 0;
        for (std::size_t i = 0; i < nvec; ++i) covered += vec[i].len;
        if (s->out.sent + covered == s->out.end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    ngtcp2_ssize accepted = -1;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf + off, max_packet, &accepted, flags, sid,
                                                     vec.data(), nvec, ts);
    if (s && accepted >= 0) {
      s->out.took(static_cast<std::uint64_t>(accepted), flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
      if (!s->has_pending_send()) {
        dequeue(s);
      } else if (send_queue.size() > 1) {
        send_queue.pop_front();
        send_queue.push_back(s);
      }
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (s && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        dequeue(s);
        s->blocked = true;
        blocked.push_back(s);
        continue;
      }
      if (s && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        dequeue(s);
        s->out.done = true;
        continue;
      }
      if (off > 0) ep->transmit(to, to_len, buf, off, max_packet);
      close_transport(static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    const auto* dest = reinterpret_cast<const sockaddr*>(ps.path.remote.addr);
    if (ps.path.remote.addrlen != to_len || std::memcmp(dest, &to, to_len) != 0) {
      // GSO sends a batch to one address: the batch so far leaves first.
      if (off > 0) {
        const bool ok = ep->transmit(to, to_len, buf, off, max_packet);
        std::memmove(buf, buf + off, static_cast<std::size_t>(n));
        off = 0;
        packets = 0;
        if (!ok) {
          // The socket is full; this packet counts as lost and QUIC sends it again.
          stalled = true;
          break;
        }
      }
      std::memcpy(&to, dest, ps.path.remote.addrlen);
      to_len = ps.path.remote.addrlen;
    }
    off += static_cast<std::size_t>(n);
    total += static_cast<std::size_t>(n);
    ++packets;
    // GSO needs equal segments: a short packet ends the batch.
    if (static_cast<std::size_t>(n) < max_packet || packets == max_batch) {
      const bool ok = ep->transmit(to, to_len, buf, off, max_packet);
      off = 0;
      packets = 0;
      if (!ok) {
        stalled = true;
        break;
      }
    }
    if (total >= quantum) break;
  }
  if (off > 0 && !ep->transmit(to, to_len, buf, off, max_packet)) stalled = true;
  if (state == State::established && !stalled) settled = true;
  if (!was_waiting && watches_silence() && bytes_in_flight() > 0) outstanding_since = ts;
  follow_path();
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  if (stalled) ep->mark_dirty(self);
  arm_timer();
  // Data is waiting on pacing or the congestion window: look again shortly even if no timer of
  // ngtcp2's is due, rather than waiting for the peer's next packet.
  constexpr ngtcp2_tstamp kRetry = 200'000;
  if (!stalled && !send_queue.empty() && (armed == UINT64_MAX || armed > ts + kRetry)) arm_at(ts + kRetry);
}

void ConnCore::arm_timer() {
  if (!conn) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  // ngtcp2 sets no probe time-out for a lone keep-alive PING, so a path that died while the
  // connection was quiet would be noticed only at the idle time-out: wake when it is overdue.
  if (const auto silent = silent_at(); silent && *silent<expiry&& * silent> now_ts()) expiry = *silent;
  // An earlier wake-up is already set and re-arms as needed; one at most 100 us later than
  // needed is kept too, since moving the timer costs a system call every time.
  constexpr ngtcp2_tstamp kSlack = 100'000;
  if (expiry >= armed || (armed != UINT64_MAX && armed - expiry <= kSlack)) return;
  arm_at(expiry);
}

void ConnCore::arm_at(ngtcp2_tstamp at) {
  armed = at;
  const auto generation = ++timer_generation;
  if (at > now_ts()) {
    ep->deadlines.set(shared_from_this(), at);
    return;
  }
  // Already due (often pacing's next send time): a turn of its own, without the timer. (Run as the
  // current turn ends instead, it saved a reactor poll but measured no faster: it delays what the
  // turn's coroutine does next.)
  ep->deadlines.clear(*this);
  post_turn(ep->strand, [self = shared_from_this(), generation] {
    if (generation != self->timer_generation) return;
    self->armed = UINT64_MAX;
    self->on_timer();
  });
}

void ConnCore::on_deadline() {
  armed = UINT64_MAX;
  on_timer();
}

void ConnCore::on_timer() {
  if (state == State::closing || state == State::draining) {
    remove();
    return;
  }
  if (!live() || !conn) return;
  auto self = shared_from_this();
  const int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    finish_close({CloseInfo::Kind::timed_out, 0, "no packet from the peer within the idle time-out"});
    remove();
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    finish_close({CloseInfo::Kind::timed_out, 0, "the handshake did not complete in time"});
    remove();
    return;
  }
  if (rv != 0) {
    close_transport(rv);
    return;
  }
  fall_back_if_silent(now_ts());
  flush();
}

void ConnCore::send_close(const ngtcp2_connection_close_error& cc) {
  close_packet.assign(NGTCP2_MAX_UDP_PAYLOAD_SIZE, 0);
  ngtcp2_pkt_info pi{};
  const auto n =
      ngtcp2_conn_write_connection_close(conn, nullptr, &pi, close_packet.data(), close_packet.size(), &cc, now_ts());
  if (n <= 0) {
    close_packet.clear();
    return;
  }
  close_packet.resize(static_cast<std::size_t>(n));
  if (!ep->send_blocked) {
    ep->transmit(remote, remote_len, close_packet.data(), close_packet.size(), close_packet.size());
  } else {
    // The held batch goes first; this one is tried directly and may be lost like any datagram.
    udp::send(ep->socket.native_handle(), reinterpret_cast<const sockaddr*>(&remote), remote_len, close_packet.data(),
              close_packet.size(), close_packet.size(), ep->offload);
  }
}

void ConnCore::close_app(std::uint64_t code, const std::string& reason, CloseInfo::Kind kind) {
  if (!live() || !conn) return;
  auto self = shared_from_this();
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_application_error(&cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  send_close(cc);
  finish_close({kind, code, reason});
  start_closing_period();
}

void ConnCore::close_transport(int liberr) {
  if (!live() || !conn) return;
  auto self = shared_from_this();
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
  }
  send_close(cc);
  std::string reason = failure;
  if (reason.empty()) reason = describe_transport(cc.error_code);
  if (reason.empty()) reason = ngtcp2_strerror(liberr);
  finish_close({CloseInfo::Kind::transport_error, cc.error_code, reason});
  start_closing_period();
}

void ConnCore::enter_draining() {
  ngtcp2_connection_close_error cc;
  ngtcp2_conn_get_connection_close_error(conn, &cc);
  CloseInfo info;
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      info = {CloseInfo::Kind::closed_by_peer, cc.error_code, reason};
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      info = {CloseInfo::Kind::timed_out, 0, reason};
      break;
    default:
      if (reason.empty()) reason = describe_transport(cc.error_code);
      if (!failure.empty()) reason = failure;
      info = {CloseInfo::Kind::transport_error, cc.error_code, reason};
  }
  finish_close(std::move(info));
  state = State::draining;
  start_closing_period();
}

void ConnCore::start_closing_period() {
  if (state == State::gone) return;
  if (state != State::draining) state = State::closing;
  const ngtcp2_duration pto = conn ? ngtcp2_conn_get_pto(conn) : 0;
  arm_at(now_ts() + 3 * pto);
  // From here on only `close_packet` answers the peer: the QUIC and TLS state can go now rather
  // than at the end of the closing period.
  release_quic();
}

void ConnCore::finish_close(CloseInfo info) {
  ep->unlist_pending(*this);
  if (close_info) return;
  close_info = std::move(info);
  const State before = state;
  state = State::closing;  // nothing below may send
  auto waiters = std::move(handshake_waiters);
  handshake_waiters.clear();
  for (auto& w : waiters) w();
  for (auto& [op, handle] : accept_waiters) op->complete(fail(lost()));
  accept_waiters.clear();
  for (auto& [op, handle] : open_waiters) op->complete(fail(lost()));
  open_waiters.clear();
  for (auto& [id, s] : streams) {
    deliver(*s);
    if (s->writer) {
      s->writer->complete(fail(lost()));
      s->writer.reset();
      s->out.write_left = 0;
    }
  }
  for (auto& op : closed_waiters) op->complete(*close_info);
  closed_waiters.clear();
  send_queue.clear();
  blocked.clear();
  state = before;
  linger.cancel();
}

void ConnCore::remove() {
  if (state == State::gone) return;
  auto self = shared_from_this();
  if (!close_info) finish_close({CloseInfo::Kind::endpoint_closed, 0, ""});
  state = State::gone;
  for (auto& key : cids) {
    auto it = ep->by_cid.find(key);
    if (it != ep->by_cid.end() && it->second == self) ep->by_cid.erase(it);
  }
  cids.clear();
  ep->unlist_pending(*this);
  ep->conns.erase(self);
  std::erase(ep->incoming, self);
  ++timer_generation;
  ep->deadlines.clear(*this);
  linger.cancel();
  accept_queue.clear();
  streams.clear();
  release_quic();
}

void ConnCore::check_delivered() {
  for (auto& [id, s] : streams) {
    if (!s->delivered()) return;
  }
  closing_when_delivered = false;
  // Not from inside an ngtcp2 callback: post the close.
  post_turn(ep->strand, [self = shared_from_this()] { self->close_app(0, "", CloseInfo::Kind::closed_here); });
}

void ConnCore::on_user_gone() {
  user_gone = true;
  if (!live()) return;
  if (state == State::handshaking) {
    close_app(0, "", CloseInfo::Kind::closed_here);
    return;
  }
  // Let what the streams already queued reach the peer first, within limits.
  closing_when_delivered = true;
  check_delivered();
  linger.expires_after(kLinger);
  linger.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    Turn turn;
    if (!ec) self->close_app(0, "", CloseInfo::Kind::closed_here);
  });
}

void ConnCore::release_send(const std::shared_ptr<StreamCore>& s) {
  s->send_released = true;
  if (!s->out.fin_wanted && !s->out.done && live()) {
    s->out.fin_wanted = true;
    enqueue(s);
    ep->mark_dirty(shared_from_this());
  }
  maybe_credit(*s);
}

void ConnCore::release_recv(const std::shared_ptr<StreamCore>& s) {
  s->recv_released = true;
  const bool at_end = s->in.at_end();
  if (const auto n = s->in.discard(); n > 0 && conn && live()) ngtcp2_conn_extend_max_offset(conn, n);
  if (!at_end && !s->in.reset_code && !s->closed && conn && live()) {
    ngtcp2_conn_shutdown_stream_read(conn, s->id, 0);
    ep->mark_dirty(shared_from_this());
  }
  maybe_credit(*s);
}

}  // namespace kavor::p2p
