// The relay server: lets endpoints that cannot reach each other directly exchange QUIC datagrams,
// and lets any connected endpoint look up where another one can be reached.
//
// Clients connect with a WebSocket at "/relay" and speak the messages of p2p/relay_protocol.h:
// they prove their Ed25519 key by signing a fresh challenge, learn the address the relay sees
// them coming from, publish one signed address record, look others' records up, and send
// datagrams addressed by destination key. A record lives while its owner is connected and for
// `record_grace` after; a second connection with the same key replaces the first; datagrams for
// keys that are not connected are answered with "peer gone"; each client's outgoing queue holds
// at most `queue_limit` messages and `queue_bytes` bytes and drops what does not fit.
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
  // How long a record outlives its owner's connection.
  std::chrono::milliseconds record_grace{30'000};
  // Messages waiting for one slow client before further ones are dropped.
  std::size_t queue_limit = 1024;
  // Bytes of forwarded datagrams waiting for one slow client before further ones are dropped.
  std::size_t queue_bytes = 4 << 20;
  // A client that has not authenticated by then is closed.
  std::chrono::milliseconds auth_timeout{10'000};
  // TLS: PEM certificate chain and key; both empty means plain WebSocket.
  std::filesystem::path certificate, private_key;
};

// Counters for operators and tests; read without stopping the server.
struct ServerStats {
  std::size_t clients = 0;          // authenticated clients connected now
  std::size_t records = 0;          // records that can be looked up now
  std::uint64_t forwarded = 0;      // datagrams handed to a destination's queue
  std::uint64_t dropped = 0;        // datagrams dropped for a full queue
  std::uint64_t refused = 0;        // connections refused (bad token, bad signature, bad record)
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
