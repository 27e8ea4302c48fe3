// Batched UDP I/O for the endpoint: GSO sends and GRO receives where the kernel offers them,
// sendmmsg/recvmmsg otherwise. Internal to the p2p module; not thread-safe (one strand uses it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/socket.h>

namespace kavor::p2p::udp {

struct Offload {
  bool gso = false;
  bool gro = false;
};

// Sets 16 MiB socket buffers, the don't-fragment bit (path MTU discovery needs it), dual-stack for
// IPv6 sockets, and GRO when `want_offload`; reports which offloads are on.
Offload tune(int fd, int family, bool want_offload);

// Sends `len` bytes as datagrams of `segment` bytes (the last may be shorter) to `to`. Returns 0,
// or -errno (-EAGAIN when the socket buffer is full). Turns `offload.gso` off when the kernel
// refuses segmentation and sends the datagrams one by one instead.
int send(int fd, const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len, std::size_t segment,
         Offload& offload);

// One batch of received datagrams, split into their segments.
class Receiver {
 public:
  static constexpr std::size_t kMessages = 8;
  static constexpr std::size_t kBufferSize = 65536;

  Receiver();

  // Reads what is waiting (never blocks); returns the number of messages, or -errno.
  int receive(int fd);

  // Calls fn(sockaddr*, socklen_t, data, len) for every datagram of the last batch.
  template <typename Fn>
  void for_each(Fn&& fn) {
    for (int i = 0; i < count_; ++i) {
      const std::size_t total = lengths_[i], step = segments_[i] ? segments_[i] : total;
      const auto* base = buffers_.data() + i * kBufferSize;
      for (std::size_t off = 0; off < total; off += step) {
        fn(reinterpret_cast<const sockaddr*>(&from_[i]), from_len_[i], base + off, std::min(step, total - off));
      }
    }
  }

 private:
  std::vector<std::uint8_t> buffers_;
  std::array<sockaddr_storage, kMessages> from_{};
  std::array<socklen_t, kMessages> from_len_{};
  std::array<std::size_t, kMessages> lengths_{};
  std::array<std::size_t, kMessages> segments_{};
  std::array<std::array<std::uint8_t, 64>, kMessages> control_{};
  int count_ = 0;
};

}  // namespace kavor::p2p::udp
