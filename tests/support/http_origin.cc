/*
 * Serves canned HTTP replies from a route table on a single background thread. The free functions
 * build raw response bytes; `HttpOrigin` accepts a connection, reads one request head, picks the
 * route by path and sends as much of the reply as the route allows. Because one thread does it
 * all, a stalling route keeps later clients waiting until it ends. The mutex guards the request
 * log and the stall flag shared with the test's thread, while the stop flag and connection count
 * are atomic.
 */
#include "support/http_origin.h"

#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "hex.h"

namespace kavor::testing {

std::string http_response(std::string_view status, std::string_view headers, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nConnection: close\r\n" + std::string(headers) + "\r\n" +
         std::string(body);
}

std::string ok(std::string_view body) {
  // The length always describes the whole body, so when a route's `cut` shortens the reply the
  // client can tell that bytes are missing.
  return http_response("200 OK", "Content-Length: " + std::to_string(body.size()) + "\r\n", body);
}

std::string redirect(std::string_view location) {
  return http_response("302 Found", "Location: " + std::string(location) + "\r\nContent-Length: 0\r\n", "");
}

std::string chunked(std::string_view extra_headers, std::string_view body) {
  char size[32];
  // The whole body goes out as one chunk with its size in hex: 26 bytes are announced as "1a", and
  // the zero-size chunk after them ends the message.
  std::snprintf(size, sizeof size, "%zx", body.size());
  return http_response("200 OK", "Transfer-Encoding: chunked\r\n" + std::string(extra_headers),
                       std::string(size) + "\r\n" + std::string(body) + "\r\n0\r\n\r\n");
}

Route ranged(std::string_view body, std::size_t cut) {
  Route route;
  route.file = std::string(body);
  route.cut = cut;
  return route;
}

namespace {

// The answer of a file route to `request`.
std::string file_response(const std::string& body, const std::string& request) {
  // The leading CRLF ties the match to the start of a header line.
  constexpr std::string_view asked = "\r\nRange: bytes=";
  auto at = request.find(asked);
  if (at == std::string::npos) return ok(body);
  // Parsing stops at the "-", so an end position is ignored. For a 10-byte body, "bytes=4-" gives
  // "bytes 4-9/10" with length 6, and "bytes=10-" gives 416.
  std::size_t first = std::strtoull(request.c_str() + at + asked.size(), nullptr, 10);
  const std::string size = std::to_string(body.size());
  if (first >= body.size()) {
    return http_response("416 Range Not Satisfiable", "Content-Range: bytes */" + size + "\r\nContent-Length: 0\r\n",
                         "");
  }
  return http_response("206 Partial Content",
                       "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(body.size() - 1) + "/" +
                           size + "\r\nContent-Length: " + std::to_string(body.size() - first) + "\r\n",
                       std::string_view(body).substr(first));
}

}  // namespace

std::vector<std::string> HttpOrigin::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

HttpOrigin::HttpOrigin(std::map<std::string, Route> routes, std::string host)
    : routes_(std::move(routes)), host_(std::move(host)) {
  // Fills in `port_` before the thread starts, so urls are valid once the constructor returns.
  // Throwing here leaves no thread to join.
  listener_ = listen_tcp(host_.c_str(), port_);
  if (listener_ < 0) throw std::runtime_error("the test origin could not listen on " + host_);
  thread_ = std::thread([this] { serve(); });
}

HttpOrigin::~HttpOrigin() {
  stop_ = true;
  // The thread polls the listener, so it has to finish before the descriptor is closed.
  thread_.join();
  ::close(listener_);
}

std::string HttpOrigin::url(std::string_view path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + std::string(path);
}

void HttpOrigin::wait_for_stall() {
  std::unique_lock lock(mutex_);
  // `stalling_` is never cleared, so once one stall has begun later calls return at once.
  stalled_.wait_for(lock, std::chrono::seconds(10), [this] { return stalling_; });
}

void HttpOrigin::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The 20 ms limit is there so that the loop looks at `stop_` regularly even when nobody
    // connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++connections_;
    answer(client);
    ::close(client);
  }
}

void HttpOrigin::answer(int client) {
  std::string request;
  char chunk[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    request.append(chunk, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(mutex_);
    // Logged before the reply goes out, so a client that has its answer will find its request in
    // `requests`. Anything received past the blank line is left out.
    requests_.push_back(request.substr(0, request.find("\r\n\r\n") + 4));
  }
  // The path lies between the first two spaces: in "GET /a HTTP/1.1" it starts at 4 and is 2
  // characters long.
  auto start = request.find(' ') + 1;
  std::string path = request.substr(start, request.find(' ', start) - start);
  auto found = routes_.find(path);
  Route route = found != routes_.end() ? found->second
                                       : Route{http_response("404 Not Found", "Content-Length: 9\r\n", "not found")};
  if (route.file) route.response = file_response(*route.file, request);
  std::string_view out(route.response);
  // The cut counts status line and headers as well as body; the default `npos` sends everything.
  out = out.substr(0, std::min(route.cut, out.size()));
  while (!out.empty()) {
    ssize_t n = ::send(client, out.data(), out.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    out.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!route.stall) return;
  {
    std::lock_guard lock(mutex_);
    stalling_ = true;
  }
  stalled_.notify_all();
  // Hold the connection open until the client gives up or the origin stops.
  while (!stop_) {
    pollfd p{client, POLLIN, 0};
    // Readable input may be more data, which is discarded; only end of stream or an error means
    // that the client gave up.
    if (::poll(&p, 1, 20) > 0 && ::recv(client, chunk, sizeof chunk, 0) <= 0) return;
  }
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  // The buffer fits any digest OpenSSL makes, so just the `length` bytes written are turned into
  // hex.
  return lower_hex({digest, length});
}

}  // namespace kavor::testing
