// kavor-test-engine: a stand-in for llama.cpp's `llama-server` and `ggml-rpc-server`, so the
// node can be run and tested end to end on a machine without llama.cpp. It is a test tool: its
// answers say so, and it must never be placed in an `engine` directory beside kavor-node (the
// node would take it for a packaged engine). Point KAVOR_ENGINE_BIN at its directory instead.
//
// One program, two personalities chosen by the name it runs under: a name containing
// "rpc-server" is the RPC server, anything else the HTTP server. The build installs it as
// <build>/test-engine/bin/llama-server and <build>/test-engine/bin/ggml-rpc-server.
//
// As llama-server:
//   --list-devices          print the device list and exit 0
//   --model PATH            required; must name a readable regular file (any content)
//   --host ADDR --port N    numeric address, port 1-65535 (defaults 127.0.0.1, 8080)
//   --ctx-size N --threads N --cache-reuse N   integers
//   --jinja                 accepted
//   --chat-template-kwargs J   must be a JSON object
//   --rpc H:P,...           head mode: before listening, connect to every address and complete
//                           the HELLO handshake of rpc_wire.h; any failure aborts (SIGABRT), as
//                           llama.cpp's RPC backend does
//   --device D,...          each a listed device or RPCn with n below the number of --rpc entries
//   --tensor-split W,...    non-negative numbers, no more than there are devices
//   --override-tensor P=T,...  P a regular expression, T "CPU" or a listed device
//   An unknown or malformed argument prints an error and exits 1, as the real server does.
//   Serves GET /health, GET /v1/models and POST /v1/chat/completions (JSON, or server-sent
//   events ending in "data: [DONE]" when "stream" is true). A head makes one ECHO round trip
//   over every RPC connection per completion and aborts (SIGABRT) when one fails.
//
// As ggml-rpc-server:
//   --host ADDR --port N --cache --threads N (defaults 127.0.0.1, 50052); anything else exits 1.
//   Serves the HELLO / ECHO / SUM protocol of rpc_wire.h, one thread per connection.
//
// Environment switches (both personalities unless noted):
//   KAVOR_TEST_ENGINE_DEVICES       the --list-devices text; "\n" (backslash, n) breaks lines.
//                                   Default: a heading and the single device TEST0.
//   KAVOR_TEST_ENGINE_EXIT_CODE     once the arguments are accepted, exit with this status
//   KAVOR_TEST_ENGINE_DIE_SIGNAL    once the arguments are accepted, die by this signal number
//   KAVOR_TEST_ENGINE_EXIT_AFTER    seconds (fractions allowed) after start: only then apply
//                                   EXIT_CODE or DIE_SIGNAL (exit 0 when neither is set); the
//                                   program serves until then
//   KAVOR_TEST_ENGINE_NEVER_LISTEN  when set to anything but "" or "0": never open the port
//   KAVOR_TEST_ENGINE_LISTEN_DELAY  seconds to wait before opening the port
//   KAVOR_TEST_ENGINE_LOAD_SECONDS  seconds after opening the port during which every request
//                                   is answered 503 "Loading model", as llama-server answers
//                                   while it loads the model (llama-server)
//   KAVOR_TEST_ENGINE_REPLY         the assistant's answer text (llama-server)
//   KAVOR_TEST_ENGINE_RPC_TIMEOUT   seconds a head waits for each RPC handshake (default 10)
//   KAVOR_TEST_ENGINE_CHATTER       once the arguments are accepted, write about this many bytes
//                                   of numbered lines to standard error, as a busy engine does
//
// Once its arguments are accepted, either personality notes the LLAMA_CACHE it was given.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/test-engine/rpc_wire.h"

namespace {

using Json = nlohmann::json;
using kavor::test_engine::RpcClient;

constexpr std::string_view kDefaultDevices =
    "Available devices:\n"
    "  TEST0: kavor test engine stand-in device (8192 MiB, 8192 MiB free)\n";

[[noreturn]] void die(const std::string& message, int code = 1) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(code);
}

