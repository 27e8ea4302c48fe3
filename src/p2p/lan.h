// Finding peers on the local network with no relay: every endpoint multicasts its signed address
// record (p2p/relay_protocol.h, with an empty relay URL) on each IPv4 interface every `interval`,
// and remembers the records it hears whose signature holds. A record is trusted only for the key
// that signed it, so a neighbour cannot redirect another endpoint's id.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "p2p/endpoint.h"

namespace kavor::p2p {

struct LanOptions {
  boost::asio::ip::address_v4 group = boost::asio::ip::make_address_v4("239.255.77.77");
  std::uint16_t port = 47177;
  std::chrono::milliseconds interval{5'000};
};

struct LanState;

class LanDiscovery {
 public:
  // Starts listening at once; `seed` signs this endpoint's announcements.
  LanDiscovery(boost::asio::any_io_executor executor, std::span<const std::uint8_t, 32> seed, LanOptions options = {});
  ~LanDiscovery();
  LanDiscovery(const LanDiscovery&) = delete;
  LanDiscovery& operator=(const LanDiscovery&) = delete;

  // Starts (or updates) announcing this endpoint at `direct_addresses`.
  void announce(std::vector<boost::asio::ip::udp::endpoint> direct_addresses);
  // Addresses heard for `id` within the last three intervals, the sender's own address first.
  std::vector<boost::asio::ip::udp::endpoint> find(const EndpointId& id) const;

 private:
  std::shared_ptr<LanState> state_;
};

}  // namespace kavor::p2p
