/*
 * Runs a small threaded HTTP/1.1 server on loopback and a raw client to talk to it or to another
 * server. One thread accepts, and each accepted socket gets its own thread, which reads one
 * request, stores a copy in the list that requests() returns, lets the handler answer through
 * Reply, then closes the socket. The mutex guards both the recorded requests and the list of
 * connection threads. Destruction waits for running handlers, so a handler has to return before
 * the server can go.
 */
#include "web/fake_http.h"

#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kavor::testing {

namespace {

// send() may take fewer bytes than offered, so this advances and retries until nothing is left.
// MSG_NOSIGNAL turns a write to a closed peer into a false return; without it SIGPIPE would end
// the test process.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string s) {
  for (auto& c : s) c = lower(c);
  return s;
}

}  // namespace

// Names are compared in lower case with the colon attached, so asking for "content" does not match
// a "content-type:" line. Leading spaces are dropped: "Content-Length: 12" yields "12".
std::string Recorded::header(const std::string& name) const {
  std::string wanted = lowered(name) + ":";
  std::size_t at = 0;
  while (true) {
    std::size_t eol = head.find("\r\n", at);
    if (eol == std::string::npos) return "";
    std::string line = head.substr(at, eol - at);
    at = eol + 2;
    if (lowered(line).rfind(wanted, 0) == 0) {
      std::string value = line.substr(wanted.size());
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
  }
}

bool Reply::send(const std::string& bytes) { return write_all(fd_, bytes.data(), bytes.size()); }

bool Reply::closed_within(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char piece[512];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (::recv(fd_, piece, sizeof piece, 0) <= 0) return true;
  }
}

FakeHttp::FakeHttp(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = listen_loopback(port_, 64);
  if (listen_fd_ < 0) throw std::runtime_error("fake http server cannot listen");
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttp::~FakeHttp() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  // The threads are moved out and joined with the mutex free, because serve_one takes it to record
  // its request and would deadlock against a join under the lock.
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
}

std::vector<Recorded> FakeHttp::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeHttp::accept_loop() {
  while (!stopping_) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] { serve_one(fd); });
  }
}

void FakeHttp::serve_one(int fd) {
  std::string buffer;
  char piece[4096];
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    buffer.append(piece, static_cast<std::size_t>(n));
  }
  Recorded request;
  request.head = buffer.substr(0, head_end + 4);
  request.body = buffer.substr(head_end + 4);
  std::size_t sp1 = request.head.find(' ');
  std::size_t sp2 = request.head.find(' ', sp1 + 1);
  request.method = request.head.substr(0, sp1);
  request.target = request.head.substr(sp1 + 1, sp2 - sp1 - 1);
  // A missing header gives "", which parses as 0, so the body loop does not wait for bytes that
  // will never come.
  std::size_t length = std::strtoul(request.header("content-length").c_str(), nullptr, 10);
  while (request.body.size() < length) {
    ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n <= 0) break;
    request.body.append(piece, static_cast<std::size_t>(n));
  }
  {
    // Recorded before the handler runs, so a test that has seen the answer finds its request in
    // the list.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  Reply reply(fd);
  handler_(request, reply);
  ::shutdown(fd, SHUT_WR);
  // Let the client read everything before the socket goes.
  while (::recv(fd, piece, sizeof piece, 0) > 0) {
  }
  ::close(fd);
}

std::string http_answer(int status, const std::string& content_type, const std::string& body,
                        const std::string& extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\ncontent-type: " + content_type +
         "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "connection: close\r\n\r\n" +
         body;
}

std::string round_trip(int port, const std::vector<std::string>& pieces, std::chrono::milliseconds gap,
                       std::chrono::milliseconds limit) {
  int fd = connect_loopback(port);
  if (fd < 0) return "";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0 && gap.count() > 0) std::this_thread::sleep_for(gap);
    if (!write_all(fd, pieces[i].data(), pieces[i].size())) break;
  }
  std::string out;
  char buf[8192];
  // The clock starts after the writing, so the gaps between pieces do not use up the limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

int status_of(const std::string& answer) {
  // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11, so 12 characters are the least that
  // hold it; a shorter answer, such as "" from a failed connect, gives 0.
  if (answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

std::string body_of(const std::string& answer) {
  std::size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

}  // namespace kavor::testing