// As llama.cpp's RPC backend does when a server it needs does not answer: abort the whole process.
[[noreturn]] void rpc_abort(const std::string& message) {
  std::fprintf(stderr, "%s\nRemote RPC server crashed or returned malformed response\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

void note(const std::string& message) {
  std::fprintf(stderr, "test-engine: %s\n", message.c_str());
  std::fflush(stderr);
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<long long> parse_int(std::string_view text) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<double> parse_seconds(const std::string& text) {
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(value >= 0)) return std::nullopt;
  return value;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

bool numeric_host(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string device_listing() {
  std::string text = env("KAVOR_TEST_ENGINE_DEVICES").value_or(std::string(kDefaultDevices));
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

std::vector<std::string> listed_devices() {
  std::vector<std::string> names;
  for (const auto& line : split(device_listing(), '\n')) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(" \t"));
    if (name.empty() || name.find(' ') != std::string::npos) continue;
    names.push_back(name);
  }
  return names;
}

// What the program says once its arguments are accepted, before any fault switch applies.
void announce() {
  auto cache = env("LLAMA_CACHE");
  note("LLAMA_CACHE " + (cache ? "is " + *cache : std::string("is not set")));
  if (auto chatter = env("KAVOR_TEST_ENGINE_CHATTER")) {
    auto bytes = parse_int(*chatter);
    if (!bytes || *bytes < 0) die("error: bad KAVOR_TEST_ENGINE_CHATTER");
    char line[64];
    for (long long written = 0, n = 0; written < *bytes; ++n) {
      // A colour reset ends each line, as llama.cpp's coloured log lines do.
      int length = std::snprintf(line, sizeof line, "test-engine: chatter line %08lld\x1b[0m\n", n);
      std::fwrite(line, 1, static_cast<std::size_t>(length), stderr);
      written += length;
    }
    std::fflush(stderr);
  }
}

// Fault switches that end the process, applied once the arguments are accepted.
void apply_exit_switches() {
  auto code = env("KAVOR_TEST_ENGINE_EXIT_CODE");
  auto signal_number = env("KAVOR_TEST_ENGINE_DIE_SIGNAL");
  auto finish = [code, signal_number] {
    if (signal_number) {
      auto sig = parse_int(*signal_number);
      if (!sig || *sig <= 0 || *sig >= NSIG) die("error: bad KAVOR_TEST_ENGINE_DIE_SIGNAL");
      note("dying by signal " + *signal_number + " as KAVOR_TEST_ENGINE_DIE_SIGNAL asks");
      ::signal(static_cast<int>(*sig), SIG_DFL);
      ::kill(::getpid(), static_cast<int>(*sig));
      ::pause();
    }
    int status = 0;
    if (code) {
      auto parsed = parse_int(*code);
      if (!parsed) die("error: bad KAVOR_TEST_ENGINE_EXIT_CODE");
      status = static_cast<int>(*parsed);
    }
    note("exiting with status " + std::to_string(status) + " as asked");
    std::_Exit(status);
  };
  if (auto after = env("KAVOR_TEST_ENGINE_EXIT_AFTER")) {
    auto seconds = parse_seconds(*after);
    if (!seconds) die("error: bad KAVOR_TEST_ENGINE_EXIT_AFTER");
    std::thread([finish, delay = *seconds] {
      std::this_thread::sleep_for(std::chrono::duration<double>(delay));
      finish();
    }).detach();
    return;
  }
  if (code || signal_number) finish();
}

void wait_before_listening() {
  if (auto delay = env("KAVOR_TEST_ENGINE_LISTEN_DELAY")) {
    auto seconds = parse_seconds(*delay);
    if (!seconds) die("error: bad KAVOR_TEST_ENGINE_LISTEN_DELAY");
    std::this_thread::sleep_for(std::chrono::duration<double>(*seconds));
  }
  auto never = env("KAVOR_TEST_ENGINE_NEVER_LISTEN");
  if (never && !never->empty() && *never != "0") {
    note("never listening, as KAVOR_TEST_ENGINE_NEVER_LISTEN asks");
    for (;;) ::pause();
  }
}

int listen_on(const std::string& host, int port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *v4;
  } else {
    ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *v6;
  }
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die(std::string("error: socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    die("error: couldn't bind to " + host + ":" + std::to_string(port) + ": " + std::strerror(errno));
  }
  if (::listen(fd, 64) != 0) die(std::string("error: listen: ") + std::strerror(errno));
  return fd;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads from `fd` into `buffer` until it holds at least `size` bytes; false on EOF or error.
bool fill(int fd, std::string& buffer, std::size_t size) {
  char chunk[65536];
  while (buffer.size() < size) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> take_line(int fd, std::string& buffer) {
  for (;;) {
    auto end = buffer.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return line;
    }
    if (buffer.size() > 4096 || !fill(fd, buffer, buffer.size() + 1)) return std::nullopt;
  }
}

// ---- the RPC server ----

void serve_rpc_connection(int fd) {
  std::string buffer;
  auto hello = take_line(fd, buffer);
  if (!hello || hello->rfind("HELLO ", 0) != 0) {
    write_all(fd, "ERR expected HELLO first\n");
    ::close(fd);
    return;
  }
  std::string token = hello->substr(6);
  write_all(fd, "HELLO " + token + " " + std::string(kavor::test_engine::kRpcGreeting) + "\n");
  note("rpc handshake " + token);
  for (;;) {
    auto line = take_line(fd, buffer);
    if (!line) break;
    auto space = line->find(' ');
    std::string verb = line->substr(0, space);
    auto count = space == std::string::npos ? std::nullopt : parse_int(line->substr(space + 1));
    if ((verb != "ECHO" && verb != "SUM") || !count || *count < 0) {
      write_all(fd, "ERR unknown request\n");
      break;
    }
    auto left = static_cast<unsigned long long>(*count);
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    EVP_DigestInit_ex(digest, EVP_sha256(), nullptr);
    bool ok = true;
    while (left > 0) {
      if (buffer.empty() && !fill(fd, buffer, 1)) {
        ok = false;
        break;
      }
      std::size_t take = static_cast<std::size_t>(std::min<unsigned long long>(left, buffer.size()));
      if (verb == "ECHO") {
        ok = write_all(fd, std::string_view(buffer).substr(0, take));
      } else {
        EVP_DigestUpdate(digest, buffer.data(), take);
      }
      buffer.erase(0, take);
      left -= take;
      if (!ok) break;
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(digest, out, &size);
    EVP_MD_CTX_free(digest);
    if (!ok) break;
    if (verb == "SUM") {
      static constexpr char hex[] = "0123456789abcdef";
      std::string text;
      for (unsigned int i = 0; i < size; ++i) {
        text += hex[out[i] >> 4];
        text += hex[out[i] & 15];
      }
      if (!write_all(fd, "SUM " + std::to_string(*count) + " " + text + "\n")) break;
    }
  }
  ::close(fd);
}

[[noreturn]] void run_rpc_server(const std::vector<std::string>& args) {
  std::string host = "127.0.0.1";
  long long port = 50052, threads = 0;
  bool cache = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) die("error: " + arg + " expects a value");
      return args[++i];
    };
    if (arg == "-H" || arg == "--host") {
      host = value();
      if (!numeric_host(host)) die("error: invalid host: " + host);
    } else if (arg == "-p" || arg == "--port") {
      auto v = value();
      auto p = parse_int(v);
      if (!p || *p < 1 || *p > 65535) die("error: invalid port: " + v);
      port = *p;
    } else if (arg == "-t" || arg == "--threads") {
      auto v = value();
      auto t = parse_int(v);
      if (!t) die("error: invalid thread count: " + v);
      threads = *t;
    } else if (arg == "-c" || arg == "--cache") {
      cache = true;
    } else {
      die("error: unknown argument: " + arg);
    }
  }
  announce();
  apply_exit_switches();
  wait_before_listening();
  int listener = listen_on(host, static_cast<int>(port));
  note("ggml-rpc-server stand-in listening on " + host + ":" + std::to_string(port) + " (threads " +
       std::to_string(threads) + (cache ? ", cache on)" : ")"));
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      die(std::string("error: accept: ") + std::strerror(errno));
    }
    std::thread(serve_rpc_connection, fd).detach();
  }
}

