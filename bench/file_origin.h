// What the origin benches share: a scratch directory that cleans up after itself, and one file
// served over HTTP on 127.0.0.1 as an origin would serve it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace kavor::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A directory of its own under `base`, removed with everything in it when this goes.
class ScratchDir {
 public:
  ScratchDir(const std::filesystem::path& base, std::string_view name)
      : path_(base / (std::string(name) + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One file over HTTP/1.1 on 127.0.0.1, one connection at a time, from a child process so that the
// bench's own process times are those of what it measures. Honours "Range: bytes={first}-", sends
// the body with sendfile, at most `rate` bytes a second (0: as fast as loopback goes). The child
// is killed when this goes.
class FileOrigin {
 public:
  explicit FileOrigin(const std::filesystem::path& file, std::uint64_t rate = 0) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/model.gguf";
    pid_ = ::fork();
    if (pid_ == 0) serve(file, listener, rate);
    ::close(listener);
  }
  ~FileOrigin() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  FileOrigin(const FileOrigin&) = delete;
  FileOrigin& operator=(const FileOrigin&) = delete;

  const std::string& url() const { return url_; }

 private:
  [[noreturn]] static void serve(const std::filesystem::path& file, int listener, std::uint64_t rate) {
    std::signal(SIGPIPE, SIG_IGN);
    const auto size = static_cast<std::uint64_t>(std::filesystem::file_size(file));
    for (;;) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char chunk[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        request.append(chunk, static_cast<std::size_t>(n));
      }
      std::uint64_t first = 0;
      constexpr std::string_view asked = "\r\nRange: bytes=";
      auto at = request.find(asked);
      if (at != std::string::npos) first = std::strtoull(request.c_str() + at + asked.size(), nullptr, 10);
      std::string head;
      if (at == std::string::npos) {
        head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n";
      } else if (first >= size) {
        head = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
               "\r\nContent-Length: 0\r\n";
        first = size;
      } else {
        head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
               std::to_string(size - 1) + "/" + std::to_string(size) +
               "\r\nContent-Length: " + std::to_string(size - first) + "\r\n";
      }
      head += "Connection: close\r\nContent-Type: application/octet-stream\r\n\r\n";
      int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (::send(client, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
        auto offset = static_cast<off_t>(first);
        const auto start = Clock::now();
        std::uint64_t sent = 0;
        while (static_cast<std::uint64_t>(offset) < size) {
          std::size_t piece = std::min<std::uint64_t>(size - static_cast<std::uint64_t>(offset), 1 << 20);
          ssize_t n = ::sendfile(client, fd, &offset, piece);
          if (n <= 0) break;
          sent += static_cast<std::uint64_t>(n);
          if (rate > 0) {
            std::this_thread::sleep_until(
                start + std::chrono::duration<double>(static_cast<double>(sent) / static_cast<double>(rate)));
          }
        }
      }
      ::close(fd);
      ::close(client);
    }
  }

  std::string url_;
  pid_t pid_ = -1;
};

}  // namespace kavor::bench
