// Blocking TCP sockets, on 127.0.0.1 unless told otherwise, for tests that speak to a server or stand in for one.
#pragma once

#include <string_view>
#include <vector>

namespace kavor::testing {

// A socket connected to 127.0.0.1:`port` (close-on-exec), or -1 when nothing accepts there.
int connect_loopback(int port);

// A socket listening on the IPv4 address `host` at any free port (close-on-exec, address reuse
// on), whose port is written to `port`; -1 when that fails.
int listen_tcp(const char* host, int& port, int backlog = 16);
inline int listen_loopback(int& port, int backlog = 16) { return listen_tcp("127.0.0.1", port, backlog); }

// Sends every byte of `bytes`, without SIGPIPE; false when the peer closed or the send failed.
bool send_all(int fd, std::string_view bytes);

// Sockets a test holds open (idle clients, say) and closes when it goes.
struct HeldSockets {
  std::vector<int> fds;
  HeldSockets() = default;
  HeldSockets(const HeldSockets&) = delete;
  HeldSockets& operator=(const HeldSockets&) = delete;
  ~HeldSockets() { close_all(); }
  void close_all();
};

}  // namespace kavor::testing