// ---- the HTTP server ----

struct ServerOptions {
  std::string model;
  std::string alias;  // the name answers carry; like llama-server, the file's name without one
  std::string served_name() const { return alias.empty() ? std::filesystem::path(model).filename().string() : alias; }
  std::string host = "127.0.0.1";
  long long port = 8080;
  std::vector<std::pair<std::string, std::uint16_t>> rpc;
  std::vector<std::string> devices;
  std::vector<double> tensor_split;
  std::vector<std::string> overrides;
};

struct Backends {
  std::mutex mutex;
  std::vector<std::pair<std::string, RpcClient>> clients;  // address, connection
  unsigned long long round_trips = 0;
};

[[noreturn]] void bad_value(const std::string& arg, const std::string& why) {
  die("error while handling argument \"" + arg + "\": " + why);
}

ServerOptions parse_server_args(const std::vector<std::string>& args) {
  ServerOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) bad_value(arg, "expected value for argument");
      return args[++i];
    };
    auto integer = [&]() -> long long {
      auto v = value();
      auto n = parse_int(v);
      if (!n) bad_value(arg, "not an integer: " + v);
      return *n;
    };
    if (arg == "--list-devices") {
      std::fputs(device_listing().c_str(), stdout);
      std::fflush(stdout);
      std::_Exit(0);
    } else if (arg == "-m" || arg == "--model") {
      options.model = value();
    } else if (arg == "-a" || arg == "--alias") {
      options.alias = value();
    } else if (arg == "--host") {
      options.host = value();
      if (!numeric_host(options.host)) bad_value(arg, "not a numeric address: " + options.host);
    } else if (arg == "--port") {
      options.port = integer();
      if (options.port < 1 || options.port > 65535) bad_value(arg, "port out of range");
    } else if (arg == "-c" || arg == "--ctx-size" || arg == "-t" || arg == "--threads") {
      integer();
    } else if (arg == "--cache-reuse") {
      if (integer() < 0) bad_value(arg, "must not be negative");
    } else if (arg == "--jinja") {
    } else if (arg == "--chat-template-kwargs") {
      auto v = value();
      auto parsed = Json::parse(v, nullptr, false);
      if (parsed.is_discarded() || !parsed.is_object()) bad_value(arg, "not a JSON object: " + v);
    } else if (arg == "--rpc") {
      for (const auto& address : split(value(), ',')) {
        auto colon = address.rfind(':');
        auto port = colon == std::string::npos ? std::nullopt : parse_int(address.substr(colon + 1));
        if (!port || *port < 1 || *port > 65535 || !numeric_host(address.substr(0, colon))) {
          bad_value(arg, "invalid RPC server address: " + address);
        }
        options.rpc.emplace_back(address.substr(0, colon), static_cast<std::uint16_t>(*port));
      }
    } else if (arg == "-dev" || arg == "--device") {
      options.devices = split(value(), ',');
    } else if (arg == "-ot" || arg == "--override-tensor") {
      options.overrides = split(value(), ',');
    } else if (arg == "-ts" || arg == "--tensor-split") {
      for (const auto& weight : split(value(), ',')) {
        auto w = parse_seconds(weight);
        if (!w) bad_value(arg, "invalid weight: " + weight);
        options.tensor_split.push_back(*w);
      }
    } else {
      die("error: invalid argument: " + arg);
    }
  }
  auto known = listed_devices();
  for (const auto& device : options.devices) {
    bool ok = std::find(known.begin(), known.end(), device) != known.end();
    if (!ok && device.rfind("RPC", 0) == 0) {
      auto n = parse_int(std::string_view(device).substr(3));
      ok = n && *n >= 0 && static_cast<std::size_t>(*n) < options.rpc.size();
    }
    if (!ok) bad_value("--device", "invalid device: " + device);
  }
  // Each override is <tensor name pattern>=<buffer type>; the CPU's buffer type always exists.
  for (const auto& override : options.overrides) {
    auto equals = override.rfind('=');
    if (equals == std::string::npos || equals == 0) bad_value("--override-tensor", "invalid value: " + override);
    try {
      std::regex(override.substr(0, equals));
    } catch (const std::regex_error&) {
      bad_value("--override-tensor", "invalid pattern: " + override.substr(0, equals));
    }
    const std::string type = override.substr(equals + 1);
    if (type != "CPU" && std::find(known.begin(), known.end(), type) == known.end()) {
      bad_value("--override-tensor", "unknown buffer type: " + type);
    }
  }
  std::size_t device_count = options.devices.empty() ? 1 + options.rpc.size() : options.devices.size();
  if (options.tensor_split.size() > device_count) {
    bad_value("--tensor-split", "more weights than devices");
  }
  if (options.model.empty()) die("error: no model given (--model)");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(options.model, ec) || ::access(options.model.c_str(), R_OK) != 0) {
    die("error: failed to load model '" + options.model + "'");
  }
  return options;
}

