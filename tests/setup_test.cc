// The setup commands, run as the real executable in a sandbox: `init` (piped and at a
// terminal), `set`, `status`, and the first-run setup of the default start.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>

#include "commands.h"
#include "config.h"
#include "console.h"
#include "identity.h"
#include "profile.h"
#include "setup.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "web/fake_http.h"

// POSIX leaves this declaration to the program. Terminal's constructor walks it to copy the test
// process's environment for its child.
extern char** environ;

namespace kavor {
namespace {

using testing::ProcessResult;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The init and status tests both match this text to the byte, so a change of wording in the node
// has to be made here as well.
const std::string kNoEngineHint =
    "no engine found. A packaged download carries one in `engine` beside the node, so if the executable was "
    "moved out of the folder it unpacked into, move it back. Otherwise build llama.cpp with the RPC backend "
    "\u2014 no published build ships it \u2014 and set KAVOR_ENGINE_BIN to it.";

// Shared by the 12 GB and the -1 cases of the set table, because both lie below the 16 GB that
// this line asks for.
const std::string kNotWholeCoding =
    "  not whole: coding           needs 16.0 GB \u2014 a coding model served whole needs 16GB+\n";
// Besides being expected text, this acts as a switch in the set table: a case whose output ends
// with it is compared whole, and the others just as a prefix.
const std::string kRestart = "\nRestart the node for this to take effect.\n";

// A private config, key, cache and PATH (holding only a fake 24 GiB nvidia-smi, no xdg-open).
class Sandbox {
 public:
  // The directory has to exist before the script goes into it, and the script needs its execute
  // bit before a node can start it.
  Sandbox() {
    std::filesystem::create_directory(dir_ / "bin");
    // The script reports 24576 MiB, which the node shows as 24.0 GB. It names its shell by
    // absolute path and uses the shell's own echo, so it still works when PATH holds nothing but
    // this directory.
    write_file(dir_ / "bin" / "nvidia-smi", "#!/bin/sh\necho 'Test GPU, 24576'\n");
    ::chmod((dir_ / "bin" / "nvidia-smi").c_str(), 0755);
    // This assignment replaces the whole map, so the cache and PATH entries have to come after it
    // or they would be lost.
    env_ = testing::node_options(dir_.path()).env;
    env_["KAVOR_CACHE_DIR"] = (dir_ / "cache").string();
    env_["PATH"] = (dir_ / "bin").string();
  }

  std::filesystem::path config_path() const { return dir_ / "kavor.toml"; }
  std::filesystem::path key_path() const { return dir_ / "node.key"; }
  const TempDir& dir() const { return dir_; }
  std::map<std::string, std::optional<std::string>>& env() { return env_; }

  // Runs the node with standard input a pipe holding `input`.
  ProcessResult run(std::vector<std::string> args, std::string input = "") const {
    // The arguments are given without the program name, which is put in front below. A node that
    // hangs is bounded by the 20 second timeout.
    testing::ProcessOptions options;
    options.env = env_;
    options.stdin_text = std::move(input);
    options.timeout = std::chrono::seconds(20);
    args.insert(args.begin(), testing::node_binary());
    return testing::run_process(args, options);
  }

  // A config that does not load records a test failure but does not stop the test: the caller goes
  // on with a default Config, and its later comparisons may then fail too.
  Config load() const {
    auto config = config::load(config_path());
    EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().message());
    return config ? *config : Config{};
  }

  // The machine as the node sees it inside this sandbox.
  profile::Profile profile() const {
    // The old value is copied into a string because setenv can invalidate the pointer getenv
    // returned. PATH belongs to the whole process, so it is changed just for the detection and put
    // back straight after.
    std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", env_.at("PATH")->c_str(), 1);
    auto p = profile::detect();
    ::setenv("PATH", old.c_str(), 1);
    return p;
  }

