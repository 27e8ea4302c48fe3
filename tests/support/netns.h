// Network namespaces for tests that need real network isolation: namespaces, veth pairs and
// bridges made with iproute2, all removed when the `Lab` goes (deleting a namespace takes its
// links with it), whether or not the test passed. Needs root and `ip netns`.
//
// Not thread-safe; one `Lab` per test.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kavor::testing {

class Lab {
 public:
  // Why namespaces cannot be made here (not root, no iproute2), or nullopt when they can.
  static std::optional<std::string> unavailable();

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
  // Runs `ip -n ns args...`; throws with ip's message on failure.
  void ip(const std::string& ns, const std::vector<std::string>& args);
  // The command line that runs `argv` inside `ns`.
  static std::vector<std::string> in(const std::string& ns, std::vector<std::string> argv);

 private:
  std::string prefix_;
  std::vector<std::string> namespaces_;
};

}  // namespace kavor::testing
