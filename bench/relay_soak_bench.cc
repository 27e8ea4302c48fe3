// The relay under hostile load, on loopback: a `kavor-relay` child process carries paced datagrams
// between honest node clients, first alone, then while hostile clients from other loopback
// addresses attack it at once with
//   pingers:     connections that send large pings and never read;
//   stalled:     connections that never read, fed large datagrams by accomplices;
//   records:     fresh keys that each publish a 65 KB record (a small one if that is refused) and vanish;
//   connections: waves of TCP connections that are opened, held silent, and dropped.
// Reports honest throughput with and without the attack (goal: attack >= 0.8 x quiet), the
// relay's RSS (goal: peak below --rss-bound MiB) and how long a new honest client took to get in.
//
//   bench_relay_soak [--relay PATH] [--pairs N] [--rate MIB_S] [--seconds S] [--hostile M]
//                    [--fd-limit N] [--rss-bound MIB] [--attacks LIST] [-- RELAY ARGS...]
//
// --hostile scales every attack (1 is the default size); --attacks picks some of them
// (comma-separated names as above, all by default); --fd-limit is the relay's descriptor
// limit (the flood goes well past it); what follows "--" is handed to the relay.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/process_memory.h"
#include "p2p/relay_client.h"
#include "p2p/relay_protocol.h"
#include "tests/support/raw_relay_client.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace kavor;
using testing::RawRelayClient;

struct Settings {
  std::string relay;
  std::vector<std::string> relay_args;
  int pairs = 4;
  double rate_mib_s = 16;
  int seconds = 8;
  double hostile = 1;
  int fd_limit = 1024;
  double rss_bound_mib = 128;
  std::string attacks = "pingers,stalled,records,connections";
};

RawRelayClient::Seed seed_of(std::uint32_t n) {
  RawRelayClient::Seed s{};
  s.fill(0x5a);
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return s;
}

// The relay as a child process with its own descriptor limit; its output is kept for the report.
class RelayProcess {
 public:
  bool start(const Settings& settings) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::dup2(fds[1], STDERR_FILENO);
      ::close(fds[0]);
      const rlimit limit{static_cast<rlim_t>(settings.fd_limit), static_cast<rlim_t>(settings.fd_limit)};
      ::setrlimit(RLIMIT_NOFILE, &limit);
      std::vector<std::string> args{settings.relay, "--listen", "127.0.0.1:0"};
      args.insert(args.end(), settings.relay_args.begin(), settings.relay_args.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      std::_Exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) return false;
    out_ = ::fdopen(fds[0], "r");
    char line[4096];
    while (std::fgets(line, sizeof line, out_)) {
      const std::string text = line;
      const auto at = text.find("ws://127.0.0.1:");
      if (at != std::string::npos) {
        port_ = std::atoi(text.c_str() + at + 15);
        break;
      }
    }
    reader_ = std::thread([this] {
      char more[4096];
      while (std::fgets(more, sizeof more, out_)) {
        std::lock_guard lock(mutex_);
        if (lines_.size() < 20) lines_.emplace_back(more);
      }
    });
    return port_ > 0;
  }

  ~RelayProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (out_) std::fclose(out_);
  }

  int port() const { return port_; }

  // VmRSS and VmHWM (the peak) in MiB.
  std::pair<double, double> rss_mib() const { return kavor::bench::rss_mib(pid_); }

  // User and system CPU seconds so far.
  double cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::atof(field.c_str());
      if (i == 15) break;
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  FILE* out_ = nullptr;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Honest pairs: each sender sends 1200-byte datagrams to its receiver at a fixed pace.
class HonestTraffic {
 public:
  HonestTraffic(asio::io_context& io, const std::string& url, int pairs, double rate_mib_s)
      : per_tick_(rate_mib_s * (1 << 20) / kDatagram / 200 / pairs) {
    p2p::RelayClientOptions options;
    options.url = url;
    for (int i = 0; i < pairs; ++i) {
      const auto a = seed_of(1000 + 2 * static_cast<std::uint32_t>(i)),
                 b = seed_of(1001 + 2 * static_cast<std::uint32_t>(i));
      senders_.push_back(std::make_unique<p2p::RelayClient>(io.get_executor(), a, options));
      receivers_.push_back(std::make_unique<p2p::RelayClient>(io.get_executor(), b, options));
      receivers_.back()->on_datagram(
          [this](const p2p::EndpointId&, std::span<const std::uint8_t> d) { delivered_ += d.size(); });
      to_.push_back(p2p::EndpointId::from_seed(b));
    }
  }

