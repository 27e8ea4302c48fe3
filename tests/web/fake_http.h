// Test helpers for the control page: a tiny scripted HTTP server on 127.0.0.1 (stands in for the
// coordinator, a SearXNG instance or the Lite search page) and a raw-socket client that sends
// exact bytes and returns everything the server wrote until it closed.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavor::testing {

struct Recorded {
  std::string method;
  std::string target;  // path and query as sent
  std::string head;    // request head, up to and including the blank line
  std::string body;

  // The first value of a header (name in any case), or "".
  std::string header(const std::string& name) const;
};

// Writes the answer for one request; `send` writes bytes at once (for streamed answers).
class Reply {
 public:
  explicit Reply(int fd) : fd_(fd) {}
  bool send(const std::string& bytes);
  // Waits for the client to hang up; false when `limit` passes first.
  bool closed_within(std::chrono::milliseconds limit);

 private:
  int fd_;
};

class FakeHttp {
 public:
  using Handler = std::function<void(const Recorded& request, Reply& reply)>;
  explicit FakeHttp(Handler handler);
  ~FakeHttp();
  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Recorded> requests() const;

 private:
  void accept_loop();
  void serve_one(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<Recorded> requests_;
  std::vector<std::thread> connections_;
};

// A whole HTTP/1.1 answer with content-length.
std::string http_answer(int status, const std::string& content_type, const std::string& body,
                        const std::string& extra_headers = "");

// Connects to 127.0.0.1:`port`, writes `pieces` in order (pausing `gap` between them), then
// reads until the server closes or `limit` passes. Returns everything read.
std::string round_trip(int port, const std::vector<std::string>& pieces,
                       std::chrono::milliseconds gap = std::chrono::milliseconds(0),
                       std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
inline std::string round_trip(int port, const std::string& request) {
  return round_trip(port, std::vector<std::string>{request});
}

// The status code, and the body after the blank line, of a raw answer.
int status_of(const std::string& answer);
std::string body_of(const std::string& answer);

}  // namespace kavor::testing
