/*
 * Sets up GnuTLS sessions for QUIC in which peers are identified by raw Ed25519 keys rather than
 * certificate chains. from_seed() extends the credentials of without_key() with the node's key,
 * and new_session() joins credentials, protocol names and the verify callback into one session.
 * Once the handshake has supplied them, peer_key() and selected_alpn() read the peer's identity
 * and the agreed protocol. Temporary handles sit in small owners that free them on every return
 * path.
 */
#include "p2p/tls.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace kavor::p2p::tls {
namespace {

// Starts from GnuTLS's NORMAL set, then leaves TLS 1.3 as the only version, as QUIC requires, and
// raw public keys as the only certificate type in both directions. The middlebox compatibility
// mode is off because QUIC does not use it.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:+CTYPE-CLI-RAWPK:"
    "+CTYPE-SRV-RAWPK";

Error gnutls_error(const std::string& what, int rv) { return Error(gnutls_strerror(rv)).context(what); }

// Owns memory that GnuTLS allocated, so it must not wrap borrowed bytes or be copied, which would
// free them twice. With `secret` set, the bytes are wiped before they are freed.
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  bool secret = false;
  ~Datum() {
    if (d.data && secret) gnutls_memset(d.data, 0, d.size);
    gnutls_free(d.data);
  }
};

struct X509Key {
  gnutls_x509_privkey_t k = nullptr;
  ~X509Key() {
    if (k) gnutls_x509_privkey_deinit(k);
  }
};
struct PrivKey {
  gnutls_privkey_t k = nullptr;
  ~PrivKey() {
    if (k) gnutls_privkey_deinit(k);
  }
};
struct PubKey {
  gnutls_pubkey_t k = nullptr;
  ~PubKey() {
    if (k) gnutls_pubkey_deinit(k);
  }
};

}  // namespace

Credentials::State::~State() {
  // Either handle can be unset when without_key() stops halfway.
  if (cred) gnutls_certificate_free_credentials(cred);
  if (priority) gnutls_priority_deinit(priority);
}

Result<Credentials> Credentials::without_key() {
  Credentials out;
  // From here on the State destructor releases whatever was allocated, so the error returns below
  // need no cleanup.
  out.state_ = std::make_shared<State>();
  if (int rv = gnutls_certificate_allocate_credentials(&out.state_->cred); rv != 0) {
    return fail(gnutls_error("allocating TLS credentials", rv));
  }
  if (int rv = gnutls_priority_init(&out.state_->priority, kPriority, nullptr); rv != 0) {
    return fail(gnutls_error("setting the TLS priorities", rv));
  }
  return out;
}

Result<Credentials> Credentials::from_seed(std::span<const std::uint8_t, 32> seed) {
  auto out = without_key();
  if (!out) return out;

  const EndpointId id = EndpointId::from_seed(seed);
  // The datum needs a writable pointer, hence a copy of the seed. It is wiped straight after the
  // import and before the result is checked, so a failed import leaves no copy here either.
  std::array<std::uint8_t, 32> seed_copy;
  std::copy(seed.begin(), seed.end(), seed_copy.begin());
  gnutls_datum_t pub{const_cast<unsigned char*>(id.bytes().data()), 32};
  gnutls_datum_t priv{seed_copy.data(), 32};

  X509Key x509;
  PrivKey key;
  PubKey spki_key;
  Datum spki, pkcs8;
  pkcs8.secret = true;
  int rv = gnutls_x509_privkey_init(&x509.k);
  // An Ed25519 public key is one 32-byte string, passed as x; there is no y.
  if (rv == 0) rv = gnutls_x509_privkey_import_ecc_raw(x509.k, GNUTLS_ECC_CURVE_ED25519, &pub, nullptr, &priv);
  gnutls_memset(seed_copy.data(), 0, seed_copy.size());
  if (rv != 0) return fail(gnutls_error("importing the node key", rv));
  // The copy flag gives the abstract key its own material, independent of x509, which is still
  // needed for the PKCS#8 export below.
  if ((rv = gnutls_privkey_init(&key.k)) != 0 ||
      (rv = gnutls_privkey_import_x509(key.k, x509.k, GNUTLS_PRIVKEY_IMPORT_COPY)) != 0) {
    return fail(gnutls_error("importing the node key", rv));
  }
  // GnuTLS accepts a public half that does not belong to the seed; check the pair here.
  if ((rv = gnutls_privkey_verify_params(key.k)) != 0) return fail(gnutls_error("checking the node key", rv));
  // TLS sends a raw public key as a DER SubjectPublicKeyInfo, not as the bare 32 bytes, so it is
  // exported in that form.
  if ((rv = gnutls_pubkey_init(&spki_key.k)) != 0 ||
      (rv = gnutls_pubkey_import_privkey(spki_key.k, key.k, 0, 0)) != 0 ||
      (rv = gnutls_pubkey_export2(spki_key.k, GNUTLS_X509_FMT_DER, &spki.d)) != 0) {
    return fail(gnutls_error("exporting the public key", rv));
  }
  // Exported without a password, because it only passes through memory to the next call; its Datum
  // wipes it afterwards.
  if ((rv = gnutls_x509_privkey_export2_pkcs8(x509.k, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &pkcs8.d)) !=
      0) {
    return fail(gnutls_error("exporting the node key", rv));
  }
  if ((rv = gnutls_certificate_set_rawpk_key_mem(out->state_->cred, &spki.d, &pkcs8.d, GNUTLS_X509_FMT_DER, nullptr, 0,
                                                 nullptr, 0, 0)) != 0) {
    return fail(gnutls_error("loading the raw public key", rv));
  }
  return out;
}