 private:
  TempDir dir_;
  std::map<std::string, std::optional<std::string>> env_;
};

// The node at a pseudo-terminal: reads what it shows, types answers.
class Terminal {
 public:
  // Builds the child's environment from this process's own plus the changes: a name with a value
  // is set or replaced, and a name without one is removed. All of this happens before the fork, so
  // the child has little left to do but exec.
  Terminal(const std::map<std::string, std::optional<std::string>>& env_changes, std::vector<std::string> args) {
    std::map<std::string, std::string> merged;
    // Splits at the first equals sign, since a value may contain more of them: "A=b=c" gives the
    // name A and the value "b=c".
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env_changes) {
      if (value)
        merged[name] = *value;
      else
        merged.erase(name);
    }
    std::vector<std::string> env;
    for (const auto& [name, value] : merged) env.push_back(name + "=" + value);
    args.insert(args.begin(), testing::node_binary());
    // Returns in both processes. The child sees 0 and has the new terminal as its standard input,
    // output and error; the parent gets the child's pid and the other end of the terminal in
    // master_.
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      // execve needs arrays that end in a null pointer. The pointers refer to the strings in args
      // and env, which stay unchanged until the exec. If the exec fails, _exit ends the child
      // without running the test program's exit handlers, and finish() reports 127.
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  // A failed ASSERT can leave a test before finish(), so a child still running is killed and
  // reaped here. After finish() the pid may already belong to another process, which is why
  // reaped_ is checked first.
  ~Terminal() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  // Reads until `marker` has appeared `count` times in the output; false on timeout or end.
  bool wait_for(const std::string& marker, int count = 1) {
    // One deadline covers the whole wait, so a node that keeps printing without showing the marker
    // still runs out of time after 15 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The count runs over all output since the start, not just what is new. To wait for a second
    // question, the caller therefore asks for two occurrences, not for one more.
    while (occurrences(marker) < count) {
      if (!read_some(deadline)) return false;
    }
    return true;
  }

  // A failed ASSERT returns from this function alone, so the test itself goes on to its next step.
  void type(const std::string& text) { ASSERT_EQ(::write(master_, text.data(), text.size()), ssize_t(text.size())); }

