// Network namespaces for tests that need real network isolation: namespaces, veth pairs and
// bridges made with iproute2, and routers that masquerade with nftables, all removed when the
// `Lab` goes (deleting a namespace takes its links, routes and rules with it), whether or not the
// test passed. Needs root and `ip netns`; routers need `nft` too.
//
// Not thread-safe; one `Lab` per test.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace kavor::testing {

class Lab {
 public:
  // Why namespaces cannot be made here (not root, no iproute2), or nullopt when they can.
  static std::optional<std::string> unavailable();
  // Why a namespace cannot be a masquerading router here (as `unavailable`, or no working
  // nftables), or nullopt when it can.
  static std::optional<std::string> nat_unavailable();

  // How a router maps the flows of its private network onto its uplink's address.
  enum class Nat {
    // Linux's plain masquerade: a flow keeps its source port whenever that port is free, so one
    // private socket shows the same public port to every destination.
    endpoint_independent,
    // `masquerade random`: each new flow (each new destination) gets a port of its own.
    symmetric,
  };

  Lab();
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // Makes a namespace with its loopback up; returns its full (unique) name.
  std::string add_namespace(const std::string& short_name);
  // A veth pair from `ns_a` to `ns_b`, each end up with its address ("10.0.0.1/24"; empty for
  // none).
  void link(const std::string& ns_a, const std::string& if_a, const std::string& addr_a, const std::string& ns_b,
            const std::string& if_b, const std::string& addr_b);
  // A bridge in `ns`, up.
  void bridge(const std::string& ns, const std::string& name);
  // Puts `interface` of `ns` on the bridge `bridge` of the same namespace.
  void attach(const std::string& ns, const std::string& interface, const std::string& bridge);
  // Lets `ns` forward IPv4 between its interfaces.
  void forward(const std::string& ns);
  // Makes `ns` a home router: forwarding on, what leaves through `uplink` masqueraded as `nat`
  // says, and what comes in through it unasked dropped.
  void masquerade(const std::string& ns, const std::string& uplink, Nat nat);
  // Runs `nft` in `ns` with `commands` (several separated by ";"); throws with nft's message on
  // failure.
  void nft(const std::string& ns, const std::string& commands);
  // A new socket (`socket(AF_INET, type, 0)`) that lives in `ns` whichever namespace uses it;
  // throws on failure.
  UniqueFd socket_in(const std::string& ns, int type);
  // Runs `ip -n ns args...`; throws with ip's message on failure.
  void ip(const std::string& ns, const std::vector<std::string>& args);
  // The command line that runs `argv` inside `ns`.
  static std::vector<std::string> in(const std::string& ns, std::vector<std::string> argv);

 private:
  std::string prefix_;
  std::vector<std::string> namespaces_;
};

}  // namespace kavor::testing