  bool wait_connected() {
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      bool all = true;
      for (std::size_t i = 0; i < senders_.size(); ++i)
        all = all && senders_[i]->connected() && receivers_[i]->connected();
      if (all) return true;
    }
    return false;
  }

  void start() {
    pacer_ = std::thread([this] {
      const std::vector<std::uint8_t> datagram(kDatagram, 7);
      double owed = 0;
      for (auto next = Clock::now(); !stop_; next += 5ms) {
        std::this_thread::sleep_until(next);
        owed += per_tick_;
        for (; owed >= 1; owed -= 1) {
          for (std::size_t i = 0; i < senders_.size(); ++i) senders_[i]->send(to_[i], datagram);
        }
      }
    });
  }

  void stop() {
    stop_ = true;
    if (pacer_.joinable()) pacer_.join();
    senders_.clear();
    receivers_.clear();
  }

  // MiB/s delivered to the receivers over `window`.
  double measure(std::chrono::milliseconds window) {
    const auto before = delivered_.load();
    const auto start = Clock::now();
    std::this_thread::sleep_for(window);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(delivered_.load() - before) / (1 << 20) / seconds;
  }

 private:
  static constexpr std::size_t kDatagram = 1200;
  const double per_tick_;  // datagrams per sender per 5 ms
  std::vector<std::unique_ptr<p2p::RelayClient>> senders_, receivers_;
  std::vector<p2p::EndpointId> to_;
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<bool> stop_{false};
  std::thread pacer_;
};

// Every attack at once, each on threads of its own, until `stop`.
class Attack {
 public:
  Attack(int port, double scale) : port_(port), scale_(scale) {}

  // `which` names the attacks to run ("pingers,stalled,records,connections").
  void start(const std::string& which) {
    const auto count = [&](int n) { return std::max(1, static_cast<int>(n * scale_)); };
    const auto wanted = [&](const char* name) { return which.find(name) != std::string::npos; };
    if (wanted("pingers")) {
      for (int i = 0; i < count(10); ++i) threads_.emplace_back([this, i] { pinger(static_cast<std::uint32_t>(i)); });
    }
    if (wanted("stalled")) threads_.emplace_back([this, n = count(8)] { stalled(n); });
    if (wanted("records")) {
      for (int i = 0; i < count(2); ++i) threads_.emplace_back([this, i] { records(static_cast<std::uint32_t>(i)); });
    }
    if (wanted("connections")) {
      for (int i = 0; i < count(2); ++i) threads_.emplace_back([this, i, n = count(1500)] { connections(i, n); });
    }
  }

  void stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  std::string summary() const {
    char text[512];
    std::snprintf(text, sizeof text,
                  "%llu pings of 65000 bytes sent by non-readers; %llu MiB of datagrams sent to non-readers; "
                  "%llu keys published records (%llu refused); %llu connections opened",
                  static_cast<unsigned long long>(pings_.load()), static_cast<unsigned long long>(fed_.load() >> 20),
                  static_cast<unsigned long long>(published_.load()),
                  static_cast<unsigned long long>(records_refused_.load()),
                  static_cast<unsigned long long>(opened_.load()));
    return text;
  }

 private:
  void hold() {
    while (!stop_) std::this_thread::sleep_for(20ms);
  }

