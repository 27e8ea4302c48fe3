// The addresses of this machine's network interfaces, walked once for every user (direct
// addresses to announce, interfaces to multicast on). Safe to call from any thread.
#pragma once

#include <vector>

#include <boost/asio/ip/address.hpp>

namespace kavor::p2p {

struct InterfaceAddress {
  boost::asio::ip::address address;
  unsigned flags = 0;  // the interface's IFF_* flags (net/if.h)
};

// Every IPv4 and IPv6 address of an interface that is up, in the system's order; empty when the
// system cannot list them.
std::vector<InterfaceAddress> up_interface_addresses();

}  // namespace kavor::p2p
