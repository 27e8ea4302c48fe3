// The relay server: lets endpoints that cannot reach each other directly exchange QUIC datagrams,
// and lets any connected endpoint look up where another one can be reached.
//
// Clients connect with a WebSocket at "/relay" and speak the messages of p2p/relay_protocol.h:
// they prove their Ed25519 key by signing a fresh challenge, learn the address the relay sees
// them coming from, publish one signed address record, look others' records up, and send
// datagrams addressed by destination key. A record lives while its owner is connected and for
// `record_grace` after; a second connection with the same key replaces the first; datagrams for
// keys that are not connected are answered with "peer gone".
//
// Everything a client can make the relay hold is bounded (ServerOptions): connections in all and
// per address, what waits in each client's outgoing queue and in all of them together, and the
// records by size, in all and per address. A client that stops reading loses what does not fit and
// is closed once a write to it has waited `write_timeout`.
//
// A `Server` listens on its own port (`listen`), or is mounted on another server's port with
// `serve_upgrade` (tools/relay/embed.h). Thread-safety: every method may be called from any
// thread; the executor may be run by several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error.h"

namespace kavor::relay {

struct ServerOptions {
  // When set, clients must send "authorization: Bearer <token>" with the upgrade request.
  std::optional<std::string> access_token;
  // Connections at once, counted from the accept (so also those not yet authenticated); more are
  // closed on arrival.
  std::size_t max_clients = 4096;
  // Connections at once from one IPv4 address or one IPv6 /64.
  std::size_t clients_per_address = 32;
  // Messages waiting for one client before further ones are dropped.
  std::size_t queue_limit = 1024;
  // Bytes waiting for one client (datagrams and answers) before further ones are dropped; the last
  // 64 KiB of it (at most half) are kept for answers.
  std::size_t queue_bytes = 4 << 20;
  // Bytes each client may have waiting whatever the others hold.
  std::size_t queue_reserved_bytes = 128 << 10;
  // Bytes waiting beyond the clients' reserves, all clients together.
  std::size_t queue_total_bytes = 256 << 20;
  // A client a write to which has not finished for this long is closed: it is not reading.
  std::chrono::milliseconds write_timeout{30'000};
  // A client that has not authenticated by then is closed.
  std::chrono::milliseconds auth_timeout{10'000};
  // Largest record accepted; a client that publishes a larger one is refused.
  std::size_t record_bytes = 4096;
  // Records held at once, and from one address (IPv4 address or IPv6 /64, as for clients). A new
  // record past either count replaces the oldest one whose owner left; a client whose record would
  // pass it with every owner still connected is refused.
  std::size_t max_records = 8192;
  std::size_t records_per_address = 64;
  // How long a record outlives its owner's connection.
  std::chrono::milliseconds record_grace{30'000};
  // TLS: PEM certificate chain and key; both empty means plain WebSocket.
  std::filesystem::path certificate, private_key;
};

// Counters for operators and tests; read without stopping the server.
struct ServerStats {
  std::size_t connections = 0;      // connections open now, authenticated or not
  std::size_t clients = 0;          // authenticated clients connected now
  std::size_t records = 0;          // records that can be looked up now
  std::size_t held_records = 0;     // records held now, expired ones not yet swept included
  std::size_t queued_bytes = 0;     // bytes waiting for or being written to clients
  std::uint64_t forwarded = 0;      // datagrams handed to a destination's queue
  std::uint64_t dropped = 0;        // datagrams dropped for a full queue
  std::uint64_t refused = 0;        // connections refused (bad token, bad signature, bad record)
  std::uint64_t turned_away = 0;    // connections closed on arrival for the connection limits
  std::uint64_t stalled = 0;        // clients closed for not reading
  std::uint64_t accept_pauses = 0;  // accepts that failed for lack of descriptors, each then waited out
};

struct Hub;

class Server {
 public:
  explicit Server(boost::asio::any_io_executor executor, ServerOptions options = {});
  // Stops listening and closes every client.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts accepting on `address` (port 0 picks one); returns the bound address. Loads the
  // certificate first when the options name one.
  Result<boost::asio::ip::tcp::endpoint> listen(const boost::asio::ip::tcp::endpoint& address);

  // Stops listening and closes every client connection; records are forgotten.
  void stop();

  ServerStats stats() const;

  // The shared state that mounted connections join (see embed.h).
  const std::shared_ptr<Hub>& hub() const { return hub_; }

 private:
  std::shared_ptr<Hub> hub_;
};

}  // namespace kavor::relay