  void pinger(std::uint32_t n) {
    auto client = RawRelayClient::connect(port_, "127.0.0.2", seed_of(2'000'000 + n));
    if (!client) return;
    const auto ping = p2p::relay::message(p2p::relay::Type::ping, std::string(65000, 'p'));
    for (int i = 0; i < 1100 && !stop_; ++i) {
      if (!(*client)->send(ping)) break;
      ++pings_;
    }
    hold();
    (*client)->drop();
  }

  void stalled(int count) {
    std::vector<std::unique_ptr<RawRelayClient>> sinks;
    for (int i = 0; i < count; ++i) {
      if (auto c = RawRelayClient::connect(port_, "127.0.0.3", seed_of(3'000'000 + static_cast<std::uint32_t>(i)))) {
        sinks.push_back(std::move(*c));
      }
    }
    auto feeder = RawRelayClient::connect(port_, "127.0.0.3", seed_of(3'999'999));
    if (!feeder || sinks.empty()) return;
    // 32 MiB to each non-reader, more than any queue should take for it.
    const std::string datagram(60000, 'd');
    for (int round = 0; round < 560 && !stop_; ++round) {
      for (auto& sink : sinks) {
        if (!(*feeder)->send(p2p::relay::message(p2p::relay::Type::send, sink->key(), datagram))) break;
        fed_ += datagram.size();
      }
    }
    hold();
    (*feeder)->drop();
    for (auto& sink : sinks) sink->drop();
  }

