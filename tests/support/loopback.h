// Blocking TCP sockets on 127.0.0.1, for tests that speak to a server or stand in for one.
#pragma once

namespace kavor::testing {

// A socket connected to 127.0.0.1:`port` (close-on-exec), or -1 when nothing accepts there.
int connect_loopback(int port);

// A socket listening on 127.0.0.1 at any free port (close-on-exec, address reuse on), whose port
// is written to `port`; -1 when that fails.
int listen_loopback(int& port, int backlog = 16);

}  // namespace kavor::testing
