// The node's way of finding peers by endpoint id alone, behind the endpoint's `Discovery` hook:
// signed announcements on the local network (p2p/lan.h) and relays (address records published and
// looked up, datagrams carried when no direct path works).
//
// The default preset: the relay is the coordinator's own address with the path "/relay" (same
// scheme and host, so a wss coordinator gives a wss relay), unless KAVOR_RELAY names relay URLs
// (comma-separated) or says "none".
//
// Thread-safety: `RelayDiscovery` may be used from any thread (the endpoint calls it from its
// strand); the free functions are pure apart from reading the environment where said.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "p2p/endpoint.h"
#include "p2p/lan.h"
#include "p2p/relay_client.h"

namespace kavor::p2p {

// The relay URLs for a node whose coordinator is `coordinator_url`, given KAVOR_RELAY's value
// (`relay_env`, nullopt when unset). Empty means no relay.
std::vector<std::string> relay_urls_for(std::string_view coordinator_url, std::optional<std::string> relay_env);
// The same, reading KAVOR_RELAY.
std::vector<std::string> relay_urls_for(std::string_view coordinator_url);

// Addresses this machine's interfaces have, with `port`: global and private ones first, loopback
// last; link-local ones are left out (they need a scope a peer cannot know).
std::vector<boost::asio::ip::udp::endpoint> interface_addresses(std::uint16_t port);

class RelayDiscovery final : public Discovery {
 public:
  // One client per URL, started at once, and local-network announcements unless `lan` is none;
  // `seed` is the endpoint's secret key.
  RelayDiscovery(boost::asio::any_io_executor executor, std::span<const std::uint8_t, 32> seed,
                 std::vector<std::string> relay_urls, RelayClientOptions base = {},
                 std::optional<LanOptions> lan = std::nullopt);
  ~RelayDiscovery() override;

  void attach(const EndpointId& self, std::vector<boost::asio::ip::udp::endpoint> local, RelayDeliver deliver) override;
  void detach() override;
  // Asks the LAN, then each connected relay; first waits (up to 5 s) for relay links still on their
  // first attempt, since a node is often asked to dial moments after it starts.
  boost::asio::awaitable<std::vector<boost::asio::ip::udp::endpoint>> resolve(EndpointId id) override;
  bool can_relay(const EndpointId& id) override;
  void send_relayed(const EndpointId& to, std::span<const std::uint8_t> datagram) override;
  std::vector<boost::asio::ip::udp::endpoint> own_addresses() override;

  // Holds every relay link (or lets them go), see `RelayClient::hold`; the LAN keeps working.
  void hold_relays(bool held);

  // The relay clients, in URL order (tests and the status line).
  const std::vector<std::unique_ptr<RelayClient>>& relays() const { return relays_; }

 private:
  struct Routes;
  std::vector<std::unique_ptr<RelayClient>> relays_;
  std::unique_ptr<LanDiscovery> lan_;
  std::shared_ptr<Routes> routes_;
};

// The node's discovery: the given relays and local-network announcements.
std::shared_ptr<RelayDiscovery> make_discovery(boost::asio::any_io_executor executor,
                                               std::span<const std::uint8_t, 32> seed,
                                               std::vector<std::string> relay_urls,
                                               RelayClientOptions relay_options = {});

}  // namespace kavor::p2p
