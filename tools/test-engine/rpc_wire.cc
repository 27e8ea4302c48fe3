/*
 * Speaks a line-based TCP protocol from the client side over one non-blocking socket, and hashes
 * bytes to SHA-256 hex. Connecting yields a client that owns the descriptor; its requests then
 * write a header line, sometimes followed by raw bytes, and take the reply from the same stream.
 * Bytes received beyond the current reply stay in a shared buffer that the next read drains first,
 * so requests must run one after another. Blocked calls wait in poll against a deadline, and
 * failures come back as error strings.
 */
#include "tools/test-engine/rpc_wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kavor::test_engine {

namespace {

using Clock = std::chrono::steady_clock;

// Call this right after the failing call, before anything else can overwrite errno.
std::string os_error() { return std::strerror(errno); }

// Waits until `fd` is ready for `events` or the deadline passes.
std::expected<short, std::string> wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass, so an interrupted poll doesn't extend the wait. The cast truncates:
    // with 0.6 ms left the count is 0 and the wait ends as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(std::string("timed out"));
    pollfd pfd{fd, events, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(os_error());
    // May hold POLLERR or POLLHUP even though the caller didn't ask for them; the caller's next
    // send or recv then reports the actual condition.
    if (r > 0) return pfd.revents;
  }
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  // EVP_MAX_MD_SIZE fits the largest digest; EVP_Digest sets size to the 32 bytes SHA-256 fills.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first, so the byte 0xa7 gives index 10, 'a', then index 7, '7'.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::expected<RpcClient, std::string> RpcClient::connect(const std::string& host, std::uint16_t port,
                                                         std::chrono::milliseconds timeout) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  // Both pointers view the same storage, which is large enough for either family; len records how
  // much of it is in use.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return std::unexpected("not a numeric address: " + host);
  }
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error());
  // Takes ownership of fd before connecting, so the early returns below close it through the
  // destructor.
  RpcClient client(fd, timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(os_error());
    auto ready = wait_for(fd, POLLOUT, Clock::now() + timeout);
    if (!ready) return std::unexpected(ready.error());
    // POLLOUT also fires when a connection attempt fails, so SO_ERROR decides whether it
    // succeeded.
    int err = 0;
    socklen_t err_len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len);
    if (err != 0) return std::unexpected(std::string(std::strerror(err)));
  }
  // Without TCP_NODELAY, a short header line could be held back until earlier data is
  // acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return client;
}

// Leaves -1 in the source, so only one object closes the descriptor.
RpcClient::RpcClient(RpcClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), timeout_(other.timeout_), pending_(std::move(other.pending_)) {}

RpcClient& RpcClient::operator=(RpcClient&& other) noexcept {
  // On self-assignment, the close below would shut the descriptor this object still needs.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    timeout_ = other.timeout_;
    pending_ = std::move(other.pending_);
  }
  return *this;
}

RpcClient::~RpcClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> RpcClient::send(std::string_view bytes) {
  auto deadline = Clock::now() + timeout_;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that could end the process. A partial write just shortens the view, and the loop sends the
    // rest under the same deadline.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      auto ready = wait_for(fd_, POLLOUT, deadline);
      if (!ready) return std::unexpected(ready.error());
    } else {
      return std::unexpected(os_error());
    }
  }
  return {};
}

std::expected<std::string, std::string> RpcClient::read_line() {
  auto deadline = Clock::now() + timeout_;
  for (;;) {
    // Searches the buffer before receiving, since one recv may have delivered several lines.
    auto end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    // Checked only when no newline is buffered, which bounds how far an unterminated line can
    // grow.
    if (pending_.size() > 4096) return std::unexpected(std::string("line too long"));
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      pending_.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return std::unexpected(std::string("connection closed"));
    } else if (errno == EAGAIN || errno == EINTR) {
      auto ready = wait_for(fd_, POLLIN, deadline);
      if (!ready) return std::unexpected(ready.error());
    } else {
      return std::unexpected(os_error());
    }
  }
}

std::expected<std::string, std::string> RpcClient::hello(std::string_view token) {
  std::string line = "HELLO " + std::string(token) + "\n";
  if (auto sent = send(line); !sent) return std::unexpected(sent.error());
  auto answer = read_line();
  if (!answer) return std::unexpected(answer.error());
  // The whole line must match, so an ERR reply fails here and its text ends up in the error.
  std::string expected = "HELLO " + std::string(token) + " " + std::string(kRpcGreeting);
  if (*answer != expected) return std::unexpected("unexpected handshake answer: " + *answer);
  return answer;
}

std::expected<std::string, std::string> RpcClient::echo(std::string_view bytes) {
  std::string header = "ECHO " + std::to_string(bytes.size()) + "\n";
  if (auto sent = send(header); !sent) return std::unexpected(sent.error());
  // Anything already buffered precedes what the socket will deliver, so it counts as the start of
  // the echo.
  std::string back = std::move(pending_);
  pending_.clear();
  std::size_t written = 0;
  auto deadline = Clock::now() + timeout_;
  // Write and read together: the server echoes as it reads, so neither side may wait for the
  // other to finish.
  while (back.size() < bytes.size()) {
    short events = POLLIN;
    // Once everything is written, POLLOUT must be dropped: a writable socket would make poll
    // return at once and spin the loop.
    if (written < bytes.size()) events |= POLLOUT;
    auto ready = wait_for(fd_, events, deadline);
    if (!ready) return std::unexpected(ready.error());
    if ((*ready & POLLOUT) && written < bytes.size()) {
      // The cap bounds a single send, so reading gets its turn between chunks of a large payload.
      ssize_t n =
          ::send(fd_, bytes.data() + written, std::min<std::size_t>(bytes.size() - written, 1 << 20), MSG_NOSIGNAL);
      if (n > 0)
        written += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR)
        return std::unexpected(os_error());
    }
    // Hang-up and error go through recv too, which returns any data still queued before reporting
    // the end or the failure.
    if (*ready & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0)
        back.append(buf, static_cast<std::size_t>(n));
      else if (n == 0)
        return std::unexpected(std::string("connection closed during echo"));
      else if (errno != EAGAIN && errno != EINTR)
        return std::unexpected(os_error());
    }
    deadline = Clock::now() + timeout_;  // the limit is on stalls, not on the whole transfer
  }
  // Surplus belongs to the next reply. With 5 bytes requested and 8 in hand, the last 3 return to
  // pending_.
  if (back.size() > bytes.size()) {
    pending_ = back.substr(bytes.size());
    back.resize(bytes.size());
  }
  return back;
}

std::expected<std::string, std::string> RpcClient::sum(std::string_view bytes) {
  std::string header = "SUM " + std::to_string(bytes.size()) + "\n";
  if (auto sent = send(header); !sent) return std::unexpected(sent.error());
  // Unlike echo, this can write everything before reading, because the answer is a single line
  // sent after the payload. Header, payload and answer each get their own deadline.
  if (auto sent = send(bytes); !sent) return std::unexpected(sent.error());
  auto answer = read_line();
  if (!answer) return std::unexpected(answer.error());
  std::string prefix = "SUM " + std::to_string(bytes.size()) + " ";
  // rfind from position 0 is a starts-with test. For 3 bytes the answer must begin "SUM 3 ", so a
  // differing count is rejected; the digest itself is left for the caller to compare.
  if (answer->rfind(prefix, 0) != 0) return std::unexpected("unexpected sum answer: " + *answer);
  return answer->substr(prefix.size());
}

}  // namespace kavor::test_engine
