// Helpers for the engine tests: processes seen through /proc, a private loopback for the fixed
// engine ports, and polling with a deadline.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kavor::testing {

// The fields of /proc/<pid>/stat after the command name; empty when the process is gone.
inline std::vector<std::string> proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;  // [0] state, [1] ppid
}

// True while `pid` exists and is not a zombie.
inline bool process_running(pid_t pid) {
  auto fields = proc_stat(pid);
  return !fields.empty() && fields[0] != "Z";
}

// True when /proc has no entry for `pid` at all (it was reaped).
inline bool process_gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// The children of `parent`: the live ones, and the unreaped ones too when asked.
inline std::vector<pid_t> children_of(pid_t parent, bool with_zombies = false) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    auto fields = proc_stat(pid);
    if (fields.size() > 1 && (with_zombies || fields[0] != "Z") && std::stoi(fields[1]) == parent) out.push_back(pid);
  }
  return out;
}

// Polls `done` every 20 ms until it holds or `limit` passes; returns its last answer.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Moves the calling thread (and what it later spawns) into a new network namespace with its
// own loopback, so the fixed engine ports (50052, 47200 + n) cannot collide with anything else
// on the machine. False when the system does not allow it.
inline bool private_loopback() {
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

}  // namespace kavor::testing