void connect_backends(const ServerOptions& options, Backends& backends) {
  auto limit = std::chrono::seconds(10);
  if (auto text = env("KAVOR_TEST_ENGINE_RPC_TIMEOUT")) {
    auto seconds = parse_seconds(*text);
    if (!seconds) die("error: bad KAVOR_TEST_ENGINE_RPC_TIMEOUT");
    limit = std::chrono::seconds(static_cast<long long>(*seconds + 0.999));
  }
  for (const auto& [host, port] : options.rpc) {
    std::string address = host + ":" + std::to_string(port);
    auto client = RpcClient::connect(host, port, limit);
    if (!client) rpc_abort("error: failed to connect to RPC server at " + address + ": " + client.error());
    std::string token = "head-" + std::to_string(::getpid()) + "-" + std::to_string(port);
    auto answer = client->hello(token);
    if (!answer) rpc_abort("error: RPC handshake with " + address + " failed: " + answer.error());
    note("connected to RPC server " + address);
    backends.clients.emplace_back(address, std::move(*client));
  }
}

struct Request {
  std::string method;
  std::string target;
  std::string body;
};

std::optional<Request> read_request(int fd) {
  std::string buffer;
  std::size_t header_end;
  while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > 65536 || !fill(fd, buffer, buffer.size() + 1)) return std::nullopt;
  }
  std::string head = buffer.substr(0, header_end);
  buffer.erase(0, header_end + 4);
  Request request;
  auto lines = split(head, '\n');
  auto parts = split(lines[0], ' ');
  if (parts.size() < 2) return std::nullopt;
  request.method = parts[0];
  request.target = parts[1];
  std::size_t length = 0;
  bool expect_continue = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    if (name == "content-length") {
      auto n = parse_int(value);
      if (!n || *n < 0 || *n > (16 << 20)) return std::nullopt;
      length = static_cast<std::size_t>(*n);
    } else if (name == "transfer-encoding") {
      return std::nullopt;
    } else if (name == "expect") {
      expect_continue = true;  // curl asks before sending a larger body
    }
  }
  if (expect_continue && buffer.size() < length) write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  if (!fill(fd, buffer, length)) return std::nullopt;
  request.body = buffer.substr(0, length);
  return request;
}

