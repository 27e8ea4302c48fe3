/*
 * Sets up a UDP socket and moves datagrams through it in batches, with non-blocking calls
 * throughout. The Offload that tune reports is handed to send by reference; send picks a single
 * sendto, one segmented sendmsg or a sendmmsg loop from it, and may clear gso for later calls. On
 * the way in, receive overwrites the Receiver's buffers, addresses and lengths, so a batch has to
 * be walked with for_each before the next receive.
 */
#include "p2p/udp.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

namespace kavor::p2p::udp {
namespace {

// Room for a burst from many connections at once (a hundred peers' first flights of 64 KB loopback
// datagrams overflow 8 MiB, and the losses fall unevenly on them); the kernel charges only what
// is queued. Without CAP_NET_ADMIN the kernel caps it at net.core.rmem_max / wmem_max.
constexpr int kSocketBuffer = 16 * 1024 * 1024;

void set_buffer(int fd, int force_option, int option) {
  if (setsockopt(fd, SOL_SOCKET, force_option, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
    setsockopt(fd, SOL_SOCKET, option, &kSocketBuffer, sizeof kSocketBuffer);
  }
}

int send_each(int fd, const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len,
              std::size_t segment) {
  constexpr std::size_t kBatch = 64;
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::size_t off = 0;
  while (off < len) {
    std::size_t n = 0;
    // Cuts up to 64 datagrams out of the data without copying: 3000 bytes with a segment of 1200
    // give 1200, 1200 and 600.
    for (std::size_t pos = off; pos < len && n < kBatch; pos += segment, ++n) {
      iov[n] = {const_cast<std::uint8_t*>(data + pos), std::min(segment, len - pos)};
      msgs[n] = {};
      msgs[n].msg_hdr.msg_name = const_cast<sockaddr*>(to);
      msgs[n].msg_hdr.msg_namelen = tolen;
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
    }
    int sent = sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // Datagrams already handed over stay sent; the rest is as if lost, which QUIC repairs.
      return off == 0 ? -errno : 0;
    }
    // sendmmsg may take fewer than n, so the next pass rebuilds the batch from the first unsent
    // datagram. After a short last one, off can pass len (3600 against 3000), which also ends the
    // loop.
    off += static_cast<std::size_t>(sent) * segment;
  }
  return 0;
}

}  // namespace

Offload tune(int fd, int family, bool want_offload) {
  Offload offload;
  set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
  set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
  int on = 1, off = 0;
  if (family == AF_INET6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    int pmtu = IPV6_PMTUDISC_PROBE;
    setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu, sizeof pmtu);
  }
  // Set on IPv6 sockets too, since a dual-stack one also carries IPv4 traffic.
  int pmtu = IP_PMTUDISC_PROBE;
  setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
  if (want_offload) {
    offload.gro = setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
    // Reading the option only probes for support; the segment size itself travels with each
    // sendmsg.
    int segment = 0;
    socklen_t size = sizeof segment;
    offload.gso = getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &segment, &size) == 0;
  }
  return offload;
}

int send(int fd, const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len, std::size_t segment,
         Offload& offload) {
  if (len <= segment || !offload.gso) {
    if (len <= segment) {
      for (;;) {
        if (sendto(fd, data, len, MSG_DONTWAIT, to, tolen) >= 0) return 0;
        if (errno != EINTR) return -errno;
      }
    }
    return send_each(fd, to, tolen, data, len, segment);
  }
  iovec iov{const_cast<std::uint8_t*>(data), len};
  // The alignment lets the bytes be accessed as a cmsghdr.
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = tolen;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = IPPROTO_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto seg = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  for (;;) {
    if (sendmsg(fd, &msg, MSG_DONTWAIT) >= 0) return 0;
    if (errno == EINTR) continue;
    // Taken as a refusal of segmentation. The failed call sent nothing, so the whole buffer goes
    // out again, and the cleared flag spares later calls the attempt.
    if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) {
      offload.gso = false;
      return send_each(fd, to, tolen, data, len, segment);
    }
    return -errno;
  }
}

Receiver::Receiver() : buffers_(kMessages * kBufferSize) {}

int Receiver::receive(int fd) {
  std::array<mmsghdr, kMessages> msgs{};
  std::array<iovec, kMessages> iov{};
  for (std::size_t i = 0; i < kMessages; ++i) {
    iov[i] = {buffers_.data() + i * kBufferSize, kBufferSize};
    auto& h = msgs[i].msg_hdr;
    h.msg_name = &from_[i];
    // The kernel overwrites the name and control lengths, so they are set anew for every call.
    h.msg_namelen = sizeof from_[i];
    h.msg_iov = &iov[i];
    h.msg_iovlen = 1;
    h.msg_control = control_[i].data();
    h.msg_controllen = control_[i].size();
  }
  int n;
  do {
    n = recvmmsg(fd, msgs.data(), kMessages, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Keeps for_each from replaying the previous batch after a failure, including -EAGAIN when
    // nothing is waiting.
    count_ = 0;
    return -errno;
  }
  count_ = n;
  for (int i = 0; i < n; ++i) {
    auto& h = msgs[i].msg_hdr;
    from_len_[i] = h.msg_namelen;
    lengths_[i] = msgs[i].msg_len;
    // Zero means the kernel merged nothing, and for_each then passes the message on as one
    // datagram.
    segments_[i] = 0;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm)) {
      if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
        int segment = 0;
        std::memcpy(&segment, CMSG_DATA(cm), sizeof segment);
        if (segment > 0) segments_[i] = static_cast<std::size_t>(segment);
      }
    }
  }
  return n;
}

}  // namespace kavor::p2p::udp
