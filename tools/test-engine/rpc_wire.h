// The test engine's stand-in RPC protocol, shared by its RPC server, its head and the tests
// that push bytes through a stage tunnel. One TCP connection, lines end in "\n":
//
//   client: "HELLO <token>"            server: "HELLO <token> kavor-test-engine rpc-server"
//   client: "ECHO <n>" + n bytes       server: the same n bytes, streamed back as they arrive
//   client: "SUM <n>" + n bytes        server: "SUM <n> <sha-256 of the bytes, lower-case hex>"
//
// HELLO must come first. Anything else gets "ERR <reason>" and the connection is closed.
//
// An `RpcClient` is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kavor::test_engine {

inline constexpr std::string_view kRpcGreeting = "kavor-test-engine rpc-server";

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

class RpcClient {
 public:
  // Connects to host:port (a numeric IPv4 or IPv6 address); each later operation must finish
  // within `timeout`.
  static std::expected<RpcClient, std::string> connect(const std::string& host, std::uint16_t port,
                                                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

  RpcClient(RpcClient&& other) noexcept;
  RpcClient& operator=(RpcClient&& other) noexcept;
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;
  ~RpcClient();

  // Sends HELLO and returns the server's answer line once it echoes `token` correctly.
  std::expected<std::string, std::string> hello(std::string_view token);
  // Sends `bytes` through ECHO and returns what came back (writing and reading interleaved, so
  // any size works).
  std::expected<std::string, std::string> echo(std::string_view bytes);
  // Sends `bytes` through SUM and returns the server's SHA-256 hex of what it received.
  std::expected<std::string, std::string> sum(std::string_view bytes);

 private:
  RpcClient(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}
  std::expected<std::string, std::string> read_line();
  std::expected<void, std::string> send(std::string_view bytes);

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string pending_;  // bytes read past the last line
};

}  // namespace kavor::test_engine
