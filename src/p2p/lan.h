// Finding peers on the local network with no relay: every endpoint multicasts its signed address
// record (p2p/relay_protocol.h, with an empty relay URL) on each IPv4 interface every `interval`,
// and remembers the records it hears whose signature holds. A record is trusted only for the key
// that signed it, so a neighbour cannot redirect another endpoint's id.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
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
  // Anyone on the LAN can sign announcements with fresh keys: the table of heard endpoints keeps
  // at most this many, and at most `most_per_sender` from any one source address.
  std::size_t most_heard = 1024;
  std::size_t most_per_sender = 8;
};

// The endpoints heard on the LAN. An entry is usable for three announcement intervals after it
// was last heard and is dropped by the next `expire` after that. When the table or the sender's
// share is full, a new endpoint waits until an entry expires: those already known keep being
// refreshed, and one busy sender cannot crowd the others out. Not thread-safe.
class LanTable {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LanTable(const LanOptions& options) : options_(options) {}

  // Records an announcement of `id`, heard from `sender`; false when refused (a replay of an older
  // announcement, or no room).
  bool hear(const EndpointId& id, const boost::asio::ip::address& sender,
            std::vector<boost::asio::ip::udp::endpoint> addresses, std::int64_t timestamp_ms, Clock::time_point now);
  // The addresses of `id` while its entry is live.
  std::vector<boost::asio::ip::udp::endpoint> find(const EndpointId& id, Clock::time_point now) const;
  // Drops the entries no longer live.
  void expire(Clock::time_point now);
  std::size_t size() const { return heard_.size(); }

 private:
  struct Heard {
    boost::asio::ip::address sender;
    std::vector<boost::asio::ip::udp::endpoint> addresses;
    std::int64_t timestamp_ms = 0;
    Clock::time_point at;
  };
  bool live(const Heard& entry, Clock::time_point now) const { return now - entry.at <= 3 * options_.interval; }

  LanOptions options_;
  std::map<EndpointId, Heard> heard_;
  std::map<boost::asio::ip::address, std::size_t> per_sender_;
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
