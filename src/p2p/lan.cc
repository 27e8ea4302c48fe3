/*
 * Multicasts this endpoint's signed address record on the local network and keeps a bounded table
 * of the records heard from others. The constructor posts the opening of the sockets to a strand,
 * where a receive loop then verifies each datagram and hands it to the table. The first `announce`
 * starts a timer loop that expires old entries and sends the record again. Sockets, timer and stop
 * flag belong to the strand, while the mutex guards the address list and the table, so `find` can
 * read them from another thread. Pending callbacks share ownership of the state, which therefore
 * outlives `LanDiscovery` until the posted `stop` has ended both loops.
 */
#include "p2p/lan.h"

#include <map>
#include <mutex>

#include <net/if.h>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <openssl/crypto.h>

#include "p2p/interfaces.h"
#include "p2p/relay_protocol.h"

namespace kavor::p2p {

namespace {

// Sent in clear ahead of the signed record and not covered by its signature; it lets foreign
// datagrams be dropped before the costlier signature check.
constexpr std::string_view kMagic = "kavor-lan0";

// The IPv4 interfaces announcements go out on: up, multicast-capable, not loopback.
std::vector<asio::ip::address_v4> ipv4_interfaces() {
  std::vector<asio::ip::address_v4> out;
  for (const auto& found : up_interface_addresses()) {
    if (!found.address.is_v4() || !(found.flags & IFF_MULTICAST) || (found.flags & IFF_LOOPBACK)) continue;
    out.push_back(found.address.to_v4());
  }
  return out;
}

}  // namespace

struct LanState : std::enable_shared_from_this<LanState> {
  LanState(asio::any_io_executor ex, std::span<const std::uint8_t, 32> key, LanOptions opts)
      : strand(asio::make_strand(ex)), options(opts), receiver(strand), sender(strand), ticker(strand) {
    std::copy(key.begin(), key.end(), seed.begin());
    self = EndpointId::from_seed(seed);
  }
  // A plain fill before the memory is released could be optimised away; this one is not.
  ~LanState() { OPENSSL_cleanse(seed.data(), seed.size()); }

  asio::strand<asio::any_io_executor> strand;
  LanOptions options;
  std::array<std::uint8_t, 32> seed{};
  EndpointId self;
  asio::ip::udp::socket receiver, sender;  // strand only
  asio::steady_timer ticker;               // strand only
  // One buffer and one `from` are enough because the next receive starts only after the last
  // datagram has been handled.
  std::array<char, 2048> buffer{};
  asio::ip::udp::endpoint from;
  bool stopped = false;  // strand only
  bool announcing = false;

  mutable std::mutex mutex;
  std::vector<asio::ip::udp::endpoint> direct;
  // Built from the `options` member, so it must stay declared after it.
  LanTable heard{options};

  void open() {
    boost::system::error_code ec;
    receiver.open(asio::ip::udp::v4(), ec);
    // Must come before the bind: it lets several processes on one machine listen on the same port.
    if (!ec) receiver.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) receiver.bind({asio::ip::address_v4::any(), options.port}, ec);
    if (ec) return;
    for (const auto& iface : ipv4_interfaces()) {
      boost::system::error_code ignored;
      // An interface that refuses the join is skipped, so the others still hear announcements.
      receiver.set_option(asio::ip::multicast::join_group(options.group, iface), ignored);
    }
    sender.open(asio::ip::udp::v4(), ec);
    receive();
  }

  void receive() {
    receiver.async_receive_from(asio::buffer(buffer), from, [self = shared_from_this()](auto ec, std::size_t n) {
      // Other errors concern one datagram, so the loop goes on. The flag also catches a completion
      // that was already queued when `stop` closed the socket.
      if (self->stopped || ec == asio::error::operation_aborted) return;
      if (!ec) self->on_announcement(std::string_view(self->buffer.data(), n));
      self->receive();
    });
  }

  void on_announcement(std::string_view data) {
    if (!data.starts_with(kMagic)) return;
    auto record = relay::verify_record(data.substr(kMagic.size()));
    if (!record) return;
    auto id = EndpointId::from_bytes(record->key);
    // Our own multicasts can come back to us through the group.
    if (!id || *id == self) return;
    std::vector<asio::ip::udp::endpoint> addresses;
    // The address it was heard from, at the port it announces, is the likeliest to work.
    if (!record->direct_addresses.empty())
      addresses.emplace_back(from.address(), record->direct_addresses.front().port());
    // Heard from A with the record listing B:4000 and A:4000, the result is A:4000, B:4000.
    // `front()` exists here because the loop body runs only when the record lists something.
    for (const auto& a : record->direct_addresses) {
      if (a != addresses.front()) addresses.push_back(a);
    }
    std::lock_guard lock(mutex);
    heard.hear(*id, from.address(), std::move(addresses), record->timestamp_ms, std::chrono::steady_clock::now());
  }

