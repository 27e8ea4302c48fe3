/*
 * Walks the system's interface list and copies the addresses out, so the result stays valid after
 * the list is freed.
 */
#include "p2p/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

namespace kavor::p2p {

std::vector<InterfaceAddress> up_interface_addresses() {
  namespace ip = boost::asio::ip;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  // Frees the list on every exit, a throwing `push_back` included; taken only after `getifaddrs`
  // succeeds.
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, freeifaddrs);
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* it = list; it; it = it->ifa_next) {
    // An entry may carry no address, so the null test must precede reading `sa_family`.
    if (!it->ifa_addr || !(it->ifa_flags & IFF_UP)) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      ip::address_v4::bytes_type b;
      // Both sides hold network byte order, so no swap is needed.
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, b.size());
      out.push_back({ip::address_v4(b), it->ifa_flags});
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, b.size());
      out.push_back({ip::address_v6(b), it->ifa_flags});
    }
  }
  return out;
}

}  // namespace kavor::p2p