  void records(std::uint32_t n) {
    const std::string source = "127.0.0.4" + std::to_string(n % 10);
    for (std::uint32_t i = 0; !stop_ && i < 100'000; ++i) {
      const auto seed = seed_of(4'000'000 + n * 100'000 + i);
      auto client = RawRelayClient::connect(port_, source, seed);
      if (!client) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      auto large = testing::signed_record_of(seed, 65000);
      if (large) (*client)->send(p2p::relay::message(p2p::relay::Type::publish, *large));
      // A refusal arrives before the close; an accepted record has no answer.
      (*client)->send(p2p::relay::message(p2p::relay::Type::lookup, (*client)->key()));
      auto answer = (*client)->read();
      // Refused: a small record from the same key then, to fill the count instead.
      if (answer && !answer->empty() && answer->front() == static_cast<char>(p2p::relay::Type::refused)) {
        ++records_refused_;
        auto again = RawRelayClient::connect(port_, source, seed);
        if (!again) continue;
        client = std::move(again);
        auto small = testing::signed_record_of(seed, 100);
        if (small) (*client)->send(p2p::relay::message(p2p::relay::Type::publish, *small));
      }
      ++published_;
      (*client)->drop();
    }
  }

  // Opens `count` silent connections from one address, holds them two seconds, drops them; again.
  void connections(int n, int count) {
    const std::string source = "127.0.0.5" + std::to_string(n % 10);
    while (!stop_) {
      std::vector<int> held;
      for (int i = 0; i < count && !stop_; ++i) {
        const int fd = connect_from(source);
        if (fd < 0) break;
        ++opened_;
        held.push_back(fd);
      }
      for (int i = 0; i < 100 && !stop_; ++i) std::this_thread::sleep_for(20ms);
      for (int fd : held) ::close(fd);
    }
  }

  // A connected socket, or -1 when the relay's backlog takes no more within 200 ms.
  int connect_from(const std::string& source) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<std::uint16_t>(port_));
    pollfd wait{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
         (errno != EINPROGRESS || ::poll(&wait, 1, 200) != 1 ||
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0))) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  const int port_;
  const double scale_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::atomic<std::uint64_t> pings_{0}, fed_{0}, published_{0}, records_refused_{0}, opened_{0};
};

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  settings.relay = (std::filesystem::path(argv[0]).parent_path() / "kavor-relay").string();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      settings.relay_args.assign(argv + i + 1, argv + argc);
      break;
    }
    if (i + 1 >= argc) break;
    const char* value = argv[++i];
    if (arg == "--relay") settings.relay = value;
    if (arg == "--pairs") settings.pairs = std::max(1, std::atoi(value));
    if (arg == "--rate") settings.rate_mib_s = std::atof(value);
    if (arg == "--seconds") settings.seconds = std::max(2, std::atoi(value));
    if (arg == "--hostile") settings.hostile = std::atof(value);
    if (arg == "--fd-limit") settings.fd_limit = std::atoi(value);
    if (arg == "--rss-bound") settings.rss_bound_mib = std::atof(value);
    if (arg == "--attacks") settings.attacks = value;
  }
  // The flood holds thousands of sockets on this side.
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
  ::signal(SIGPIPE, SIG_IGN);

  RelayProcess relay;
  if (!relay.start(settings)) {
    std::fprintf(stderr, "the relay at %s did not start\n", settings.relay.c_str());
    return 1;
  }
  const std::string url = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/relay";
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });

  HonestTraffic honest(io, url, settings.pairs, settings.rate_mib_s);
  if (!honest.wait_connected()) {
    std::fprintf(stderr, "the honest clients did not connect\n");
    return 1;
  }
  honest.start();
  const auto window = std::chrono::milliseconds(settings.seconds * 1000);
  std::this_thread::sleep_for(1s);
  double cpu = relay.cpu_seconds();
  const double quiet = honest.measure(window);
  const double quiet_cpu = (relay.cpu_seconds() - cpu) / (settings.seconds);
  const auto quiet_rss = relay.rss_mib();

  Attack attack(relay.port(), settings.hostile);
  attack.start(settings.attacks);
  std::this_thread::sleep_for(2s);  // the attack builds up
  // A node that joins in the middle of it.
  p2p::RelayClientOptions newcomer_options;
  newcomer_options.url = url;
  p2p::RelayClient newcomer(io.get_executor(), seed_of(999), newcomer_options);
  double joined_ms = -1;
  std::thread joining([&, joined_at = Clock::now()] {
    for (auto until = joined_at + 10s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
      if (newcomer.connected()) {
        joined_ms = std::chrono::duration<double, std::milli>(Clock::now() - joined_at).count();
        break;
      }
    }
  });
  cpu = relay.cpu_seconds();
  const double attacked = honest.measure(window);
  const double attacked_cpu = (relay.cpu_seconds() - cpu) / (settings.seconds);
  joining.join();
  const auto attacked_rss = relay.rss_mib();
  attack.stop();
  std::this_thread::sleep_for(3s);
  const auto after_rss = relay.rss_mib();
  honest.stop();

  const double ratio = quiet > 0 ? attacked / quiet : 0;
  std::printf("honest: %d pairs, %.1f MiB/s offered in 1200-byte datagrams, %d s windows\n", settings.pairs,
              settings.rate_mib_s, settings.seconds);
  std::printf("quiet:  %.2f MiB/s delivered; relay RSS %.1f MiB, CPU %.0f%%\n", quiet, quiet_rss.first,
              quiet_cpu * 100);
  std::printf("attack (%s): %s\n", settings.attacks.c_str(), attack.summary().c_str());
  std::printf(
      "attack: %.2f MiB/s delivered, ratio %.2f (goal >= 0.80); relay RSS %.1f MiB, peak %.1f MiB "
      "(goal < %.0f MiB), CPU %.0f%%\n",
      attacked, ratio, attacked_rss.first, attacked_rss.second, settings.rss_bound_mib, attacked_cpu * 100);
  if (joined_ms >= 0) {
    std::printf("attack: a node joining mid-attack got in after %.0f ms\n", joined_ms);
  } else {
    std::printf("attack: a node joining mid-attack did not get in within 10 s\n");
  }
  std::printf("after:  relay RSS %.1f MiB 3 s after the attackers left\n", after_rss.first);
  for (const auto& line : relay.lines()) std::printf("relay said: %s", line.c_str());
  const bool met = ratio >= 0.8 && attacked_rss.second < settings.rss_bound_mib && joined_ms >= 0;
  std::printf("%s\n", met ? "goals met" : "goals NOT met");
  work.reset();
  io.stop();
  io_thread.join();
  return 0;
}
