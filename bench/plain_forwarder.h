// A plain TCP forwarder on 127.0.0.1 for benchmarks: what a hop costs with nothing done at it,
// the floor any tunnel through a node is measured against.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace kavor::bench {

// Copies bytes both ways between each accepted connection and a new connection to `target`, one
// blocking thread per direction: each hop costs a thread waking and one read and one write.
class PlainForwarder {
 public:
  explicit PlainForwarder(std::uint16_t target) : target_(target) {
    listener_ = testing::listen_loopback(port_, 16);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (in < 0) return;
        no_delay(in);
        const int out = testing::connect_loopback(target_);
        if (out < 0) {
          ::close(in);
          continue;
        }
        no_delay(out);
        std::lock_guard lock(mutex_);
        fds_.insert(fds_.end(), {in, out});
        copiers_.emplace_back([in, out] { copy(in, out); });
        copiers_.emplace_back([in, out] { copy(out, in); });
      }
    });
  }
  ~PlainForwarder() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : copiers_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

 private:
  static void no_delay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  static void copy(int from, int to) {
    std::vector<char> buffer(kCopyBuffer);
    for (;;) {
      const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
      if (n <= 0 || !testing::send_all(to, {buffer.data(), static_cast<std::size_t>(n)})) break;
    }
    ::shutdown(to, SHUT_WR);
  }
  static constexpr std::size_t kCopyBuffer = 64 * 1024;
  std::uint16_t target_;
  int port_ = 0;
  int listener_ = -1;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> copiers_;
};

}  // namespace kavor::bench
