// TLS 1.3 with raw Ed25519 public keys for the QUIC connections of the endpoint (GnuTLS side).
// Internal to the p2p module. Credentials are immutable once made and may be shared by every
// session of an endpoint; a session belongs to the one connection that made it.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>

#include "error.h"
#include "p2p/endpoint.h"

struct ngtcp2_crypto_conn_ref;

namespace kavor::p2p::tls {

class Credentials {
 public:
  // The key of `seed`, presented as a SubjectPublicKeyInfo.
  static Result<Credentials> from_seed(std::span<const std::uint8_t, 32> seed);
  // No key at all: a client that presents nothing (tests of the refusal path).
  static Result<Credentials> without_key();

  gnutls_certificate_credentials_t get() const { return state_->cred; }
  gnutls_priority_t priority() const { return state_->priority; }

 private:
  struct State {
    gnutls_certificate_credentials_t cred = nullptr;
    gnutls_priority_t priority = nullptr;
    ~State();
  };
  std::shared_ptr<State> state_;
};

using VerifyFn = int (*)(gnutls_session_t);

struct SessionSetup {
  bool server = false;
  const Credentials* credentials = nullptr;
  // Client: the one protocol offered; server: the protocols accepted.
  std::vector<std::string> alpns;
  ngtcp2_crypto_conn_ref* conn_ref = nullptr;
  VerifyFn verify = nullptr;
};

// A configured QUIC TLS session; the caller deinitialises it with gnutls_deinit.
Result<gnutls_session_t> new_session(const SessionSetup& setup);

// The peer's Ed25519 key, if it presented one.
std::optional<EndpointId> peer_key(gnutls_session_t session);

// The protocol the handshake settled on.
std::string selected_alpn(gnutls_session_t session);

}  // namespace kavor::p2p::tls