  // Reads to the end and returns the exit status.
  int finish() {
    // The output is drained before waitpid because a child with more to write can block on a full
    // terminal buffer and would then never exit. Draining also completes raw_ for the checks that
    // follow.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (read_some(deadline)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    // A child that was ended by a signal has no exit status and gives -1, which no normal exit can
    // return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // What the terminal showed, with its line ends made plain.
  std::string output() const {
    // The terminal turns each newline the node writes into a carriage return and a newline. A
    // carriage return is dropped just in that pair, so "a\r\nb\rc" becomes "a\nb\rc" and one the
    // node printed by itself stays visible to the checks.
    std::string out;
    for (std::size_t i = 0; i < raw_.size(); ++i) {
      if (raw_[i] == '\r' && i + 1 < raw_.size() && raw_[i + 1] == '\n') continue;
      out += raw_[i];
    }
    return out;
  }

 private:
  // Searches the whole output again on each call, so a marker that arrived split over two reads is
  // still found once its second half is in.
  int occurrences(const std::string& marker) const {
    int n = 0;
    std::string out = output();
    for (auto at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) ++n;
    return n;
  }

  // Does one poll and one read, appending up to 4096 bytes. Timeout, error and end of output all
  // give false, so callers cannot tell them apart and have to judge by the output or the exit
  // status.
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    // The remaining time is cut to whole milliseconds, so less than one counts as expired. Without
    // that check a negative value could reach poll, which takes it as a wait without end.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the node has exited
    raw_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // The -1 here and in pid_ stands for nothing opened and no child started, and the destructor
  // skips both steps for it.
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string raw_;
};

// The very end of the question, trailing spaces included. Once it has appeared the whole question
// has been printed, so it serves both as the signal to type and as the thing to count.
const std::string kQuestionEnd = "\x1b[1mquit\x1b[0m [q]  ";

// The pipe holds "q", which would mean quit at a terminal. That the config is written all the same
// shows that piped input is not taken as an answer.
TEST(Init, PipedAcceptsWithoutAskingAndPrintsNoStyles) {
  Sandbox box;
  auto r = box.run({"init"}, "q\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);

  auto profile = box.profile();
  // Has to follow the run, so that the identity comes from the key file init left behind. Its
  // first 16 characters are then compared with the ones init printed.
  auto id = Identity::load_or_create(box.key_path());
  ASSERT_TRUE(id.has_value());
  const std::string path = box.config_path().string();
  // The output is checked in two parts. This end is known to the character, while the part before
  // it also describes the host machine and is checked piece by piece.
  const std::string tail =
      "\nnon-interactive: accepting the suggestion\n"
      "\nWrote " +
      path + "\nNode identity: " + id->iroh_id().substr(0, 16) +
      "\n"
      "\nnext: " +
      kNoEngineHint + "\nOr edit " + path + ".\n" + console::next_steps_text(false);
  // This has to be an ASSERT: if the output were shorter than the tail, the subtraction on the
  // next line would wrap around to a huge length.
  ASSERT_TRUE(r.out.ends_with(tail)) << r.out;
  const std::string head = r.out.substr(0, r.out.size() - tail.size());
  EXPECT_TRUE(head.starts_with("\nDetected   Test GPU \u00b7 24.0 GB \u00b7 ")) << head;
  EXPECT_NE(head.find("\nSuggested allocation"), std::string::npos);
  EXPECT_NE(head.find("  vram                  22.0 GB of 24.0 GB "), std::string::npos) << head;
  EXPECT_TRUE(
      head.ends_with("\nServes whole: embeddings, transcription, small instruct, coding\n"
                     "Can also be a stage: holds part of a model too large for ANY single machine \u2014 "
                     "every token passes through you\n"))
      << head;

  auto config = box.load();
  // Beyond the fake GPU the suggestion depends on the host, so the expected value is computed here
  // from the same detection. The fixed 22.0 below guards the GPU part against an error shared by
  // both sides.
  EXPECT_EQ(config.allocation, AllocationFile::from_allocation(allocation::suggest(profile).allocation));
  EXPECT_EQ(config.allocation.vram_gb, 22.0);
  EXPECT_EQ(config.coordinator_url, "ws://127.0.0.1:8080/internal/node");
  EXPECT_EQ(config.serve_url, "http://127.0.0.1:18080");
  EXPECT_EQ(config.engine.bin_dir, "");
  EXPECT_EQ(config.engine.cache_dir, (box.dir() / "cache").string());
  EXPECT_FALSE(config.node_id.has_value());
  EXPECT_TRUE(config.search_enabled);
  EXPECT_EQ(std::filesystem::file_size(box.key_path()), 32u);
}

TEST(Init, RunTwiceKeepsWhatTheOwnerAndCoordinatorStored) {
  Sandbox box;
  auto first = box.run({"init"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string key_before = read_file(box.key_path());

  // Gives the fields values that differ from what the first init wrote, so that a field kept by
  // the second init can be told from one written afresh.
  Config stored = box.load();
  stored.node_id = "node-7";
  stored.search_enabled = false;
  stored.search_url = "https://search.example/";
  stored.location = LocationFile{51.5, -0.1, "London"};
  stored.access.client_id = "id.access";
  stored.access.client_secret = proto::Secret("access-secret");
  stored.join_token = proto::Secret("join-token-0123456789");
  stored.coordinator_url = "ws://127.0.0.1:9/old";
  stored.serve_url = "http://127.0.0.1:1";
  stored.engine = {"/old/bin", "/old/cache"};
  stored.allocation.vram_gb = 3;
  ASSERT_TRUE(config::save(box.config_path(), stored).has_value());

  // The addresses and the engine directory come from the environment on each init, so these have
  // to replace the old stored ones, unlike the node id, search, location, access and join token.
  box.env()["KAVOR_COORDINATOR"] = "wss://coordinator.example/internal/node";
  box.env()["KAVOR_SERVE_URL"] = "http://127.0.0.1:18181";
  box.env()["KAVOR_ENGINE_BIN"] = "";
  auto second = box.run({"init"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // The label with its trailing space is 15 characters long, so the slice starts right at the
  // identity and takes the 16 characters that are shown.
  EXPECT_NE(second.out.find("Node identity: " + first.out.substr(first.out.find("Node identity: ") + 15, 16)),
            std::string::npos);
  EXPECT_EQ(read_file(box.key_path()), key_before);

  Config again = box.load();
  EXPECT_EQ(again.node_id, stored.node_id);
  EXPECT_EQ(again.search_enabled, false);
  EXPECT_EQ(again.search_url, stored.search_url);
  EXPECT_EQ(again.location, stored.location);
  EXPECT_EQ(again.access, stored.access);
  EXPECT_EQ(again.join_token, stored.join_token);
  EXPECT_EQ(again.coordinator_url, "wss://coordinator.example/internal/node");
  EXPECT_EQ(again.serve_url, "http://127.0.0.1:18181");
  EXPECT_EQ(again.engine.bin_dir, "");
  EXPECT_EQ(again.engine.cache_dir, (box.dir() / "cache").string());
  // The stored 3 GB is gone: init makes its suggestion anew instead of keeping an earlier
  // allocation.
  EXPECT_EQ(again.allocation.vram_gb, 22.0);
}

TEST(Init, ABadCoordinatorAddressWritesNothing) {
  Sandbox box;
  // The scheme is the same as in the default address, but that one is loopback and this one is
  // not. With both files absent afterwards, the address must have been refused before the key or
  // the config was written.
  box.env()["KAVOR_COORDINATOR"] = "ws://192.0.2.10/internal/node";
  auto r = box.run({"init"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("error: a coordinator on the internet has to use an encrypted connection")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(box.config_path()));
  EXPECT_FALSE(std::filesystem::exists(box.key_path()));
}

TEST(Init, AtATerminalAsksAndObeysTheAnswer) {
  // The answers " Y " and "QUIT" show that spaces around an answer and its letter case do not
  // matter. The byte 0x04 is the terminal's end-of-file character, which at the start of a line
  // gives the node an end of input instead of text.
  struct Case {
    const char* what;
    std::vector<std::string> answers;  // typed one after another, each after a question
    int questions;                     // how many times the question is asked
    const char* expect;                // a line the node prints afterwards
    std::optional<double> vram;        // stored vram_gb; none: nothing written
  } cases[] = {
      {"padded yes", {" Y \n"}, 1, "\nWrote ", 22.0},
      {"enter", {"\n"}, 1, "\nWrote ", 22.0},
      {"start empty", {"0\n"}, 1, "\nStarting empty. Raise each ceiling with `kavor-node set`.\n", 0.0},
      {"quit", {"q\n"}, 1, "\nNothing written.\n", std::nullopt},
      {"end of input", {"\x04"}, 1, "\nNothing written.\n", std::nullopt},
      {"not understood, then quit", {"n\n", "QUIT\n"}, 2, "  \x1b[2mdid not understand \"n\"\x1b[0m\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    Terminal term(box.env(), {"init"});
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      // An answer is typed just after its own question is complete. In the last case "n" waits for
      // one question and "QUIT" for two, so the second answer cannot be sent before the first was
      // refused.
      ASSERT_TRUE(term.wait_for(kQuestionEnd, static_cast<int>(i) + 1)) << term.output();
      term.type(c.answers[i]);
    }
    EXPECT_EQ(term.finish(), 0) << term.output();
    const std::string out = term.output();
    EXPECT_TRUE(out.starts_with("\n\x1b[1mDetected\x1b[0m   Test GPU \u00b7 24.0 GB \u00b7 ")) << out;
    EXPECT_NE(out.find("\x1b[32mServes whole:\x1b[0m embeddings"), std::string::npos);
    EXPECT_NE(out.find("\n\n\x1b[1mAccept\x1b[0m [Y]   \x1b[1medit\x1b[0m any value with `kavor-node set`   "
                       "\x1b[1mstart empty\x1b[0m [0]   \x1b[1mquit\x1b[0m [q]  "),
              std::string::npos)
        << out;
    int asked = 0;
    // Counted again after the node has ended, because wait_for proves just a minimum and would not
    // notice one question too many.
    for (auto at = out.find(kQuestionEnd); at != std::string::npos; at = out.find(kQuestionEnd, at + 1)) ++asked;
    EXPECT_EQ(asked, c.questions);
    EXPECT_NE(out.find(c.expect), std::string::npos) << out;
    // Tests whether a value is present, not whether it is nonzero: starting empty expects 0.0 and
    // still has to find a written config, while the cases without a value expect none.
    if (c.vram) {
      EXPECT_EQ(box.load().allocation.vram_gb, *c.vram);
      EXPECT_NE(out.find("\x1b[1mkavor-node run\x1b[0m      join the network"), std::string::npos);
    } else {
      EXPECT_FALSE(std::filesystem::exists(box.config_path()));
    }
  }
}

TEST(Set, ParsesStoresAndReports) {
  // A null stored check skips the look at the file. The odd suffixes pin the order of stripping:
  // "12 gbGBGB" works because each GB comes off before gb, while "12GBgb" loses gb and is left
  // with "12GB". The file keeps the raw number even where the report clamps it: -1 shows as 0, and
  // infinity as 17179869184.0 GB, which is 2^64 bytes.
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the whole standard error; empty for success
    std::string out;  // expected standard output (only checked when not empty)
    std::function<bool(const AllocationFile&)> stored;
  } cases[] = {
      {{"vram", "12GB"}, "", "", [](auto& a) { return a.vram_gb == 12; }},
      {{"vram", "12 gb"}, "", "", [](auto& a) { return a.vram_gb == 12; }},
      {{"vram", "12"},
       "",
       "  vram 12.0 GB\n\n  now qualifies for: embeddings, transcription, small_instruct\n"
       "  and can be a stage in a partitioned group\n" +
           kNotWholeCoding + kRestart,
       [](auto& a) { return a.vram_gb == 12; }},
      {{"vram", "12 gbGBGB"}, "", "", [](auto& a) { return a.vram_gb == 12; }},
      {{"vram", "12GBgb"}, "error: \"12GBgb\" is not a number of gigabytes\n", "", nullptr},
      {{"vram", "12Gb"}, "error: \"12Gb\" is not a number of gigabytes\n", "", nullptr},
      {{"vram", ""}, "error: \"\" is not a number of gigabytes\n", "", nullptr},
      {{"vram", "-1"},
       "",
       "  vram 0\n\n  now qualifies for: nothing whole\n"
       "  not whole: embeddings       needs 2.0 GB \u2014 an embedding model is ~1.2GB at 4-bit\n"
       "  not whole: transcription    needs 4.0 GB \u2014 a transcription model is ~3GB\n"
       "  not whole: small_instruct   needs 6.0 GB \u2014 a small instruct model is ~5GB at 4-bit\n" +
           kNotWholeCoding + kRestart,
       [](auto& a) { return a.vram_gb == -1; }},
      {{"vram", "1.5"},
       "",
       "  vram 1.5 GB\n  warning: below 2.0 GB, too small to be useful as a stage \u2014 every token still costs "
       "a full round trip to this machine\n\n  now qualifies for: nothing whole\n  too small to be a useful stage\n",
       [](auto& a) { return a.vram_gb == 1.5; }},
      {{"vram", "1e400"},
       "",
       "  vram 17179869184.0 GB\n  warning: 17179869184.0 GB is more than this machine has",
       [](auto& a) { return std::isinf(a.vram_gb) && a.vram_gb > 0; }},
      {{"vram", "1e-400 GB"}, "", "  vram 0\n\n", [](auto& a) { return a.vram_gb == 0; }},
      {{"vram", "25"},
       "",
       "  vram 25.0 GB\n  warning: 25.0 GB is more than this machine has (24.0 GB); the engine will fail to load\n",
       nullptr},
      {{"ram", "+3e0GB"}, "", "  ram 3.0 GB\n\n  now qualifies for:", [](auto& a) { return a.ram_gb == 3; }},
      {{"disk", "0.5 GB"}, "", "  disk 0.5 GB\n\n", [](auto& a) { return a.disk_gb == 0.5; }},
      {{"threads", "+8"}, "", "  threads 8\n", [](auto& a) { return a.threads == 8u; }},
      {{"threads", "4294967295"},
       "",
       "  threads 4294967295\n  warning: all your cores; the machine will feel slow while serving\n",
       [](auto& a) { return a.threads == 4294967295u; }},
      {{"threads", "-8"}, "error: \"-8\" is not a thread count\n", "", nullptr},
      {{"threads", ""}, "error: \"\" is not a thread count\n", "", nullptr},
      {{"threads", "4294967296"}, "error: \"4294967296\" is not a thread count\n", "", nullptr},
      {{"threads", " 8"}, "error: \" 8\" is not a thread count\n", "", nullptr},
      {{"schedule", "Always"}, "error: schedule must be always, idle_only or window, not \"Always\"\n", "", nullptr},
      {{"schedule", "always"},
       "",
       "  schedule always\n  warning: this machine will serve while you use it\n\n  now qualifies for: embeddings, "
       "transcription, small_instruct, coding\n  and can be a stage in a partitioned group\n" +
           kRestart,
       [](auto& a) { return a.schedule == "always"; }},
      {{"schedule", "idle_only"}, "", "  schedule idle_only\n\n", [](auto& a) { return a.schedule == "idle_only"; }},
      {{"upload", "10"}, "error: unknown setting \"upload\"\n", "", nullptr},
      {{"vram"}, "error: usage: kavor-node set <vram|ram|threads|disk|schedule> <value>\n", "", nullptr},
      {{"vram", "1", "2"}, "error: usage: kavor-node set <vram|ram|threads|disk|schedule> <value>\n", "", nullptr},
  };
  // The cases share one config and run in order, so earlier ones matter: "schedule always" lists
  // coding because the last vram stored before it was 25. Moving or adding a vram case can change
  // what later cases print.
  Sandbox box;
  ASSERT_EQ(box.run({"init"}).exit_code, 0);
  for (const auto& c : cases) {
    std::string what = "set";
    for (const auto& a : c.args) what += " [" + a + "]";
    SCOPED_TRACE(what);
    // Read anew for each case, since the successful ones before it have changed the file. A
    // refused value has to leave these bytes exactly as they were.
    const std::string before = read_file(box.config_path());
    std::vector<std::string> args{"set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = box.run(args);
    EXPECT_EQ(r.err, c.err);
    if (!c.err.empty()) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(read_file(box.config_path()), before);
      continue;
    }
    EXPECT_EQ(r.exit_code, 0);
    // Short expectations stop before text that depends on the host, such as its core count or
    // memory, so they are compared as a prefix.
    if (c.out.ends_with(kRestart)) {
      EXPECT_EQ(r.out, c.out);
    } else {
      EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
    }
    EXPECT_TRUE(r.out.ends_with(kRestart));
    if (c.stored) {
      EXPECT_TRUE(c.stored(box.load().allocation)) << read_file(box.config_path());
    }
  }
}

TEST(Set, RewritesHandEditsWithTheFixedHeader) {
  Sandbox box;
  ASSERT_EQ(box.run({"init"}).exit_code, 0);
  // The note goes in front of the header and the remark after the last value, so the checks below
  // cover both ends of the file.
  write_file(box.config_path(), "# my own notes\n" + read_file(box.config_path()) + "\n# trailing remark\n");
  auto r = box.run({"set", "vram", "8"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string text = read_file(box.config_path());
  EXPECT_TRUE(text.starts_with(config::header));
  EXPECT_EQ(text.find("my own notes"), std::string::npos);
  EXPECT_EQ(text.find("trailing remark"), std::string::npos);
  EXPECT_EQ(box.load().allocation.vram_gb, 8);
}

TEST(Set, WithoutAConfigFails) {
  Sandbox box;
  auto r = box.run({"set", "vram", "8"});
  EXPECT_EQ(r.exit_code, 1);
  // Just the start is compared, because the reason after the path is not part of what this test
  // fixes.
  EXPECT_TRUE(r.err.starts_with("error: no config at " + box.config_path().string() + ": ")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(box.config_path()));
}

TEST(Status, ReportsTheFileAndTheNodeIdOnceStored) {
  Sandbox box;
  auto missing = box.run({"status"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(missing.err.starts_with("error: no config at " + box.config_path().string() + ": ")) << missing.err;
  EXPECT_TRUE(missing.err.ends_with(". Run `kavor-node init` first\n")) << missing.err;

  ASSERT_EQ(box.run({"init"}).exit_code, 0);
  auto before = box.run({"status"});
  ASSERT_EQ(before.exit_code, 0) << before.err;
  EXPECT_TRUE(before.out.starts_with("\nDetected   Test GPU \u00b7 24.0 GB \u00b7 ")) << before.out;
  // Ram, threads and disk were suggested from the host's hardware, so their expected text is taken
  // from the stored config. Vram is written out because the fake GPU fixes it.
  const std::string contributing =
      "\nContributing\n"
      "  vram       22.0 GB\n"
      "  ram        " +
      allocation::gb(box.load().allocation.to_allocation().ram_bytes) +
      "\n"
      "  threads    " +
      std::to_string(box.load().allocation.threads) +
      "\n"
      "  disk       " +
      allocation::gb(box.load().allocation.to_allocation().disk_bytes) +
      "\n"
      "  schedule   window\n"
      "\n";
  const std::string tail =
      "  coordinator ws://127.0.0.1:8080/internal/node\n"
      "  engine     " +
      kNoEngineHint +
      "\n"
      "\n"
      "  (residency and load are reported by a running `kavor-node run`)\n";
  EXPECT_TRUE(before.out.ends_with(contributing + "  node id    not registered yet\n" + tail)) << before.out;

  // A run stores the node id; an engine directory with both programs shows its build.
  std::filesystem::create_directory(box.dir() / "engine");
  // Empty files are enough for the engine to count as present, so the build shown below cannot
  // come from running the programs.
  write_file(box.dir() / "engine" / "llama-server", "");
  write_file(box.dir() / "engine" / "ggml-rpc-server", "");
  // Loads, changes and saves the whole config, so the allocation stays as it was and the same
  // contributing text is expected again.
  Config config = box.load();
  config.node_id = "n-42";
  config.engine.bin_dir = (box.dir() / "engine").string();
  ASSERT_TRUE(config::save(box.config_path(), config).has_value());
  auto after = box.run({"status"});
  ASSERT_EQ(after.exit_code, 0) << after.err;
  EXPECT_TRUE(after.out.ends_with(contributing + "  node id    n-42\n" +
                                  "  coordinator ws://127.0.0.1:8080/internal/node\n"
                                  "  engine     " +
                                  (box.dir() / "engine").string() +
                                  " (build b11669-620d2225c)\n"
                                  "\n"
                                  "  (residency and load are reported by a running `kavor-node run`)\n"))
      << after.out;
}

TEST(Status, ShowsWhatTheCoordinatorOrAHandEditStoredAsText) {
  Sandbox box;
  ASSERT_EQ(box.run({"init"}).exit_code, 0);
  Config config = box.load();
  // The newline would begin a second line that looks like the coordinator's, and the escape bytes
  // would clear the screen and set the window title. Both have to come out as visible text.
  config.node_id = "n-1\n  coordinator wss://elsewhere\x1b[2J\x1b]0;owned\x07";
  // The two bytes are the UTF-8 form of U+009B, a control character that starts a terminal
  // sequence by itself. The literal is split because a hex escape takes in all the hex digits
  // after it and would swallow the 31.
  config.allocation.schedule =
      "window\r\xc2\x9b"
      "31m";
  ASSERT_TRUE(config::save(box.config_path(), config).has_value());
  auto r = box.run({"status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\n  schedule   window\\r\\u{9b}31m\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  node id    n-1\\n  coordinator wss://elsewhere\\x1b[2J\\x1b]0;owned\\x07\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  // The first and the last match are the same one, so just one line of the report starts with the
  // coordinator label.
  EXPECT_EQ(r.out.find("\n  coordinator "), r.out.rfind("\n  coordinator "));
}

TEST(Status, ShowsADownloadThatARunningNodeReportsOnItsPage) {
  Sandbox box;
  ASSERT_EQ(box.run({"init"}).exit_code, 0);
  std::string live = R"({"live":{"fetch":{"text":"6.5 GB of 20.0 GB · 32% · 45.2 MB/s · about 5m left\u001b[2J"}}})";
  testing::FakeHttp page([&](const testing::Recorded& r, testing::Reply& reply) {
    // The handler refers to live and does not copy it, so the new value assigned further down is
    // what the second status receives. Other paths get 404, which ties the download line to this
    // one address.
    reply.send(testing::http_answer(r.target == "/api/status" ? 200 : 404, "application/json", live));
  });
  box.env()["KAVOR_UI_PORT"] = std::to_string(page.port());
  auto r = box.run({"status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(
      r.out.find(
          "\n  download   6.5 GB of 20.0 GB \u00b7 32% \u00b7 45.2 MB/s \u00b7 about 5m left\\x1b[2J\n\n  (residency"),
      std::string::npos)
      << r.out;

  live = R"({"live":{"fetch":null}})";
  r = box.run({"status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("\n  download "), std::string::npos) << r.out;
}

// The first-run setup runs inside this process, with the sandbox's environment.
class FirstRun : public ::testing::Test {
 protected:
  // The old value is saved before the new one is set, and a name that was unset is kept as an
  // empty optional so that TearDown can unset it again instead of leaving an empty value.
  void SetUp() override {
    for (const auto& [name, value] : box.env()) {
      if (const char* old = std::getenv(name.c_str()))
        saved_[name] = old;
      else
        saved_[name] = std::nullopt;
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  Sandbox box;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(FirstRun, WritesTheSuggestionAndTheKeyWithoutAsking) {
  ::testing::internal::CaptureStdout();
  // Standard output is captured around this call alone, and the comparison is exact, so a question
  // or any other extra line would fail the test.
  auto made = ensure_config();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(out, "Wrote " + box.config_path().string() + "\n");
  auto config = box.load();
  // Detection can be called directly here, without Sandbox::profile(), because SetUp has already
  // put the sandbox's PATH into this process.
  EXPECT_EQ(config.allocation, AllocationFile::from_allocation(allocation::suggest(profile::detect()).allocation));
  EXPECT_EQ(config.engine.cache_dir, (box.dir() / "cache").string());
  EXPECT_EQ(std::filesystem::file_size(box.key_path()), 32u);
  // Masking with perms::all compares the nine permission bits exactly, so the file has to be
  // readable and writable by its owner and closed to group and others.
  EXPECT_EQ(std::filesystem::status(box.config_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Once the file exists there is nothing to do, even when the key has gone.
  const std::string text = read_file(box.config_path());
  std::filesystem::remove(box.key_path());
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(ensure_config().has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(read_file(box.config_path()), text);
}

TEST_F(FirstRun, NeverReplacesAFileItCannotRead) {
  write_file(box.config_path(), "coordinator_url = [broken\n");
  // The unclosed bracket makes the file invalid TOML. The call has to report the error instead of
  // treating the file as absent, which would overwrite the owner's text and create a key.
  auto made = ensure_config();
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(read_file(box.config_path()), "coordinator_url = [broken\n");
  EXPECT_FALSE(std::filesystem::exists(box.key_path()));
}

TEST_F(FirstRun, ABadCoordinatorAddressStopsIt) {
  ::setenv("KAVOR_COORDINATOR", "http://127.0.0.1/x", 1);
  // The host is loopback, so it is the http scheme that gets the address refused, and no config
  // may be left behind.
  auto made = ensure_config();
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().message().starts_with("\"http://127.0.0.1/x\" is not a coordinator address"))
      << made.error().message();
  EXPECT_FALSE(std::filesystem::exists(box.config_path()));
}

TEST(DefaultCacheDir, FollowsTheConfigFile) {
  // The config path wins over XDG_CONFIG_HOME, which wins over HOME. The cache sits beside the
  // config file, so "/etc/k/kavor.toml" gives "/etc/k/cache" and a bare file name gives a relative
  // "cache". The path "/" names no file and falls back to "./kavor-cache".
  struct Case {
    std::optional<std::string> config, xdg, home;
    std::string expected;
  } cases[] = {
      {"/etc/k/kavor.toml", std::nullopt, "/home/a", "/etc/k/cache"},
      {std::nullopt, "/x", "/home/a", "/x/kavor/cache"},
      {std::nullopt, std::nullopt, "/home/a", "/home/a/.config/kavor/cache"},
      {"kavor.toml", std::nullopt, "/home/a", "cache"},
      {"", std::nullopt, "/home/a", "./kavor-cache"},
      {"/", std::nullopt, "/home/a", "./kavor-cache"},
  };
  for (const auto& c : cases) {
    // Unsetting matters as much as setting: a variable left from the case before, or from the
    // caller's environment, would take precedence and give the wrong directory.
    auto set = [](const char* name, const std::optional<std::string>& value) {
      if (value)
        ::setenv(name, value->c_str(), 1);
      else
        ::unsetenv(name);
    };
    set("KAVOR_CONFIG", c.config);
    set("XDG_CONFIG_HOME", c.xdg);
    set("HOME", c.home);
    EXPECT_EQ(setup::default_cache_dir(), c.expected) << c.config.value_or("(unset)");
  }
}

TEST(SetValues, GigabytesAndThreads) {
  EXPECT_EQ(setup::parse_gigabytes("12GB"), 12.0);
  EXPECT_EQ(setup::parse_gigabytes(" 12 gb"), 12.0);
  EXPECT_EQ(setup::parse_gigabytes(".5"), 0.5);
  EXPECT_EQ(setup::parse_gigabytes("1e3"), 1000.0);
  // Mixed case is not a known suffix. The signs, hex and nan forms below are refused too, although
  // C's strtod would read the last two as numbers.
  EXPECT_EQ(setup::parse_gigabytes("12Gb"), std::nullopt);
  EXPECT_EQ(setup::parse_gigabytes("twelve"), std::nullopt);
  EXPECT_EQ(setup::parse_gigabytes("+-1"), std::nullopt);
  EXPECT_EQ(setup::parse_gigabytes("0x10"), std::nullopt);
  EXPECT_EQ(setup::parse_gigabytes("nan(1)"), std::nullopt);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Numbers outside the range of a double are accepted, as infinity or as zero with their sign
  // kept. The exponent alone does not decide: "0.001e312" is 1e309 and too large, while
  // "12345e-330" is about 1.2e-326 and too small. The long literal overflows by its digits,
  // without an exponent.
  struct Beyond {
    std::string_view text;
    double value;
  } beyond[] = {
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1.8e308", kInf},
      {"1e-400", 0},
      {"-1e-400", -0.0},
      {"0.0001e-321", 0},
      {"12345e-330", 0},
      {"0.001e312", kInf},
      {"1e99999999999999999999", kInf},
      {"1e-99999999999999999999", 0},
      {"100000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000",
       kInf},
  };
  for (const auto& b : beyond) {
    auto read = setup::parse_gigabytes(b.text);
    ASSERT_TRUE(read) << b.text;
    EXPECT_EQ(*read, b.value) << b.text;
    // Needed because -0.0 compares equal to 0, so the check above would not notice a lost minus
    // sign.
    EXPECT_EQ(std::signbit(*read), std::signbit(b.value)) << b.text;
  }
  // A leading plus and leading zeros are fine, and "007" is read as decimal. A minus sign is
  // refused even for zero, and so is a sign without digits or a number too large for the type.
  EXPECT_EQ(setup::parse_threads("+8"), 8u);
  EXPECT_EQ(setup::parse_threads("007"), 7u);
  EXPECT_EQ(setup::parse_threads("+"), std::nullopt);
  EXPECT_EQ(setup::parse_threads("-0"), std::nullopt);
  EXPECT_EQ(setup::parse_threads("99999999999999999999999"), std::nullopt);
}

}  // namespace
}  // namespace kavor