  void send_announcement() {
    relay::Record record;
    record.key = self.bytes();
    {
      std::lock_guard lock(mutex);
      record.direct_addresses = direct;
    }
    // Wall-clock time, because receivers compare it with the stamp of an earlier record, perhaps
    // one from before a restart, where a steady clock would mean nothing.
    record.timestamp_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto signed_record = relay::sign_record(record, seed);
    if (!signed_record || !sender.is_open()) return;
    const std::string datagram = std::string(kMagic) + *signed_record;
    // Listed afresh for each announcement, so an interface that has just come up is included.
    // Without the option below the system would pick one interface for the group.
    for (const auto& iface : ipv4_interfaces()) {
      boost::system::error_code ec;
      sender.set_option(asio::ip::multicast::outbound_interface(iface), ec);
      if (!ec) sender.send_to(asio::buffer(datagram), {options.group, options.port}, 0, ec);
    }
  }

  void tick() {
    if (stopped) return;
    {
      std::lock_guard lock(mutex);
      heard.expire(std::chrono::steady_clock::now());
    }
    send_announcement();
    ticker.expires_after(options.interval);
    ticker.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->tick();
    });
  }

  void stop() {
    stopped = true;
    boost::system::error_code ignored;
    ticker.cancel();
    receiver.close(ignored);
    sender.close(ignored);
  }
};

LanDiscovery::LanDiscovery(asio::any_io_executor executor, std::span<const std::uint8_t, 32> seed, LanOptions options)
    : state_(std::make_shared<LanState>(std::move(executor), seed, options)) {
  // The strand runs posts in order, so the sockets are opened before an `announce` made after
  // construction sends.
  asio::post(state_->strand, [s = state_] { s->open(); });
}

LanDiscovery::~LanDiscovery() {
  asio::post(state_->strand, [s = state_] { s->stop(); });
}

void LanDiscovery::announce(std::vector<asio::ip::udp::endpoint> direct_addresses) {
  {
    std::lock_guard lock(state_->mutex);
    state_->direct = std::move(direct_addresses);
  }
  asio::post(state_->strand, [s = state_] {
    // Later calls send the new addresses at once and leave the timer loop on its schedule.
    if (s->announcing) return s->send_announcement();
    s->announcing = true;
    s->tick();
  });
}

std::vector<asio::ip::udp::endpoint> LanDiscovery::find(const EndpointId& id) const {
  std::lock_guard lock(state_->mutex);
  return state_->heard.find(id, std::chrono::steady_clock::now());
}

// Keeps `per_sender_` equal to the number of entries in `heard_` held by each source address,
// which is why each change of an entry's sender, insertion and removal adjusts both maps.
bool LanTable::hear(const EndpointId& id, const asio::ip::address& sender,
                    std::vector<asio::ip::udp::endpoint> addresses, std::int64_t timestamp_ms, Clock::time_point now) {
  if (auto known = heard_.find(id); known != heard_.end()) {
    // With 1000 on record, 999 is refused while 1000 and 1001 refresh the entry.
    if (timestamp_ms < known->second.timestamp_ms) return false;  // a replayed older announcement
    if (known->second.sender != sender) {
      // The new address needs room in its own share before the entry moves there; refusing first
      // leaves both counts untouched.
      if (per_sender_[sender] >= options_.most_per_sender) return false;
      if (--per_sender_[known->second.sender] == 0) per_sender_.erase(known->second.sender);
      ++per_sender_[sender];
    }
    known->second = {sender, std::move(addresses), timestamp_ms, now};
    return true;
  }
  // Room comes back as entries expire (swept once per announcement interval), not by evicting
  // neighbours that are still announcing.
  if (heard_.size() >= options_.most_heard || per_sender_[sender] >= options_.most_per_sender) {
    // Looking the sender up with `[]` may have created a zero count, which would otherwise stay
    // for an address with no entries.
    if (per_sender_[sender] == 0) per_sender_.erase(sender);
    return false;
  }
  heard_.emplace(id, Heard{sender, std::move(addresses), timestamp_ms, now});
  ++per_sender_[sender];
  return true;
}

std::vector<asio::ip::udp::endpoint> LanTable::find(const EndpointId& id, Clock::time_point now) const {
  auto it = heard_.find(id);
  // Liveness is checked here too, since an expired entry stays in the table until the next sweep.
  // With the default interval of 5 s an entry serves for 15 s.
  if (it == heard_.end() || !live(it->second, now)) return {};
  return it->second.addresses;
}

void LanTable::expire(Clock::time_point now) {
  std::erase_if(heard_, [&](const auto& item) {
    if (live(item.second, now)) return false;
    if (--per_sender_[item.second.sender] == 0) per_sender_.erase(item.second.sender);
    return true;
  });
}

}  // namespace kavor::p2p