// On success the caller owns the session and must deinitialize it. setup.conn_ref is stored as a
// pointer, so it has to stay valid while the session is in use.
Result<gnutls_session_t> new_session(const SessionSetup& setup) {
  gnutls_session_t session = nullptr;
  // QUIC leaves out TLS's EndOfEarlyData message, so GnuTLS is told not to expect or send it.
  const unsigned flags =
      (setup.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rv = gnutls_init(&session, flags); rv != 0) return fail(gnutls_error("starting a TLS session", rv));
  // The session is a bare handle until it is returned, so every failure after gnutls_init has to
  // leave through here.
  auto failed = [&](const char* what, int rv) {
    gnutls_deinit(session);
    return fail(gnutls_error(what, rv));
  };
  int rv = gnutls_priority_set(session, setup.credentials->priority());
  if (rv != 0) return failed("setting the TLS priorities", rv);
  rv = setup.server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                    : ngtcp2_crypto_gnutls_configure_client_session(session);
  // The ngtcp2 helper's result is not a GnuTLS error code, so a general one stands in for the
  // message text.
  if (rv != 0) return failed("configuring the QUIC TLS session", GNUTLS_E_INTERNAL_ERROR);
  if ((rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, setup.credentials->get())) != 0) {
    return failed("setting the TLS credentials", rv);
  }
  // Without this a client could connect without presenting a key, and there would be no identity
  // to verify.
  if (setup.server) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  // The verify function is the only authentication: GnuTLS's own peer checks refuse raw keys.
  gnutls_session_set_verify_function(session, setup.verify);
  std::vector<gnutls_datum_t> protocols;
  for (const auto& alpn : setup.alpns) {
    protocols.push_back(
        {reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())), static_cast<unsigned>(alpn.size())});
  }
  // Mandatory means that the handshake fails when the two sides share no protocol, instead of
  // going on without one.
  if ((rv = gnutls_alpn_set_protocols(session, protocols.data(), static_cast<unsigned>(protocols.size()),
                                      GNUTLS_ALPN_MANDATORY)) != 0) {
    return failed("setting the application protocols", rv);
  }
  // ngtcp2's callbacks find their connection through this pointer.
  gnutls_session_set_ptr(session, setup.conn_ref);
  return session;
}

std::optional<EndpointId> peer_key(gnutls_session_t session) {
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return std::nullopt;
  unsigned count = 0;
  const gnutls_datum_t* presented = gnutls_certificate_get_peers(session, &count);
  if (!presented || count == 0) return std::nullopt;
  PubKey key;
  if (gnutls_pubkey_init(&key.k) != 0 || gnutls_pubkey_import(key.k, &presented[0], GNUTLS_X509_FMT_DER) != 0) {
    return std::nullopt;
  }
  if (gnutls_pubkey_get_pk_algorithm(key.k, nullptr) != GNUTLS_PK_EDDSA_ED25519) return std::nullopt;
  gnutls_ecc_curve_t curve;
  Datum x;
  // Only x is asked for, as Ed25519 has no y. The exported bytes belong to `x`, which frees them
  // after the id is made.
  if (gnutls_pubkey_export_ecc_raw2(key.k, &curve, &x.d, nullptr, 0) != 0 || curve != GNUTLS_ECC_CURVE_ED25519) {
    return std::nullopt;
  }
  auto id = EndpointId::from_bytes(std::span<const std::uint8_t>(x.d.data, x.d.size));
  if (!id) return std::nullopt;
  return *id;
}

std::string selected_alpn(gnutls_session_t session) {
  // The name belongs to the session, so it is copied out. An empty result means that no protocol
  // has been agreed.
  gnutls_datum_t alpn{nullptr, 0};
  if (gnutls_alpn_get_selected_protocol(session, &alpn) != 0) return {};
  return std::string(reinterpret_cast<const char*>(alpn.data), alpn.size);
}

}  // namespace kavor::p2p::tls
