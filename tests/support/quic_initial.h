// A QUIC client's first datagram (an Initial carrying a TLS ClientHello) for a fresh connection,
// as a flood of handshakes sends it: nothing of the client is kept, so the handshake never gets
// further, and the server holds a half-made connection until it times out.
// Not thread-safe; one `InitialMaker` per thread.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "p2p/tls.h"

namespace kavor::testing {

// Builds each datagram from a throwaway ngtcp2 connection and TLS session; only the ALPN and the
// credentials last between calls. The constructor throws when no credentials can be made from the
// seed.
class InitialMaker {
 public:
  // Hellos offering `alpn`, presenting the key of `seed`.
  InitialMaker(std::array<std::uint8_t, 32> seed, std::string alpn) : alpn_(std::move(alpn)) {
    auto credentials = p2p::tls::Credentials::from_seed(seed);
    if (!credentials) throw std::runtime_error(credentials.error().message());
    credentials_ = std::move(*credentials);
  }

  // One datagram of a new connection with random connection ids; empty when ngtcp2 refuses.
  std::vector<std::uint8_t> next() {
    // Owns the connection and session for this call, so every return below frees whatever was
    // created. The callbacks and the TLS session hold its address, so it must stay in place until
    // both are gone.
    State state;
    // The TLS side receives only the ref; this function leads it back to the ngtcp2 connection.
    state.ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<State*>(ref->user_data)->conn; };
    state.ref.user_data = &state;

    // QUIC wants at least 8 bytes in a client's first destination id and allows at most 20, so 18
    // fits.
    std::array<std::uint8_t, 18> dcid_bytes;
    std::array<std::uint8_t, 16> scid_bytes;
    gnutls_rnd(GNUTLS_RND_NONCE, dcid_bytes.data(), dcid_bytes.size());
    gnutls_rnd(GNUTLS_RND_NONCE, scid_bytes.data(), scid_bytes.size());
    ngtcp2_cid dcid, scid;
    ngtcp2_cid_init(&dcid, dcid_bytes.data(), dcid_bytes.size());
    ngtcp2_cid_init(&scid, scid_bytes.data(), scid_bytes.size());

    // The path only names the connection's addresses; the datagram may be sent from anywhere.
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local), sizeof local},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&remote), sizeof remote},
                     nullptr};
    // ngtcp2 requires a client to supply handlers for retries, decryption and key updates too,
    // although no packet is ever read here.
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
      gnutls_rnd(GNUTLS_RND_NONCE, dest, len);
    };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
      // Sized for the longest id ngtcp2 allows, so any cidlen it asks for fits.
      std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes;
      gnutls_rnd(GNUTLS_RND_NONCE, bytes.data(), cidlen);
      ngtcp2_cid_init(cid, bytes.data(), cidlen);
      gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    // Must come from the same clock as the time given to ngtcp2_conn_write_pkt below, because
    // ngtcp2 compares the two.
    settings.initial_ts = timestamp();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 1;
    params.initial_max_data = 1 << 20;
    params.initial_max_stream_data_bidi_local = 1 << 20;
    if (ngtcp2_conn_client_new(&state.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                               &state) != 0) {
      // Keeps State's destructor from deleting a connection that was never made.
      state.conn = nullptr;
      return {};
    }
    p2p::tls::SessionSetup setup;
    // The setup borrows the credentials and the ref; both outlive the session, which ends with
    // state.
    setup.credentials = &*credentials_;
    setup.alpns = {alpn_};
    setup.conn_ref = &state.ref;
    // No server reply is read, so this verifier has nothing to judge.
    setup.verify = [](gnutls_session_t) { return 0; };
    auto session = p2p::tls::new_session(setup);
    if (!session) return {};
    // From here State's destructor releases the session.
    state.session = *session;
    // Has to precede the first write, which makes the TLS library produce the ClientHello.
    ngtcp2_conn_set_tls_native_handle(state.conn, state.session);

    // A datagram carrying a client Initial must be at least 1200 bytes, so the buffer leaves room
    // above that; it is cut to the written length afterwards.
    std::vector<std::uint8_t> datagram(1452);
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_write_pkt(state.conn, nullptr, &pi, datagram.data(), datagram.size(), timestamp());
    // Zero means nothing was written and a negative value is an ngtcp2 error; both give an empty
    // result.
    if (n <= 0) return {};
    datagram.resize(static_cast<std::size_t>(n));
    return datagram;
  }

 private:
  struct State {
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    ~State() {
      if (conn) ngtcp2_conn_del(conn);
      if (session) gnutls_deinit(session);
    }
  };

  // Monotonic time in nanoseconds: 2 s and 5 ns give 2000000005. The cast comes before the
  // multiplication so that it is done in ngtcp2's unsigned 64-bit type.
  static ngtcp2_tstamp timestamp() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ngtcp2_tstamp>(ts.tv_sec) * 1'000'000'000u + static_cast<ngtcp2_tstamp>(ts.tv_nsec);
  }

  std::string alpn_;
  // Optional because the value is assigned in the constructor body, after the error check; once
  // construction succeeds it is set, so next() dereferences it unchecked.
  std::optional<p2p::tls::Credentials> credentials_;
};

}  // namespace kavor::testing
