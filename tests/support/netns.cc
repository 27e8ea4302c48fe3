#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/process.h"

namespace kavor::testing {

namespace {

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kNft = "/usr/sbin/nft";

ProcessOptions within(std::chrono::seconds limit) {
  ProcessOptions options;
  options.timeout = limit;
  return options;
}

void run_ip(std::vector<std::string> args) {
  args.insert(args.begin(), kIp);
  auto r = run_process(args, within(std::chrono::seconds(10)));
  if (r.exit_code != 0) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    throw std::runtime_error(line + "failed: " + r.err);
  }
}

// Runs `work` on a thread of its own that has entered `ns`: the namespace of a thread is its own,
// so the test's other threads stay where they are. Returns what `work` returned, or throws.
template <typename Work>
auto inside(const std::string& ns, Work work) {
  decltype(work()) result{};
  std::string failure;
  std::thread([&] {
    UniqueFd handle(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!handle || ::setns(handle.get(), CLONE_NEWNET) != 0) {
      failure = "entering namespace " + ns + ": " + std::strerror(errno);
      return;
    }
    try {
      result = work();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }).join();
  if (!failure.empty()) throw std::runtime_error(failure);
  return result;
}

}  // namespace

std::optional<std::string> Lab::nat_unavailable() {
  if (auto why = unavailable()) return why;
  if (!std::filesystem::exists(kNft)) return "nftables (nft) is not installed";
  try {
    Lab probe;
    probe.masquerade(probe.add_namespace("nat-probe"), "lo", Nat::symmetric);
  } catch (const std::exception& e) {
    return std::string("a namespace cannot masquerade here: ") + e.what();
  }
  return std::nullopt;
}

std::optional<std::string> Lab::unavailable() {
  if (::geteuid() != 0) return "network namespaces need root";
  if (!std::filesystem::exists(kIp)) return "iproute2 (ip) is not installed";
  auto r = run_process({kIp, "netns", "list"}, within(std::chrono::seconds(5)));
  if (r.exit_code != 0) return "`ip netns` does not work here: " + r.err;
  return std::nullopt;
}

Lab::Lab() {
  static std::atomic<int> counter{0};
  prefix_ = "kvt" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-";
}

Lab::~Lab() {
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
    run_process({kIp, "netns", "delete", *it}, within(std::chrono::seconds(10)));
  }
}

std::string Lab::add_namespace(const std::string& short_name) {
  const std::string name = prefix_ + short_name;
  run_ip({"netns", "add", name});
  namespaces_.push_back(name);
  ip(name, {"link", "set", "lo", "up"});
  return name;
}

void Lab::link(const std::string& ns_a, const std::string& if_a, const std::string& addr_a, const std::string& ns_b,
               const std::string& if_b, const std::string& addr_b) {
  ip(ns_a, {"link", "add", if_a, "type", "veth", "peer", "name", if_b, "netns", ns_b});
  if (!addr_a.empty()) ip(ns_a, {"addr", "add", addr_a, "dev", if_a});
  if (!addr_b.empty()) ip(ns_b, {"addr", "add", addr_b, "dev", if_b});
  ip(ns_a, {"link", "set", if_a, "up"});
  ip(ns_b, {"link", "set", if_b, "up"});
}

void Lab::bridge(const std::string& ns, const std::string& name) {
  ip(ns, {"link", "add", name, "type", "bridge"});
  ip(ns, {"link", "set", name, "up"});
}

void Lab::attach(const std::string& ns, const std::string& interface, const std::string& bridge) {
  ip(ns, {"link", "set", interface, "master", bridge});
}

void Lab::forward(const std::string& ns) {
  // /proc/sys/net shows the namespace of the thread that opens it.
  inside(ns, [] {
    UniqueFd file(::open("/proc/sys/net/ipv4/ip_forward", O_WRONLY | O_CLOEXEC));
    if (!file || ::write(file.get(), "1\n", 2) != 2) {
      throw std::runtime_error(std::string("turning on forwarding: ") + std::strerror(errno));
    }
    return true;
  });
}

void Lab::masquerade(const std::string& ns, const std::string& uplink, Nat nat) {
  forward(ns);
  // Unasked-for packets from outside are dropped before conntrack confirms an entry for them, as a
  // home router's firewall does. Were they let in (to be refused by the router's own stack), the
  // entry one made would hold the port a later flow from inside wants, and that flow would be
  // mapped to another port: two homes could never open a path by sending to each other.
  nft(ns,
      "add table ip home; add chain ip home out { type nat hook postrouting priority srcnat; }; "
      "add rule ip home out oifname " +
          uplink + (nat == Nat::symmetric ? " masquerade random" : " masquerade") +
          "; add chain ip home in { type filter hook input priority filter; }; "
          "add rule ip home in iifname " +
          uplink +
          " ct state new drop; add chain ip home through { type filter hook forward priority filter; }; "
          "add rule ip home through iifname " +
          uplink + " ct state new drop");
}

void Lab::nft(const std::string& ns, const std::string& commands) {
  auto r = run_process(in(ns, {kNft, commands}), within(std::chrono::seconds(10)));
  if (r.exit_code != 0) throw std::runtime_error("nft " + commands + " in " + ns + " failed: " + r.err);
}

UniqueFd Lab::socket_in(const std::string& ns, int type) {
  return UniqueFd(inside(ns, [type] {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    return fd;
  }));
}

void Lab::ip(const std::string& ns, const std::vector<std::string>& args) {
  std::vector<std::string> all{"-n", ns};
  all.insert(all.end(), args.begin(), args.end());
  run_ip(std::move(all));
}

std::vector<std::string> Lab::in(const std::string& ns, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {kIp, "netns", "exec", ns});
  return argv;
}

}  // namespace kavor::testing
