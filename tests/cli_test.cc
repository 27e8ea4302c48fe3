// The command table, exercised by running the real executable.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "cli.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kavor {
namespace {

using testing::node_binary;
using testing::ProcessOptions;
using testing::run_process;

// Nothing in these tests may open a browser or find a real node on the default port.
ProcessOptions isolated() {
  ProcessOptions options;
  // Directories cannot be created under /proc, so both reading and saving the config fail here,
  // even when the tests run as root.
  options.env["KAVOR_CONFIG"] = "/proc/kavor-no-such-dir/kavor.toml";
  // A port with no listener keeps the start-up probe from finding a node that really runs on this
  // machine.
  options.env["KAVOR_UI_PORT"] = std::to_string(testing::free_tcp_port());
  // With no usable search path, a browser opener looked up by name cannot be found.
  options.env["PATH"] = "/nonexistent";
  // Bounds the wait should a child start serving instead of exiting.
  options.timeout = std::chrono::seconds(20);
  return options;
}

TEST(CommandLine, HelpPrintsTheUsageExactly) {
  for (const char* flag : {"-h", "--help"}) {
    auto r = run_process({node_binary(), flag}, isolated());
    EXPECT_EQ(r.exit_code, 0) << flag;
    EXPECT_EQ(r.out, cli::usage_text) << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
}

TEST(CommandLine, UsageTextStartsAndEndsAsDocumented) {
  EXPECT_TRUE(cli::usage_text.starts_with("kavor-node \u2014 contribute a machine to the network\n\n"));
  EXPECT_TRUE(cli::usage_text.ends_with("which is correct for a coordinator that admits everyone.\n"));
}

// Command names are matched exactly, so "Init" and the empty string are unknown too. The complaint
// goes to stderr and the usage to stdout, and the extra argument changes neither.
TEST(CommandLine, UnknownCommandsAreQuotedAndShowUsage) {
  struct Case {
    std::string arg;
    std::string quoted;
  } cases[] = {
      {"help", "\"help\""},
      {"", "\"\""},
      {"Init", "\"Init\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
  };
  for (const auto& c : cases) {
    auto r = run_process({node_binary(), c.arg, "ignored"}, isolated());
    EXPECT_EQ(r.exit_code, 1) << c.arg;
    EXPECT_EQ(r.err, "unknown command " + c.quoted + "\n\n") << c.arg;
    EXPECT_EQ(r.out, cli::usage_text) << c.arg;
  }
}

TEST(CommandLine, DrainIsRefusedWithItsMessage) {
  auto r = run_process({node_binary(), "drain"}, isolated());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: not implemented: stop a running `kavor-node run` with Ctrl-C, which drains before "
            "deregistering. A separate drain command needs a control socket (v1).\n");
}

// The config path is echoed in the error, so a newline or escape sequence in the variable could
// forge a second line. Both must come out as visible escapes.
TEST(CommandLine, TheErrorLineIsOneLineWhateverTheErrorQuotes) {
  auto options = isolated();
  options.env["KAVOR_CONFIG"] = "/proc/kavor-no-such\n[1] forged\x1b[31m/kavor.toml";
  auto r = run_process({node_binary(), "status"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "error: no config at /proc/kavor-no-such\\n[1] forged\\x1b[31m/kavor.toml: No such file or directory. "
            "Run `kavor-node init` first\n");
}

TEST(CommandLine, EnvironmentPathsThatAreNotUtf8CountAsUnset) {
  testing::TempDir home;
  auto options = isolated();
  options.env["KAVOR_CONFIG"] = (home.path() / "bad\xff.toml").string();
  // Without a value here the lookup moves on to HOME, whose .config directory the expected message
  // names.
  options.env["XDG_CONFIG_HOME"] = std::nullopt;
  options.env["HOME"] = home.path().string();
  auto r = run_process({node_binary(), "status"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: no config at " + (home.path() / ".config/kavor/kavor.toml").string() +
                       ": No such file or directory. Run `kavor-node init` first\n");
}

// A one-shot HTTP service on 127.0.0.1 answering every connection with `reply`.
class FakePage {
 public:
  explicit FakePage(std::string reply) : reply_(std::move(reply)) {
    // The socket is listening and port_ is filled in before the thread starts, so a test can
    // connect as soon as the constructor returns.
    fd_ = testing::listen_loopback(port_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) break;
        char buf[1024];
        std::string request;
        // A request may arrive in several reads, so they are gathered until the blank line that
        // ends the headers. End of stream or a read error stops the loop with whatever came.
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        {
          // The request is recorded before the reply is written, so a client that has its answer
          // can count on requests() already holding what it sent.
          std::lock_guard lock(mutex_);
          requests_ += request;
        }
        (void)!::write(c, reply_.data(), reply_.size());
        ::close(c);
      }
    });
  }
  ~FakePage() {
    // The flag is set before the shutdown, which on Linux wakes a blocked accept. The join must
    // come last, since the thread uses the members until it leaves its loop.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string requests_;  // written by the serving thread, read by the test's
  std::thread thread_;
};

TEST(DefaultStart, ARunningNodeIsOpenedInsteadOfStartingAnother) {
  FakePage page("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"coordinator_url\":\"ws://x\"}");
  auto options = isolated();
  // Replaces the free port from isolated(), so the child's probe reaches the fake page.
  options.env["KAVOR_UI_PORT"] = std::to_string(page.port());
  auto r = run_process({node_binary(), "--no-browser"}, options);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Kavor is already running \u2014 opening http://127.0.0.1:" + std::to_string(page.port()) + "\n");
  EXPECT_EQ(r.err, "");
}

// A 200 reply alone is not enough: the body lacks "coordinator_url", so the child must carry on as
// if no node were there. The unknown flag "-x" does not stop it from taking the default start
// either.
TEST(DefaultStart, AnotherServiceWithoutTheMarkerDoesNotCount) {
  FakePage page("HTTP/1.1 200 OK\r\n\r\n{\"status\":\"ok\"}");
  auto options = isolated();
  options.env["KAVOR_UI_PORT"] = std::to_string(page.port());
  auto r = run_process({node_binary(), "-x"}, options);
  EXPECT_EQ(r.out.find("already running"), std::string::npos);
  EXPECT_EQ(r.exit_code, 1);  // it went on to set up, which cannot write its config here
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
}

TEST(DefaultStart, ProbeSendsExactlyTheStatusRequest) {
  // The body is just the quoted marker with no JSON object around it, and that already counts as a
  // running node.
  FakePage page("HTTP/1.1 200 OK\r\n\r\n\"coordinator_url\"");
  EXPECT_TRUE(cli::node_already_running(static_cast<std::uint16_t>(page.port())));
  // Compares the raw bytes, so header order, line endings and the closing blank line are all
  // fixed. A second probe would also show up, as requests are appended.
  EXPECT_EQ(page.requests(), "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(page.port()) +
                                 "\r\nConnection: close\r\n\r\n");
  // A refused connection must read as "not running" rather than as an error.
  EXPECT_FALSE(cli::node_already_running(static_cast<std::uint16_t>(testing::free_tcp_port())));
}

}  // namespace
}  // namespace kavor
