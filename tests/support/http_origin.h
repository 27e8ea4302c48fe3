// A small HTTP/1.1 origin on 127.0.0.1 for tests that fetch weights: it answers each connection
// from a route table, one connection at a time, and can cut or stall a reply.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kavor::testing {

// What the origin answers on one path: raw response bytes, of which only the first `cut` are sent
// before the connection is closed, or held open until the origin stops when `stall` is set.
// With `file` set, the response is made per request instead: that body as a file that honours
// "Range: bytes={first}-" (206 with the rest, 416 from its end on, 200 without a range).
struct Route {
  std::string response;
  std::size_t cut = std::string::npos;
  bool stall = false;
  std::optional<std::string> file = std::nullopt;
};

// A whole response with "Connection: close"; `headers` are complete lines ending in CRLF.
std::string http_response(std::string_view status, std::string_view headers, std::string_view body);
std::string ok(std::string_view body);
std::string redirect(std::string_view location);
std::string chunked(std::string_view extra_headers, std::string_view body);
// `body` served as a file with ranges; the connection is closed after `cut` bytes of the response.
Route ranged(std::string_view body, std::size_t cut = std::string::npos);

class HttpOrigin {
 public:
  // Listens on the IPv4 address `host`, which its urls name. Throws when it cannot listen: a test
  // without its origin cannot go on.
  explicit HttpOrigin(std::map<std::string, Route> routes, std::string host = "127.0.0.1");
  ~HttpOrigin();
  HttpOrigin(const HttpOrigin&) = delete;
  HttpOrigin& operator=(const HttpOrigin&) = delete;

  // Routes that serve `body` at "/model.gguf", the path `model_url` names.
  static std::map<std::string, Route> model(std::string_view body) { return {{"/model.gguf", Route{ok(body)}}}; }

  std::string url(std::string_view path) const;
  std::string model_url() const { return url("/model.gguf"); }
  int port() const { return port_; }
  // Connections accepted so far (each carries one request).
  int connections() const { return connections_; }
  // The request heads received so far, in order, each up to its blank line.
  std::vector<std::string> requests() const;
  // Blocks (up to 10 s) until a stalling route has sent its bytes.
  void wait_for_stall();

 private:
  void serve();
  void answer(int client);

  std::map<std::string, Route> routes_;
  std::string host_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::condition_variable stalled_;
  std::vector<std::string> requests_;
  bool stalling_ = false;
  std::thread thread_;
};

// Lower-case hex SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

}  // namespace kavor::testing