void respond(int fd, int status, const std::string& reason, const std::string& type, const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" +
                    "Server: kavor-test-engine\r\nContent-Type: " + type +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  write_all(fd, out);
}

void respond_json(int fd, int status, const Json& body) {
  static const std::map<int, std::string> reasons{{200, "OK"},
                                                  {400, "Bad Request"},
                                                  {404, "Not Found"},
                                                  {500, "Internal Server Error"},
                                                  {503, "Service Unavailable"}};
  respond(fd, status, reasons.at(status), "application/json; charset=utf-8", body.dump());
}

Json error_body(int code, const std::string& message, const std::string& type) {
  return {{"error", {{"code", code}, {"message", message}, {"type", type}}}};
}

std::string last_user_text(const Json& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object() || it->value("role", "") != "user") continue;
    const Json& content = (*it)["content"];
    if (content.is_string()) return content.get<std::string>();
    std::string text;
    if (content.is_array()) {
      for (const auto& part : content) {
        if (part.is_object() && part.value("type", "") == "text") text += part.value("text", "");
      }
    }
    return text;
  }
  return "";
}

// Proves the path to every stage still carries bytes both ways.
std::optional<std::string> round_trip_backends(Backends& backends) {
  std::lock_guard lock(backends.mutex);
  for (auto& [address, client] : backends.clients) {
    std::string probe = "kavor-test-engine round trip " + std::to_string(++backends.round_trips);
    auto back = client.echo(probe);
    if (!back) return "RPC backend " + address + " failed: " + back.error();
    if (*back != probe) return "RPC backend " + address + " returned different bytes";
  }
  return std::nullopt;
}

