// The node's side of a relay (p2p/relay_protocol.h): one WebSocket kept open to one relay URL,
// authenticated with the endpoint's key, which publishes this endpoint's address record, looks
// other endpoints up and carries datagrams to and from them.
//
// The connection is redialled with a back-off of `reconnect_min` doubling to `reconnect_max`
// whenever it drops; the record is published again on every new connection. Log lines say which
// relay is used, when it is lost and when it is back.
//
// Thread-safety: every method may be called from any thread. The datagram handler runs on the
// client's own strand and must not block.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "error.h"
#include "p2p/endpoint.h"
#include "p2p/relay_protocol.h"

namespace kavor::p2p {

struct RelayClientOptions {
  std::string url;                          // ws:// or wss://, path usually "/relay"
  std::optional<std::string> access_token;  // sent as "authorization: Bearer ..."
  // Sent on the upgrade too: the access headers the coordinator's own link carries, since the
  // relay sits behind the same gate.
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds reconnect_min{500};
  std::chrono::milliseconds reconnect_max{30'000};
  // A server that answers the upgrade with "not found" offers no relay: ask again this rarely.
  std::chrono::milliseconds absent_retry{600'000};
  std::chrono::milliseconds lookup_timeout{5'000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::size_t send_queue = 1024;     // datagrams waiting to be written; more are dropped
  std::string trusted_certificates;  // PEM file of extra CAs for wss (a private relay's own)
  // Only for tests of the refusal path: sign the challenge with this seed instead of our own.
  std::optional<std::array<std::uint8_t, 32>> sign_with;
};

struct RelayClientState;

// The addresses a record names: `direct`, led by the IP the relay sees us at (`observed`, our
// public address behind a NAT) with the port of the first direct address, unless that is
// loopback or already listed; at most `kMostPublishedAddresses` of them.
inline constexpr std::size_t kMostPublishedAddresses = 24;
std::vector<boost::asio::ip::udp::endpoint> published_addresses(std::vector<boost::asio::ip::udp::endpoint> direct,
                                                                std::optional<boost::asio::ip::udp::endpoint> observed);

class RelayClient {
 public:
  using DatagramHandler = std::function<void(const EndpointId& from, std::span<const std::uint8_t> datagram)>;

  // Starts connecting at once; `seed` is the endpoint's secret key (copied, wiped when the client
  // goes).
  RelayClient(boost::asio::any_io_executor executor, std::span<const std::uint8_t, 32> seed,
              RelayClientOptions options);
  // Stops the connection; no handler runs after it returns.
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  const std::string& url() const;

  // Where this endpoint can be reached directly; published now and after every reconnect, with
  // this relay's URL, the signing time and the relay-observed address (`published_addresses`).
  void publish(std::vector<boost::asio::ip::udp::endpoint> direct_addresses);

  // The latest verified record of `id`; fails when the relay is not connected, knows no record,
  // does not answer within the lookup time-out, or answers with a record that does not verify.
  boost::asio::awaitable<Result<relay::Record>> lookup(EndpointId id);

  // Queues one datagram for `to`; false when not connected or the queue is full (it is dropped).
  bool send(const EndpointId& to, std::span<const std::uint8_t> datagram);

  // Called for each datagram that arrives through the relay.
  void on_datagram(DatagramHandler handler);

  bool connected() const;
  // The address the relay sees this node coming from (its public address behind a NAT).
  std::optional<boost::asio::ip::udp::endpoint> observed_address() const;
  // Waits until connected, or fails after `limit`.
  boost::asio::awaitable<Result<void>> wait_connected(std::chrono::milliseconds limit);
  // Waits until the first connection attempt has ended (connected or not), or `until` passes.
  boost::asio::awaitable<void> wait_first_attempt(std::chrono::steady_clock::time_point until);
  // The last reason the relay refused or dropped us (for tests and the log).
  std::string last_error() const;
  // While held, the client does not dial and drops a live connection: the relay stands behind a
  // coordinator that refuses this node. Letting go dials at once if it was held.
  void hold(bool held);

 private:
  std::shared_ptr<RelayClientState> state_;
};

}  // namespace kavor::p2p
