/*
 * Runs real programs through process::capture and compares their output, exit status and start
 * errors, then looks at what a child inherits from its parent. The inheritance test spoils the
 * parent's signal state and leaves a descriptor open, and lets the child report on itself through
 * /proc. The last test lowers this process's descriptor limit and expects it to be raised again.
 * Signal state and limits are process-wide, so their old values are saved first and put back
 * afterwards.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "support/temp_dir.h"

namespace kavor {
namespace {

using process::SpawnOptions;

// Lookup on PATH is off by default: the table runs plain "sh" both ways, and without this option
// it fails with no_such_file_or_directory.
SpawnOptions on_path() {
  SpawnOptions options;
  options.search_path = true;
  return options;
}

TEST(Capture, OutputStatusAndStartFailures) {
  testing::TempDir dir;
  testing::write_file(dir / "not-executable", "#!/bin/sh\necho no\n");
  SpawnOptions quiet_errors = on_path();
  quiet_errors.null_stderr = true;
  // A row with an error must fail to start, and its output and status are then ignored. Status
  // reads as signaled, code, signal: {false, 3, 0} is a plain exit with 3, and {true, 0, SIGKILL}
  // a death by signal with the code left at 0.
  struct Case {
    std::string name;
    std::filesystem::path program;
    std::vector<std::string> args;
    SpawnOptions options;
    std::string output;
    process::ExitStatus status;
    std::optional<std::errc> error;
  } cases[] = {
      {"a path", "/bin/sh", {"sh", "-c", "echo out"}, {}, "out\n", {}, {}},
      {"a name looked up on PATH", "sh", {"sh", "-c", "echo out; exit 3"}, on_path(), "out\n", {false, 3, 0}, {}},
      {"argv[0] defaults to the program", "/bin/sh", {}, {}, "", {}, {}},
      {"standard error to /dev/null", "sh", {"sh", "-c", "echo gone >&2; echo kept"}, quiet_errors, "kept\n", {}, {}},
      {"killed by a signal", "sh", {"sh", "-c", "kill -9 $$"}, on_path(), "", {true, 0, SIGKILL}, {}},
      {"a name not on PATH", "kavor-no-such-program", {}, on_path(), "", {}, std::errc::no_such_file_or_directory},
      {"a name without lookup", "sh", {"sh", "-c", "true"}, {}, "", {}, std::errc::no_such_file_or_directory},
      {"a file that may not run", dir / "not-executable", {}, {}, "", {}, std::errc::permission_denied},
  };
  for (const auto& c : cases) {
    SpawnOptions options = c.options;
    // End of file at once makes that shell exit with 0 instead of waiting for input.
    options.null_stdin = true;  // "argv[0] defaults" runs sh reading a script from its stdin
    auto ran = process::capture(c.program, c.args, options);
    if (c.error) {
      ASSERT_FALSE(ran) << c.name;
      EXPECT_TRUE(ran.error() == *c.error) << c.name << ": " << ran.error().message();
      continue;
    }
    ASSERT_TRUE(ran) << c.name << ": " << ran.error().message();
    EXPECT_EQ(ran->output, c.output) << c.name;
    EXPECT_EQ(ran->status.signaled, c.status.signaled) << c.name;
    EXPECT_EQ(ran->status.code, c.status.code) << c.name;
    EXPECT_EQ(ran->status.signal, c.status.signal) << c.name;
  }
}

TEST(Capture, AChildStartsWithDefaultSignalsAndOnlyTheStandardDescriptors) {
  // Blocked and ignored signals survive an exec, unlike handlers, so without a reset in the child
  // they would show up in its status lines.
  sigset_t blocked, previous_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);
  struct sigaction ignore {
  }, previous_int{}, previous_pipe{}, previous_rt{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGINT, &ignore, &previous_int), 0);
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous_pipe), 0);
  ASSERT_EQ(sigaction(SIGRTMIN, &ignore, &previous_rt), 0);
  // Without O_CLOEXEC, and above the descriptors ls opens for itself.
  const int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  // F_DUPFD returns the lowest free descriptor from 77 up, with close-on-exec clear, so the child
  // would keep it unless it is closed on purpose.
  const int inherited = ::fcntl(null_fd, F_DUPFD, 77);
  ::close(null_fd);
  ASSERT_GE(inherited, 77);

  // grep and ls each read their own /proc/self, so they report what reached them through the
  // shell.
  auto ran =
      process::capture("sh", {"sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/self/fd"}, on_path());

  ::close(inherited);
  // Restored before any check on the result, because a failed ASSERT returns and would leave the
  // signals altered for later tests.
  sigaction(SIGINT, &previous_int, nullptr);
  sigaction(SIGPIPE, &previous_pipe, nullptr);
  sigaction(SIGRTMIN, &previous_rt, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);

  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_NE(ran->output.find("SigBlk:\t0000000000000000\n"), std::string::npos) << ran->output;
  // The two real-time signals the C library reserves for itself cannot be reset from a program,
  // so an ignore inherited from whoever started the tests may remain on them.
  const auto ignored_at = ran->output.find("SigIgn:\t");
  ASSERT_NE(ignored_at, std::string::npos) << ran->output;
  // The label and its tab take 8 characters, followed by 16 hexadecimal digits. Signal n is bit
  // n-1, so an ignored SIGINT (2) would show as 0x2 and SIGPIPE (13) as 0x1000.
  const auto ignored = std::stoull(ran->output.substr(ignored_at + 8, 16), nullptr, 16);
  const unsigned long long reserved = (1ULL << (32 - 1)) | (1ULL << (33 - 1));
  EXPECT_EQ(ignored & ~reserved, 0u) << ran->output;
  // The newlines on both sides match a whole line of the listing, so 77 is not found inside 177.
  EXPECT_EQ(ran->output.find("\n" + std::to_string(inherited) + "\n"), std::string::npos) << ran->output;
}

// A soft descriptor limit below the hard one (systemd's 1024 under 524288, say) is lifted to it.
TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // A hard limit of at least 512 leaves a clear gap above the 256 set below, so the raise is
  // visible.
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 512) GTEST_SKIP() << "no room below the hard limit";
  rlimit lowered = before;
  // Only the soft limit drops. The hard one is kept, because an unprivileged process could not
  // raise it again.
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const auto raised = process::raise_descriptor_limit();
  rlimit after{};
  // Read back from the kernel, so the limit in force and the returned value are checked
  // separately.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(raised, std::optional<std::uint64_t>(before.rlim_max));
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace kavor
