/*
 * Finds a peer's addresses from its id, on the local network first and then by relay lookups, and
 * carries datagrams over relays. Each relay client's callback shares the mutex-guarded `Routes`
 * with the object: arriving datagrams and successful lookups note which relay a peer was seen on,
 * and `send_relayed` picks its link from that note. `attach` supplies the delivery callback and
 * the local addresses, so until it runs arriving datagrams are dropped and `own_addresses` has no
 * direct ones to offer. `detach` stops delivery but leaves the relay links up.
 */
#include "p2p/discovery.h"

#include <chrono>
#include <map>
#include <mutex>

#include <boost/url/parse.hpp>

#include "env.h"
#include "log.h"
#include "p2p/interfaces.h"
#include "trim.h"

namespace kavor::p2p {

namespace {

// How long a dial by id waits for relay links still on their first attempt.
constexpr std::chrono::seconds kFirstAttemptWait{5};

}  // namespace

std::vector<std::string> relay_urls_for(std::string_view coordinator_url, std::optional<std::string> relay_env) {
  std::vector<std::string> out;
  // An unset or blank variable falls through to the coordinator's address. Any other value
  // replaces it entirely, even one like "," that yields no URL.
  if (relay_env && !trim_ascii(*relay_env).empty()) {
    if (trim_ascii(*relay_env) == "none") return out;
    std::string_view rest = *relay_env;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      auto item = trim_ascii(rest.substr(0, comma));
      if (!item.empty()) out.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return out;
  }
  const std::string text(trim_ascii(coordinator_url));
  auto url = boost::urls::parse_uri(text);
  if (!url) return out;
  std::string scheme(url->scheme());
  if (scheme == "http") scheme = "ws";
  if (scheme == "https") scheme = "wss";
  if (scheme != "ws" && scheme != "wss") return out;
  out.push_back(scheme + "://" + std::string(url->encoded_authority()) + "/relay");
  return out;
}

std::vector<std::string> relay_urls_for(std::string_view coordinator_url) {
  return relay_urls_for(coordinator_url, env_var("KAVOR_RELAY"));
}

std::vector<asio::ip::udp::endpoint> interface_addresses(std::uint16_t port) {
  std::vector<asio::ip::udp::endpoint> wide, loopback;
  for (const auto& found : up_interface_addresses()) {
    if (found.address.is_v6() && found.address.to_v6().is_link_local()) continue;
    (found.address.is_loopback() ? loopback : wide).emplace_back(found.address, port);
  }
  wide.insert(wide.end(), loopback.begin(), loopback.end());
  return wide;
}

// Shared rather than a plain member, because the relay callbacks hold it too and may outlive a
// call into `RelayDiscovery`.
struct RelayDiscovery::Routes {
  std::mutex mutex;
  // The values index `relays_`, which keeps its order from construction until the destructor
  // clears it.
  std::map<EndpointId, std::size_t> home;  // the relay a peer was last found or heard on
  RelayDeliver deliver;
  std::vector<asio::ip::udp::endpoint> direct;  // this endpoint's own addresses, as attached
};

RelayDiscovery::RelayDiscovery(asio::any_io_executor executor, std::span<const std::uint8_t, 32> seed,
                               std::vector<std::string> relay_urls, RelayClientOptions base,
                               std::optional<LanOptions> lan)
    : routes_(std::make_shared<Routes>()) {
  if (lan) lan_ = std::make_unique<LanDiscovery>(executor, seed, *lan);
  for (auto& url : relay_urls) {
    auto options = base;
    options.url = std::move(url);
    relays_.push_back(std::make_unique<RelayClient>(executor, seed, std::move(options)));
  }
  for (std::size_t i = 0; i < relays_.size(); ++i) {
    relays_[i]->on_datagram([routes = routes_, i](const EndpointId& from, std::span<const std::uint8_t> datagram) {
      // Copied under the lock but called after it is released: a receiver that answers through
      // `send_relayed` takes the same mutex, which is not recursive.
      RelayDeliver deliver;
      {
        std::lock_guard lock(routes->mutex);
        routes->home[from] = i;
        deliver = routes->deliver;
      }
      if (deliver) deliver(from, datagram);
    });
  }
}

RelayDiscovery::~RelayDiscovery() {
  // Delivery goes first, so a datagram arriving while the clients are being destroyed finds no
  // receiver.
  detach();
  relays_.clear();
}

void RelayDiscovery::attach(const EndpointId& self, std::vector<asio::ip::udp::endpoint> local, RelayDeliver deliver) {
  {
    // Set before anything is published, so a peer that reacts to the published addresses at once
    // already finds a receiver.
    std::lock_guard lock(routes_->mutex);
    routes_->deliver = std::move(deliver);
  }
  std::vector<asio::ip::udp::endpoint> direct;
  for (const auto& a : local) {
    if (a.address().is_unspecified()) {
      for (auto& i : interface_addresses(a.port())) direct.push_back(i);
    } else {
      direct.push_back(a);
    }
  }
  {
    std::lock_guard lock(routes_->mutex);
    routes_->direct = direct;
  }
  std::string urls;
  for (const auto& r : relays_) urls += (urls.empty() ? "" : ", ") + r->url();
  tracing_line("relay: endpoint " + self.short_text() + " uses " + (urls.empty() ? std::string("no relay") : urls));
  for (const auto& r : relays_) r->publish(direct);
  if (lan_) lan_->announce(direct);
}

void RelayDiscovery::detach() {
  // A callback that copied `deliver` just before this can still make its call after `detach`
  // returns.
  std::lock_guard lock(routes_->mutex);
  routes_->deliver = nullptr;
}

asio::awaitable<std::vector<asio::ip::udp::endpoint>> RelayDiscovery::resolve(EndpointId id) {
  if (lan_) {
    // An answer from the LAN ends the search without touching the relays, so no relay is noted for
    // the peer.
    if (auto heard = lan_->find(id); !heard.empty()) co_return heard;
  }
  // A node is often given work within moments of starting, before its relay links are up: wait
  // for their first attempts (not for relays that have already failed, which cost nothing more).
  const auto until = std::chrono::steady_clock::now() + kFirstAttemptWait;
  // The waits share one deadline: three slow relays cost five seconds together, not fifteen.
  for (auto& relay : relays_) {
    auto first_attempt = relay->wait_first_attempt(until);
    co_await std::move(first_attempt);
  }
  for (std::size_t i = 0; i < relays_.size(); ++i) {
    if (!relays_[i]->connected()) continue;
    auto record = co_await relays_[i]->lookup(id);
    if (!record) {
      // Only invalid input is logged; any other failure just moves the search on to the next
      // relay.
      if (record.error().is_invalid_input()) {
        tracing_line("relay: " + record.error().message());
      }
      continue;
    }
    {
      std::lock_guard lock(routes_->mutex);
      // Noted even when the record lists no direct addresses, so the peer can still be reached
      // through this relay.
      routes_->home[id] = i;
    }
    co_return record->direct_addresses;
  }
  co_return std::vector<asio::ip::udp::endpoint>{};
}

// The id is ignored: true means that some relay link is up, not that this peer is on it.
bool RelayDiscovery::can_relay(const EndpointId&) {
  for (const auto& r : relays_) {
    if (r->connected()) return true;
  }
  return false;
}

void RelayDiscovery::send_relayed(const EndpointId& to, std::span<const std::uint8_t> datagram) {
  // A peer with no noted relay is tried on the first one.
  std::size_t index = 0;
  {
    std::lock_guard lock(routes_->mutex);
    if (auto it = routes_->home.find(to); it != routes_->home.end()) index = it->second;
  }
  if (index < relays_.size() && relays_[index]->connected()) {
    relays_[index]->send(to, datagram);
    return;
  }
  // The noted relay is down, so the first connected one takes the datagram. The note stays as it
  // was, and with no link up the datagram is dropped.
  for (const auto& r : relays_) {
    if (r->connected()) {
      r->send(to, datagram);
      return;
    }
  }
}

std::vector<asio::ip::udp::endpoint> RelayDiscovery::own_addresses() {
  std::vector<asio::ip::udp::endpoint> direct;
  {
    std::lock_guard lock(routes_->mutex);
    direct = routes_->direct;
  }
  std::optional<asio::ip::udp::endpoint> observed;
  for (const auto& r : relays_) {
    // The first relay in URL order that reports an address wins; if none does, `observed` stays
    // empty.
    if ((observed = r->observed_address())) break;
  }
  // The address a relay sees us at leads: behind a router it is the one a peer can reach.
  return published_addresses(std::move(direct), observed);
}

void RelayDiscovery::hold_relays(bool held) {
  for (auto& relay : relays_) relay->hold(held);
}

std::shared_ptr<RelayDiscovery> make_discovery(asio::any_io_executor executor, std::span<const std::uint8_t, 32> seed,
                                               std::vector<std::string> relay_urls, RelayClientOptions relay_options) {
  // The empty `LanOptions` switches local announcements on; the constructor's own default leaves
  // them off.
  return std::make_shared<RelayDiscovery>(std::move(executor), seed, std::move(relay_urls), std::move(relay_options),
                                          LanOptions{});
}

}  // namespace kavor::p2p