void serve_chat(int fd, const Request& request, const ServerOptions& options, Backends& backends) {
  auto body = Json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    respond_json(fd, 400, error_body(400, "the request body is not a JSON object", "invalid_request_error"));
    return;
  }
  if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].empty()) {
    respond_json(fd, 400, error_body(400, "'messages' must be a non-empty array", "invalid_request_error"));
    return;
  }
  if (auto failure = round_trip_backends(backends)) rpc_abort(*failure);
  std::string file = std::filesystem::path(options.model).filename().string();
  std::string reply = env("KAVOR_TEST_ENGINE_REPLY")
                          .value_or(
                              "This is the kavor test engine, a stand-in for llama.cpp, "
                              "serving " +
                              file + ". You said: " + last_user_text(body["messages"]));
  auto created =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  static std::atomic<unsigned long long> counter{0};
  std::string id = "chatcmpl-kavor-test-" + std::to_string(++counter);
  bool stream = body.value("stream", false);
  if (!stream) {
    Json answer = {
        {"id", id},
        {"object", "chat.completion"},
        {"created", created},
        {"model", options.served_name()},
        {"system_fingerprint", "kavor-test-engine"},
        {"choices",
         Json::array(
             {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", reply}}}, {"finish_reason", "stop"}}})},
        {"usage",
         {{"prompt_tokens", request.body.size() / 4},
          {"completion_tokens", split(reply, ' ').size()},
          {"total_tokens", request.body.size() / 4 + split(reply, ' ').size()}}},
    };
    respond_json(fd, 200, answer);
    return;
  }
  std::string head =
      "HTTP/1.1 200 OK\r\nServer: kavor-test-engine\r\n"
      "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Connection: close\r\n\r\n";
  if (!write_all(fd, head)) return;
  auto chunk = [&](const Json& delta, const Json& finish) {
    Json event = {{"id", id},
                  {"object", "chat.completion.chunk"},
                  {"created", created},
                  {"model", options.served_name()},
                  {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    return write_all(fd, "data: " + event.dump() + "\n\n");
  };
  if (!chunk({{"role", "assistant"}, {"content", ""}}, nullptr)) return;
  auto words = split(reply, ' ');
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string piece = (i == 0 ? "" : " ") + words[i];
    if (!chunk({{"content", piece}}, nullptr)) return;
  }
  if (!chunk(Json::object(), "stop")) return;
  write_all(fd, "data: [DONE]\n\n");
}

// When the stand-in model is loaded: llama-server opens its port first and loads afterwards.
std::chrono::steady_clock::time_point loaded_at;

void serve_http_connection(int fd, const ServerOptions* options, Backends* backends) {
  auto request = read_request(fd);
  if (request && std::chrono::steady_clock::now() < loaded_at) {
    respond_json(fd, 503, error_body(503, "Loading model", "unavailable_error"));
  } else if (!request) {
    respond_json(fd, 400, error_body(400, "malformed request", "invalid_request_error"));
  } else if (request->method == "GET" && request->target == "/health") {
    Json rpc = Json::array();
    for (const auto& [address, client] : backends->clients) rpc.push_back(address);
    respond_json(fd, 200, {{"status", "ok"}, {"test_engine", true}, {"rpc", rpc}});
  } else if (request->method == "GET" && request->target == "/v1/models") {
    respond_json(fd, 200,
                 {{"object", "list"},
                  {"data", Json::array({{{"id", options->served_name()},
                                         {"object", "model"},
                                         {"created", 0},
                                         {"owned_by", "kavor-test-engine"}}})}});
  } else if (request->method == "POST" && request->target == "/v1/chat/completions") {
    serve_chat(fd, *request, *options, *backends);
  } else {
    respond_json(fd, 404, error_body(404, "File Not Found", "not_found_error"));
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

[[noreturn]] void run_http_server(const std::vector<std::string>& args) {
  static ServerOptions options = parse_server_args(args);
  static Backends backends;
  announce();
  apply_exit_switches();
  connect_backends(options, backends);
  wait_before_listening();
  int listener = listen_on(options.host, static_cast<int>(options.port));
  loaded_at = std::chrono::steady_clock::now();
  if (auto load = env("KAVOR_TEST_ENGINE_LOAD_SECONDS")) {
    auto seconds = parse_seconds(*load);
    if (!seconds) die("error: bad KAVOR_TEST_ENGINE_LOAD_SECONDS");
    loaded_at +=
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(*seconds));
  }
  note("llama-server stand-in listening on http://" + options.host + ":" + std::to_string(options.port) +
       " with model " + options.model +
       (options.rpc.empty() ? "" : " and " + std::to_string(options.rpc.size()) + " RPC backend(s)"));
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      die(std::string("error: accept: ") + std::strerror(errno));
    }
    std::thread(serve_http_connection, fd, &options, &backends).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = std::filesystem::path(argv[0]).filename().string();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (name.find("rpc-server") != std::string::npos) run_rpc_server(args);
  run_http_server(args);
}
