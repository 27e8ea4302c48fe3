// The engine adapter against the test engine: command lines, the device probe, health
// transitions of real children, and the engine directories on real directory trees.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>

#include "engine/engine.h"
#include "engine/engine_support.h"
#include "engine/llamacpp.h"
#include "engine/output_log.h"
#include "process.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kavor::engine {

// Googletest finds this printer by argument-dependent lookup, so it has to sit in the namespace of
// EngineHealth. Inside the unnamed namespace below it would not be found, and a failed comparison
// would show a less readable dump.
void PrintTo(const EngineHealth& health, std::ostream* out) {
  // Indexed by the numeric value of the state, so the order has to follow the enum's declaration.
  // A further state without a name here would read past the end of the array.
  static const char* names[] = {"Stopped", "Starting", "Ready", "Failed"};
  *out << names[static_cast<int>(health.state)];
  // The message is quoted to set it apart from the state name: a failed health prints as Failed
  // "engine exited with status 3", a plain one as Ready.
  if (!health.message.empty()) *out << " \"" << health.message << "\"";
}

namespace {

namespace fs = std::filesystem;
using proto::Role;
using testing::children_of;
using testing::eventually;
using testing::TempDir;

const fs::path kTestEngineDir = KAVOR_TEST_ENGINE_DIR;
const fs::path kHelper = KAVOR_ENGINE_HELPER;

// Sets environment variables for the test engines this test starts, and clears them after.
class ScopedEnv {
 public:
  // A child copies the environment when it is spawned, so the object has to be alive during the
  // start or probe it should affect. It may go away afterwards without changing a child that
  // already runs.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [name, value] : vars) {
      names_.push_back(name);
      ::setenv(name, value, 1);
    }
  }
  // The variables are removed, not set back to an earlier value, so nested scopes must not share a
  // name.
  ~ScopedEnv() {
    for (const char* name : names_) ::unsetenv(name);
  }

 private:
  // Holds the bare pointers, so the names must outlive the object; string literals do. The values
  // need not, since setenv copies them.
  std::vector<const char*> names_;
};

// Engines that are started keep their files in a test's own cache directory.
LlamaCppEngine test_engine(const fs::path& cache_dir = "/nonexistent", std::uint64_t log_limit = kEngineLogLimit) {
  // The default cache directory suits tests that just build arguments or probe the device. A test
  // that starts a child passes a real directory, because starting creates log and cache
  // directories below it.
  return LlamaCppEngine({kTestEngineDir / "llama-server", kTestEngineDir / "ggml-rpc-server", cache_dir, log_limit});
}

// The second field is the first letter of the id repeated 64 times, so peers whose ids begin
// differently stay distinct. The layers are left unset; a caller that wants a stage with a range
// fills them in, as spec_for does.
proto::Peer peer(const char* id, Role role) { return {id, std::string(64, id[0]), role, std::nullopt}; }

// Gives a spec that argv accepts for the role; refusal tests then spoil one part of it. A stage
// gets layers and no model, the other roles a model and no layers. The model path is just text
// here, so tests that start a child put a real file in its place.
StartSpec spec_for(Role role) {
  StartSpec spec;
  spec.role = role;
  spec.entry_hash = std::string(64, 'e');
  spec.allocation.threads = 6;
  spec.port = 18080;
  if (role == Role::Stage)
    spec.layers = proto::LayerRange{0, 20};
  else
    spec.model = "/cache/eee.gguf";
  if (role == Role::Head) {
    // The Whole peer stands between the two stages on purpose: the head must skip it when
    // numbering its tunnels, so A gets 47200 and C gets 47201, not 47202.
    spec.peers = {peer("A", Role::Stage), peer("B", Role::Whole), peer("C", Role::Stage)};
    spec.peers[0].layers = proto::LayerRange{0, 11};
    spec.peers[2].layers = proto::LayerRange{12, 19};
  }
  return spec;
}

// The values must agree with spec_for: the same model path and its 6 threads. Cases for heads and
// named models append to this list, and since whole vectors are compared, the order of the flags
// counts too.
std::vector<std::string> whole_args(const std::string& port) {
  return {"--model",
          "/cache/eee.gguf",
          "--host",
          "127.0.0.1",
          "--port",
          port,
          "--ctx-size",
          "4096",
          "--threads",
          "6",
          "--cache-reuse",
          "256",
          "--jinja",
          "--chat-template-kwargs",
          R"({"enable_thinking":false})"};
}

// Each row is one spec with either the exact refusal text or the exact program and arguments. Rows
// with two faults also fix which check comes first.
TEST(Argv, BuildsEveryRoleAndRefusesWhatCannotRun) {
  struct Case {
    const char* name;
    StartSpec spec;
    std::optional<std::string> refusal;  // the error text, or nullopt for success
    fs::path program;
    std::vector<std::string> args;
    bool without_accelerator = false;  // the device probe found no local device
  };
  // Layer ranges include both ends: A holds 0 to 11, which is 12 layers, and C holds 12 to 19,
  // which is 8. With 1 for the local device this makes the split 12,8,1, in the same order as the
  // device list.
  auto head_args = whole_args("18080");
  // Stages hold their layer counts; the local device goes last, holding the output layer.
  head_args.insert(head_args.end(), {"--rpc", "127.0.0.1:47200,127.0.0.1:47201", "--device", "RPC0,RPC1,TEST0",
                                     "--tensor-split", "12,8,1"});
  // With no local device the list names just the two RPC devices and the split has two numbers. C
  // has lost its range and weighs 1, which gives 12,1. The override then keeps the output and
  // token embedding weights on the CPU.
  auto head_without_accelerator = spec_for(Role::Head);
  head_without_accelerator.peers[2].layers.reset();  // counts as one layer
  auto head_args_without_accelerator = whole_args("18080");
  head_args_without_accelerator.insert(
      head_args_without_accelerator.end(),
      {"--rpc", "127.0.0.1:47200,127.0.0.1:47201", "--device", "RPC0,RPC1", "--tensor-split", "12,1",
       "--override-tensor", R"(^(output|token_embd)\.weight$=CPU)"});
  // Has two faults, a model and no layers. The expected text names the model, so that check must
  // run before the one for layers.
  auto stage_with_model = spec_for(Role::Stage);
  stage_with_model.model = "/cache/x.gguf";
  stage_with_model.layers.reset();
  auto stage_without_layers = spec_for(Role::Stage);
  stage_without_layers.layers.reset();
  auto whole_without_model = spec_for(Role::Whole);
  whole_without_model.model.reset();
  // Lacks both its model and its stages; the expected text shows that the model is checked first.
  auto head_without_model = spec_for(Role::Head);
  head_without_model.model.reset();
  head_without_model.peers.clear();
  // The peer list is not empty but holds no Stage, so a check for an empty list alone would let
  // this through.
  auto head_without_stages = spec_for(Role::Head);
  head_without_stages.peers = {peer("B", Role::Whole), peer("H", Role::Head)};
  auto head_without_peers = spec_for(Role::Head);
  head_without_peers.peers.clear();
  auto named_whole = spec_for(Role::Whole);
  named_whole.model_name = "tiny-chat";
  auto named_whole_args = whole_args("18080");
  named_whole_args.insert(named_whole_args.end(), {"--alias", "tiny-chat"});
  // A stage listens on its fixed port 50052 whatever the spec asks for, and a head among its peers
  // adds nothing to its arguments.
  auto stage_on_other_port = spec_for(Role::Stage);
  stage_on_other_port.port = 9999;
  stage_on_other_port.peers = {peer("H", Role::Head)};

  const Case cases[] = {
      {"whole", spec_for(Role::Whole), std::nullopt, kTestEngineDir / "llama-server", whole_args("18080")},
      {"whole answering under the entry's name", named_whole, std::nullopt, kTestEngineDir / "llama-server",
       named_whole_args},
      {"head with [stage A, whole B, stage C]", spec_for(Role::Head), std::nullopt, kTestEngineDir / "llama-server",
       head_args},
      {"head without an accelerator names only its stages and keeps the output on its CPU", head_without_accelerator,
       std::nullopt, kTestEngineDir / "llama-server", head_args_without_accelerator, true},
      {"stage",
       spec_for(Role::Stage),
       std::nullopt,
       kTestEngineDir / "ggml-rpc-server",
       {"--host", "127.0.0.1", "--port", "50052", "--cache", "--threads", "6"}},
      {"stage ignores the requested HTTP port",
       stage_on_other_port,
       std::nullopt,
       kTestEngineDir / "ggml-rpc-server",
       {"--host", "127.0.0.1", "--port", "50052", "--cache", "--threads", "6"}},
      {"stage with a model, even without layers",
       stage_with_model,
       "Stage must not be given a model file; its head pushes the tensors",
       {},
       {}},
      {"stage without layers", stage_without_layers, "Stage requires a layer range", {}, {}},
      {"whole without a model", whole_without_model, "Whole requires a model file but none was supplied", {}, {}},
      {"head without a model (checked before stages)",
       head_without_model,
       "Head requires a model file but none was supplied",
       {},
       {}},
      {"head whose peers are no stages", head_without_stages, "a head requires at least one stage peer", {}, {}},
      {"head without peers", head_without_peers, "a head requires at least one stage peer", {}, {}},
  };
  // The first engine learns its device from the test program, whose default listing yields TEST0.
  // The second is told outright that there is none, so both kinds of head can be checked in one
  // table.
  auto engine = test_engine();
  auto cpu_only = test_engine();
  cpu_only.use_local_device(std::nullopt);
  for (const auto& c : cases) {
    auto got = (c.without_accelerator ? cpu_only : engine).argv(c.spec);
    // For a refusal just the message is compared; the program and arguments of such a row stay
    // empty and unused.
    if (c.refusal) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), *c.refusal) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->first, c.program) << c.name;
      EXPECT_EQ(got->second, c.args) << c.name;
    }
  }
}

// The fake llama-server appends a line to a file each time it runs, so the file counts the probes.
// Both the count and the moment of the first run can then be read from disk.
TEST(Argv, TheDeviceProbeRunsOnceAndNotForARefusedHead) {
  TempDir dir;
  testing::write_file(dir / "llama-server", "#!/bin/sh\necho probe >> '" + (dir / "probes").string() +
                                                "'\n"
                                                "echo 'Available devices:'\necho '  GPU7: stand-in'\n");
  // The script needs its execute bit, or the probe could not run it and the count would prove
  // nothing.
  fs::permissions(dir / "llama-server", fs::perms::owner_all);
  LlamaCppEngine engine({dir / "llama-server", dir / "ggml-rpc-server", "/tmp"});
  auto refused = spec_for(Role::Head);
  refused.peers.clear();
  // A head without stages is refused before the device is looked up, so the marker file must not
  // exist yet. Probing first would run a program for a request that cannot succeed.
  EXPECT_FALSE(engine.argv(refused).has_value());
  EXPECT_FALSE(fs::exists(dir / "probes"));

  for (int i = 0; i < 2; ++i) {
    auto args = engine.argv(spec_for(Role::Head));
    ASSERT_TRUE(args.has_value());
    // The arguments end with the device list, --tensor-split and its value, so the third from the
    // end is the device list. New flags appended after the split would shift this index.
    EXPECT_EQ(args->second[args->second.size() - 3], "RPC0,RPC1,GPU7");
  }
  // Two calls to argv but one line in the file: the second call used the kept answer.
  EXPECT_EQ(testing::read_file(dir / "probes"), "probe\n");
}

// The rows fix the rules of the parser. The name is what stands before the first colon, with
// blanks around it dropped; CPU and BLAS are passed over, as are lines with no colon, an empty
// name or a name with a space inside. The first name left wins, so a CPU mentioned later in a
// description does no harm.
TEST(DeviceProbe, ReadsTheFirstUsableDeviceFromTheListing) {
  struct Case {
    // The line breaks in the listings are a backslash and an n, two characters, in the variable's
    // value, while the tab and the carriage returns are real bytes.
    const char* listing;  // nullptr: the test engine's default listing
    std::optional<std::string> device;
  } cases[] = {
      {nullptr, "TEST0"},
      {"Available devices:\\n  CUDA0: NVIDIA GeForce RTX 4090 (24217 MiB, 23840 MiB free)", "CUDA0"},
      {"Available devices:\\n  CPU: AMD Ryzen\\n  BLAS: OpenBLAS\\n  Vulkan1: Radeon (8 GiB)", "Vulkan1"},
      {"Available devices:\r\\n  ROCm0 : Radeon\r\\n", "ROCm0"},
      {"no colon here\\n  : empty name\\nmy gpu: a heading with a space\\n  CUDA1:x", "CUDA1"},
      {"Available devices:\\n\tMetal: Apple M2", "Metal"},
      {"  CUDA0: x (CPU: fallback)", "CUDA0"},
      {"Available devices:\\n  CPU: only the processor", std::nullopt},
      {"  CPU: a\\n  BLAS: b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Optional, because a null listing must leave the variable unset for the program to fall back
    // to its default. The object lives for one pass of the loop, so no listing leaks into the next
    // row.
    std::optional<ScopedEnv> env;
    if (c.listing)
      env.emplace(std::initializer_list<std::pair<const char*, const char*>>{{"KAVOR_TEST_ENGINE_DEVICES", c.listing}});
    EXPECT_EQ(probe_local_device(kTestEngineDir / "llama-server"), c.device) << (c.listing ? c.listing : "default");
  }
  // A program that cannot be run counts as having no device; the probe reports no error of its
  // own.
  EXPECT_EQ(probe_local_device("/nonexistent/llama-server"), std::nullopt);
}

// The variable is gone once the inner block ends, so a second probe would see the default listing
// and answer TEST0. Getting none again shows that the absence of a device is remembered too, not
// mistaken for a probe still to be done.
TEST(DeviceProbe, NoUsableDeviceGivesNoneAndTheAnswerIsKept) {
  auto engine = test_engine();
  {
    ScopedEnv env{{"KAVOR_TEST_ENGINE_DEVICES", "Available devices:\\n  CPU: x\\n  BLAS: y"}};
    EXPECT_EQ(engine.local_device(), std::nullopt);
  }
  EXPECT_EQ(engine.local_device(), std::nullopt);  // not probed again
  // A fresh engine does find TEST0, which proves that the default listing was back and that the
  // answer is kept per engine, not for the whole process.
  EXPECT_EQ(test_engine().local_device(), "TEST0");
}

// Walks one port through its states: port 0, bound without listening, then listening. Just the
// last may count as an answer.
TEST(TcpAnswers, ProbesOnlyARealPort) {
  EXPECT_FALSE(tcp_answers(0));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which lets the kernel pick a free one; getsockname then reads back which
  // it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::uint16_t port = ntohs(addr.sin_port);
  EXPECT_FALSE(tcp_answers(port));  // bound but not listening
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_TRUE(tcp_answers(port));
  ::close(fd);
}

// The watch begins while nothing listens, so the first attempts fail and the watcher has to keep
// trying. For a stage the first accepted connection is enough, which a bare listening socket can
// provide without speaking any protocol.
TEST(PortWatcher, AStageCountsFromItsFirstAnswer) {
  auto port = static_cast<std::uint16_t>(testing::free_tcp_port());
  auto watch = std::make_shared<PortWatch>();
  watch_port(watch, port, Probe::StageRpc);
  EXPECT_FALSE(watch->answered.load());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_TRUE(eventually([&] { return watch->answered.load(); }));
  ::close(fd);
}

// The weak pointer expires once the watcher has let go of its own reference too. Nothing listens
// on the port, so the watcher cannot have ended because of an answer.
TEST(PortWatcher, EndsOnceTheEngineDropsTheWatch) {
  auto watch = std::make_shared<PortWatch>();
  std::weak_ptr<PortWatch> seen = watch;
  watch_port(watch, static_cast<std::uint16_t>(testing::free_tcp_port()), Probe::ServerHealth);
  watch.reset();
  EXPECT_TRUE(eventually([&] { return seen.expired(); }, std::chrono::seconds(5)));
}

// Shared ground for tests that run real children: a directory of their own, a model file in it and
// ways to wait for a health. The helpers poll, since a child changes state in its own time, and on
// a timeout they return the last value seen so that the caller's check fails with it.
class EngineRun : public ::testing::Test {
 protected:
  void SetUp() override { testing::write_file(model_, "GGUF stand-in"); }

  StartSpec whole(std::uint16_t port) {
    StartSpec spec = spec_for(Role::Whole);
    spec.model = model_;
    spec.port = port;
    return spec;
  }

  // The one child this test process has, once it is there.
  pid_t engine_pid() {
    std::vector<pid_t> kids;
    // Unreaped children count as well, so a child that ends at once can still be found while
    // nobody has collected it. Exactly one is required: a test with further children of its own
    // gets -1 after the timeout.
    eventually([&] { return (kids = children_of(::getpid(), true)).size() == 1; });
    return kids.size() == 1 ? kids[0] : -1;
  }

  // The first health that is not Starting.
  EngineHealth settled(Engine& engine) {
    EngineHealth health;
    // The polled value is kept and returned instead of asking again, because health() reports the
    // end of a child once. A second call would show Stopped and lose the failure.
    eventually([&] { return (health = engine.health()).state != EngineHealth::State::Starting; });
    return health;
  }

  // The first health after the child ended.
  EngineHealth ended(Engine& engine) {
    // Unlike settled, this also waits through Ready, so it suits a child that first comes up and
    // is killed later. It must follow a start: an engine that has run nothing is already Stopped
    // and would return at once.
    EngineHealth health;
    eventually([&] {
      health = engine.health();
      return health.state == EngineHealth::State::Stopped || health.state == EngineHealth::State::Failed;
    });
    return health;
  }

  // Declared first because the two paths below are initialised from it, and members are
  // initialised in the order of their declaration.
  TempDir dir_;
  fs::path model_ = dir_ / "model.gguf";
  fs::path cache_ = dir_ / "cache";
};

TEST_F(EngineRun, WholeGoesFromStartingToReadyAndStopLeavesNoProcess) {
  // The delay keeps the child in Starting long enough for the checks that follow the start to see
  // it there.
  ScopedEnv env{{"KAVOR_TEST_ENGINE_LISTEN_DELAY", "1"}};
  auto engine = test_engine(cache_);
  auto port = static_cast<std::uint16_t>(testing::free_tcp_port());
  ASSERT_TRUE(engine.start(whole(port)).has_value());
  pid_t pid = engine_pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(engine.health().state, EngineHealth::State::Starting);
  // Nothing is reported as held until the engine is ready, even though the child already exists.
  EXPECT_TRUE(engine.residency().empty());

  EXPECT_EQ(settled(engine).state, EngineHealth::State::Ready);
  auto held = engine.residency();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].entry_hash, std::string(64, 'e'));
  EXPECT_EQ(held[0].layers, std::nullopt);
  EXPECT_EQ(held[0].vram_bytes, std::nullopt);

  // A second start while the child runs must be refused and leave the first child alone; the
  // caller has to stop it first.
  auto again = engine.start(whole(port));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "already running; stop it first");

  engine.stop();
  // Asks that the process is gone from /proc, which a zombie would not be, so stop() must also
  // have reaped it by the time it returns.
  EXPECT_TRUE(testing::process_gone(pid));
  EXPECT_EQ(engine.health(), EngineHealth{});
  EXPECT_TRUE(engine.residency().empty());
  EXPECT_FALSE(tcp_answers(port));
}

// llama-server opens its port before it loads the model and answers 503 until then: an open
// port is not readiness.
TEST_F(EngineRun, AnEngineStillLoadingItsModelIsNotReady) {
  // The three seconds must cover the wait for the open port and the checks after it, or the engine
  // could be ready before they run.
  ScopedEnv env{{"KAVOR_TEST_ENGINE_LOAD_SECONDS", "3"}};
  auto engine = test_engine(cache_);
  auto port = static_cast<std::uint16_t>(testing::free_tcp_port());
  ASSERT_TRUE(engine.start(whole(port)).has_value());
  ASSERT_TRUE(eventually([&] { return tcp_answers(port); }));
  EXPECT_FALSE(health_ok(port));
  EXPECT_EQ(engine.health().state, EngineHealth::State::Starting);
  EXPECT_TRUE(engine.residency().empty());
  EXPECT_EQ(settled(engine).state, EngineHealth::State::Ready);
  EXPECT_TRUE(health_ok(port));
  engine.stop();
}

// Each row ends a child in another way and expects one report of it. All rows share one engine, so
// each also shows that the previous end left nothing behind that blocks a new start.
TEST_F(EngineRun, AChildThatEndsIsReportedOnceAndTheNextStartIsAccepted) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    bool kill_from_outside;
    EngineHealth expected;
  } cases[] = {
      {"exit 0", {{"KAVOR_TEST_ENGINE_EXIT_CODE", "0"}}, false, EngineHealth{}},
      {"exit 3", {{"KAVOR_TEST_ENGINE_EXIT_CODE", "3"}}, false, EngineHealth::failed("engine exited with status 3")},
      {"dies by a signal", {{"KAVOR_TEST_ENGINE_DIE_SIGNAL", "15"}}, false, EngineHealth::killed(SIGTERM)},
      {"SIGKILL from outside", {}, true, EngineHealth::killed(SIGKILL)},
  };
  auto engine = test_engine(cache_);
  for (const auto& c : cases) {
    for (auto [name, value] : c.env) ::setenv(name, value, 1);
    auto port = static_cast<std::uint16_t>(testing::free_tcp_port());
    ASSERT_TRUE(engine.start(whole(port)).has_value()) << c.name;
    // Taken before the health is polled, since the child is reaped along the way and its pid could
    // no longer be found.
    pid_t pid = engine_pid();
    if (c.kill_from_outside) {
      // The kill waits for Ready, so this row covers the loss of a working engine; the other rows
      // end through the fault they were given.
      ASSERT_TRUE(eventually([&] { return engine.health().state == EngineHealth::State::Ready; }));
      ::kill(pid, SIGKILL);
    }
    EXPECT_EQ(ended(engine), c.expected) << c.name;
    EXPECT_TRUE(testing::process_gone(pid)) << c.name;
    EXPECT_EQ(engine.health(), EngineHealth{}) << c.name << ": reported once, then Stopped";
    // Cleared before the next start, or that child would inherit the fault and never become ready.
    for (auto [name, value] : c.env) ::unsetenv(name);

    ASSERT_TRUE(engine.start(whole(port)).has_value()) << c.name << ": next start";
    EXPECT_EQ(settled(engine).state, EngineHealth::State::Ready) << c.name;
    engine.stop();
  }
}

// Goes through two refusals on one engine: first no file at all, then a file without its execute
// bit. The first is told apart by name, the second carries the system's own error text. Neither
// may leave a child or a failed health behind.
TEST_F(EngineRun, RefusesAMissingOrUnrunnableProgramWithoutSpawning) {
  auto empty = for_paths(dir_.path(), dir_ / "cache");
  auto missing = empty->start(whole(18080));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "engine binary not found: " + (dir_ / "llama-server").string());

  testing::write_file(dir_ / "llama-server", "#!/bin/sh\n");  // not executable
  auto unrunnable = empty->start(whole(18080));
  ASSERT_FALSE(unrunnable.has_value());
  EXPECT_EQ(unrunnable.error().kind, EngineError::Kind::Spawn);
  EXPECT_EQ(unrunnable.error().message(), "spawning the engine failed: Permission denied");
  EXPECT_TRUE(children_of(::getpid()).empty());
  EXPECT_EQ(empty->health(), EngineHealth{});
}

// A child that runs but never opens its port is not declared failed by these polls; it stays in
// Starting, and stop() has to work from that state too.
TEST_F(EngineRun, ANeverListeningEngineStaysStartingUntilStopped) {
  ScopedEnv env{{"KAVOR_TEST_ENGINE_NEVER_LISTEN", "1"}};
  auto engine = test_engine(cache_);
  ASSERT_TRUE(engine.start(whole(static_cast<std::uint16_t>(testing::free_tcp_port()))).has_value());
  pid_t pid = engine_pid();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(engine.health().state, EngineHealth::State::Starting);
  engine.stop();
  EXPECT_TRUE(testing::process_gone(pid));
}

TEST_F(EngineRun, DestroyingTheEngineKillsItsChild) {
  // Declared outside the block so that it outlives the engine. The destructor runs at the closing
  // brace and must have killed and reaped the child by the next line.
  pid_t pid;
  {
    auto engine = for_paths(kTestEngineDir, dir_ / "cache");
    ASSERT_TRUE(engine->start(whole(static_cast<std::uint16_t>(testing::free_tcp_port()))).has_value());
    pid = engine_pid();
  }
  EXPECT_TRUE(testing::process_gone(pid));
}

// The node's own output, as a separate process, stays free of the engine's lines.
TEST_F(EngineRun, TheProgramWritesToItsOwnLogAndKeepsItsCacheInsideTheNodes) {
  auto port = testing::free_tcp_port();
  // Runs the node as a process of its own so that its output can be captured apart from the
  // engine's. The helper puts its cache beside the model, which is the same path as cache_ here.
  testing::RunningProcess node(
      {kHelper.string(), "serve", kTestEngineDir.string(), model_.string(), std::to_string(port)});
  ASSERT_TRUE(eventually([&] { return tcp_answers(static_cast<std::uint16_t>(port)); }));
  const fs::path log = engine_log_file(cache_, "llama-server");
  EXPECT_EQ(log, cache_ / "logs" / "llama-server.log");
  std::string text;
  // An open port does not mean the line has reached the file yet, so the file is read until it
  // shows up. The last text read is kept for the failure message.
  EXPECT_TRUE(eventually([&] {
    return (text = testing::read_file(log)).find("stand-in listening") != std::string::npos;
  })) << text;
  // The node itself writes this header before the program's output. It names the program and its
  // arguments, so a log shows which start its lines belong to.
  EXPECT_NE(text.find("] kavor-node starts " + (kTestEngineDir / "llama-server").string() + " --model "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("test-engine: LLAMA_CACHE is " + (cache_ / "llama.cpp").string() + "\n"), std::string::npos)
      << text;
  EXPECT_EQ(node.out().find("test-engine"), std::string::npos) << node.out();
  EXPECT_EQ(node.err().find("test-engine"), std::string::npos) << node.err();

  // Engine logs may quote what was asked of the engine: they are this user's alone.
  for (const auto& path : {cache_ / "logs", cache_ / "llama.cpp"}) {
    EXPECT_TRUE(fs::is_directory(path)) << path;
    // The mask leaves the nine permission bits and drops special ones such as setgid, which a
    // directory can inherit from its parent.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all) << path;
  }
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The last lines have to outlive the child, since they explain a failure that is noticed after its
// end. They are dropped from the tail at the next start but stay in the file.
TEST_F(EngineRun, AChildThatFailedLeavesItsLastLinesUntilTheNextStart) {
  struct Case {
    const char* name;
    Role role;
    std::pair<const char*, const char*> fault;
    const char* program;
    std::string last_line;
  } cases[] = {
      {"whole exits",
       Role::Whole,
       {"KAVOR_TEST_ENGINE_EXIT_CODE", "3"},
       "llama-server",
       "test-engine: exiting with status 3 as asked"},
      {"whole aborts",
       Role::Whole,
       {"KAVOR_TEST_ENGINE_DIE_SIGNAL", "6"},
       "llama-server",
       "test-engine: dying by signal 6 as KAVOR_TEST_ENGINE_DIE_SIGNAL asks"},
      // A stage that ends before it listens needs none of the fixed ports.
      {"stage exits",
       Role::Stage,
       {"KAVOR_TEST_ENGINE_EXIT_CODE", "4"},
       "ggml-rpc-server",
       "test-engine: exiting with status 4 as asked"},
  };
  auto engine = test_engine(cache_);
  for (const auto& c : cases) {
    StartSpec spec =
        c.role == Role::Stage ? spec_for(Role::Stage) : whole(static_cast<std::uint16_t>(testing::free_tcp_port()));
    {
      // Limited to the inner block, so the second start further down runs without the fault.
      ScopedEnv fault{{c.fault.first, c.fault.second}};
      ASSERT_TRUE(engine.start(spec).has_value()) << c.name;
      EXPECT_EQ(ended(engine).state, EngineHealth::State::Failed) << c.name;
    }
    EngineOutput output = engine.output_tail();
    EXPECT_EQ(output.file, engine_log_file(cache_, c.program)) << c.name;
    ASSERT_FALSE(output.lines.empty()) << c.name;
    EXPECT_EQ(output.lines.back(), c.last_line) << c.name;
    EXPECT_NE(std::find(output.lines.begin(), output.lines.end(),
                        "test-engine: LLAMA_CACHE is " + engine_cache_dir(cache_).string()),
              output.lines.end())
        << c.name;
    EXPECT_EQ(output.problem, std::nullopt) << c.name;
    // The health that reported the failure has already cleared the child, and asking twice must
    // not use the lines up.
    EXPECT_EQ(engine.output_tail().lines, output.lines) << c.name << ": kept once the child is cleared";

    // Without its fault a stage would listen on the fixed port 50052, which something else on the
    // machine may hold.
    if (c.role == Role::Stage) continue;
    ASSERT_TRUE(engine.start(spec).has_value()) << c.name;
    EXPECT_EQ(settled(engine).state, EngineHealth::State::Ready) << c.name;
    auto running = engine.output_tail().lines;
    // The new child's tail must not show the old failure, although the same line is still found in
    // the file below.
    EXPECT_EQ(std::find(running.begin(), running.end(), c.last_line), running.end()) << c.name;
    engine.stop();
    // One file per program, each start appended to it.
    std::string text = testing::read_file(output.file);
    EXPECT_NE(text.find(c.last_line + "\n"), std::string::npos) << c.name;
  }
}

// A line number of the test engine's chatter, or -1 for any other line.
long chatter_number(const std::string& line) {
  // A chatter line is this prefix, eight digits and a terminal reset code, so the one ending in
  // 00000042 gives 42. The length is checked as well, which turns a line that was cut or joined
  // with another into -1.
  static const std::string prefix = "test-engine: chatter line ", suffix = "\x1b[0m";
  if (!line.starts_with(prefix) || !line.ends_with(suffix) || line.size() != prefix.size() + 8 + suffix.size())
    return -1;
  return std::stol(line.substr(prefix.size(), 8));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(EngineRun, ALogStaysWithinItsBoundHoweverMuchTheProgramWrites) {
  // A chatter line takes 39 bytes with its line break, so 100000 of them come to about 3.9 MB and
  // the log must turn over many times within this limit.
  constexpr std::uint64_t limit = 4096;
  auto engine = test_engine(cache_, limit);
  {
    // The exit code makes the child end by itself after writing, so the files can be read once it
    // has ended without more being added.
    ScopedEnv chatty{{"KAVOR_TEST_ENGINE_CHATTER", "100000"}, {"KAVOR_TEST_ENGINE_EXIT_CODE", "0"}};
    ASSERT_TRUE(engine.start(whole(static_cast<std::uint16_t>(testing::free_tcp_port()))).has_value());
    EXPECT_EQ(ended(engine), EngineHealth{});
  }
  const fs::path log = engine_log_file(cache_, "llama-server");
  fs::path older = log;
  older += ".1";
  for (const auto& path : {log, older}) {
    EXPECT_GT(fs::file_size(path), 0u) << path;
    EXPECT_LE(fs::file_size(path), limit) << path;
  }
  // The two files hold whole lines, none lost at the turn from the older to the newer.
  auto lines = lines_of(testing::read_file(older));
  auto newer = lines_of(testing::read_file(log));
  lines.insert(lines.end(), newer.begin(), newer.end());
  long previous = -1;
  int chatter = 0;
  for (const auto& line : lines) {
    long n = chatter_number(line);
    if (n < 0) continue;
    // The first number found has nothing to be compared with, since earlier lines were dropped
    // with older files. From there on each must follow the last by one, also across the two files.
    if (previous >= 0) {
      EXPECT_EQ(n, previous + 1) << line;
    }
    previous = n;
    ++chatter;
  }
  // A full file of 4096 bytes holds 105 chatter lines of 39 bytes, 4095 in all, so the older file
  // alone gets past 100 even if the newer one has just begun.
  EXPECT_GT(chatter, 100);
  ASSERT_FALSE(newer.empty());
  EXPECT_EQ(newer.back(), "test-engine: exiting with status 0 as asked");

  auto tail = engine.output_tail().lines;
  ASSERT_EQ(tail.size(), kTailLines);
  EXPECT_EQ(tail.back(), "test-engine: exiting with status 0 as asked");
  EXPECT_EQ(std::count_if(tail.begin(), tail.end(), [](const auto& line) { return chatter_number(line) >= 0; }),
            static_cast<long>(kTailLines) - 1);  // and the exit note after them
}

// The limit applies to each file and covers the header "h" as well. The tail is kept apart from
// the files: it leaves out the header, keeps lines that have moved to the older file and drops a
// carriage return that the file retains.
TEST(OutputLog, KeepsLinesWholeAcrossTheTurnAndSplitsOnlyALineLongerThanTheBound) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::string written;
    std::string current, older;  // the files afterwards
    std::vector<std::string> tail;
  } cases[] = {
      {"fits", 64, "one\ntwo\n", "h\none\ntwo\n", "", {"one", "two"}},
      {"turns at a line end", 10, "aaaa\nbbbb\ncc\n", "bbbb\ncc\n", "h\naaaa\n", {"aaaa", "bbbb", "cc"}},
      {"a line longer than the bound", 4, "abcdefghij\n", "ij\n", "efgh", {"abcdefghij"}},
      {"an unfinished line", 64, "done\r\nhalf", "h\ndone\r\nhalf", "", {"done", "half"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto log = OutputLog::open(dir / "x.log", c.limit, "h");
    ASSERT_TRUE(log.has_value()) << c.name << ": " << log.error().message();
    // The test writes where a child's output would go. The files are compared after finish(),
    // which has to bring in all that was written, including a last line without a line break.
    ASSERT_EQ(::write((*log)->child_end(), c.written.data(), c.written.size()), static_cast<ssize_t>(c.written.size()));
    (*log)->child_started();
    (*log)->finish();
    EXPECT_EQ(testing::read_file(dir / "x.log"), c.current) << c.name;
    EXPECT_EQ(testing::read_file(dir / "x.log.1"), c.older) << c.name;
    auto tail = (*log)->tail();
    EXPECT_EQ(tail.file, dir / "x.log");
    EXPECT_EQ(tail.lines, c.tail) << c.name;
  }
}

TEST(OutputLog, ATailHoldsTheLastLinesEachCutToItsBound) {
  TempDir dir;
  auto log = OutputLog::open(dir / "x.log", kEngineLogLimit, "h");
  ASSERT_TRUE(log.has_value());
  std::string written;
  // Together with the long line this makes kTailLines + 6 lines. The first six, 0 to 5, fall out
  // of the tail, so it begins with 6.
  for (std::size_t n = 0; n < kTailLines + 5; ++n) written += std::to_string(n) + "\n";
  written += std::string(kTailLineBytes + 100, 'x') + "\n";
  ASSERT_EQ(::write((*log)->child_end(), written.data(), written.size()), static_cast<ssize_t>(written.size()));
  (*log)->finish();
  auto lines = (*log)->tail().lines;
  ASSERT_EQ(lines.size(), kTailLines);
  EXPECT_EQ(lines.front(), "6");
  // The long line loses its last 100 bytes in the tail, which bounds the memory a tail can take
  // whatever the program prints.
  EXPECT_EQ(lines.back(), std::string(kTailLineBytes, 'x'));
  EXPECT_EQ(testing::read_file(dir / "x.log"), "h\n" + written) << "the file keeps each line whole";
}

TEST(OutputLog, AFileThatCannotBeOpenedIsAnErrorNamingIt) {
  TempDir dir;
  // A directory in the place of the log file makes the open fail for any user, even one whom file
  // permissions would not stop.
  fs::create_directory(dir / "x.log");
  auto log = OutputLog::open(dir / "x.log", kEngineLogLimit, "h");
  ASSERT_FALSE(log.has_value());
  EXPECT_EQ(log.error().message(), "opening " + (dir / "x.log").string() + ": Is a directory");

  // An engine whose cache is not a directory refuses to start rather than lose its output.
  testing::write_file(dir / "cache", "");
  auto engine = test_engine(dir / "cache");
  StartSpec spec = spec_for(Role::Stage);
  auto started = engine.start(spec);
  ASSERT_FALSE(started.has_value());
  // The kind differs from the Spawn error of a program that cannot run, so a caller can tell
  // trouble with the cache directory from trouble with the engine itself.
  EXPECT_EQ(started.error().kind, EngineError::Kind::Files);
  EXPECT_TRUE(started.error().message().starts_with("preparing the engine's files failed: creating " +
                                                    (dir / "cache").string()))
      << started.error().message();
  EXPECT_TRUE(children_of(::getpid()).empty());
}

// Stage and head use fixed loopback ports, so they run in a private network namespace.
TEST_F(EngineRun, StageAndHeadComeUpOnTheirFixedPorts) {
  // Has to come before any start, because children and threads take over the namespace of the
  // thread that creates them. The thread stays in the new namespace afterwards.
  if (!testing::private_loopback()) GTEST_SKIP() << "no private network namespace available";
  auto stage = test_engine(cache_);
  StartSpec stage_spec = spec_for(Role::Stage);
  ASSERT_TRUE(stage.start(stage_spec).has_value());
  EXPECT_EQ(settled(stage).state, EngineHealth::State::Ready);
  auto held = stage.residency();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].layers, (proto::LayerRange{0, 20}));
  EXPECT_TRUE(eventually([&] {
    return testing::read_file(engine_log_file(cache_, "ggml-rpc-server"))
               .find("test-engine: LLAMA_CACHE is " + engine_cache_dir(cache_).string() + "\n") != std::string::npos;
  }));

  // Stand in for the two stage tunnels with RPC servers on the head's tunnel ports.
  std::vector<process::Child> tunnels;
  for (int n = 0; n < 2; ++n) {
    // The first argument is the program's own name, since spawn takes the whole argument vector
    // here.
    auto server = process::Child::spawn(kTestEngineDir / "ggml-rpc-server",
                                        {"ggml-rpc-server", "--port", std::to_string(kFirstTunnelPort + n)});
    ASSERT_TRUE(server.has_value());
    tunnels.push_back(std::move(*server));
  }
  // Both servers must answer before the head starts, as a head that cannot reach its stages aborts
  // instead of waiting for them.
  ASSERT_TRUE(eventually([] { return tcp_answers(kFirstTunnelPort) && tcp_answers(kFirstTunnelPort + 1); }));

  auto head = test_engine(cache_);
  StartSpec head_spec = spec_for(Role::Head);
  head_spec.model = model_;
  head_spec.port = 18080;
  ASSERT_TRUE(head.start(head_spec).has_value());
  EXPECT_EQ(settled(head).state, EngineHealth::State::Ready);
  // Stopped here because the next head uses the same spec and so the same port, 18080.
  head.stop();

  // Without an accelerator the device list names no local device; llama.cpp would refuse one.
  {
    ScopedEnv no_accelerator{{"KAVOR_TEST_ENGINE_DEVICES", "Available devices:"}};
    // A new engine is needed: the one above keeps the device it found and would still name it.
    auto cpu_head = test_engine(cache_);
    ASSERT_TRUE(cpu_head.start(head_spec).has_value());
    EXPECT_EQ(settled(cpu_head).state, EngineHealth::State::Ready);
    cpu_head.stop();
  }

  stage.stop();
  EXPECT_EQ(stage.health(), EngineHealth{});
  EXPECT_FALSE(tcp_answers(kStageRpcPort));
  EXPECT_FALSE(tcp_answers(18080));
}

TEST_F(EngineRun, AHeadWhoseStagesDoNotAnswerExitsBeforeReady) {
  if (!testing::private_loopback()) GTEST_SKIP() << "no private network namespace available";
  auto head = test_engine(cache_);
  // The new namespace has nothing on ports 47200 and 47201, so neither stage can be reached. The
  // abort is reported like any other death by a signal.
  StartSpec spec = spec_for(Role::Head);
  spec.model = model_;
  ASSERT_TRUE(head.start(spec).has_value());
  EXPECT_EQ(ended(head), EngineHealth::killed(SIGABRT));  // as llama.cpp aborts
}

// Checks the case in which no destructor runs: the helper has no signal handler, so killing it
// leaves its engine without anyone to stop it. The engine must die all the same and free its port.
TEST(EngineOrphans, AKilledNodeLeavesNoEngine) {
  // Orphans are handed to this process instead of init, so the engine can be reaped and its
  // cause of death read.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir dir;
  testing::write_file(dir / "model.gguf", "GGUF stand-in");
  auto port = testing::free_tcp_port();
  auto node = process::Child::spawn(kHelper, {kHelper.string(), "serve", kTestEngineDir.string(),
                                              (dir / "model.gguf").string(), std::to_string(port)});
  ASSERT_TRUE(node.has_value());
  std::vector<pid_t> engines;
  // The engine's pid has to be read while the node lives, since it can no longer be found as the
  // node's child afterwards.
  ASSERT_TRUE(eventually([&] { return (engines = children_of(node->pid())).size() == 1; }));
  ASSERT_TRUE(eventually([&] { return tcp_answers(static_cast<std::uint16_t>(port)); }));

  node->kill_and_wait();

  int status = 0;
  // Polled without blocking: the call gives 0 while the engine still runs and -1 until it has been
  // handed to this process, and both just lead to another try.
  ASSERT_TRUE(eventually([&] { return ::waitpid(engines[0], &status, WNOHANG) == engines[0]; }));
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_FALSE(tcp_answers(static_cast<std::uint16_t>(port)));
}

TEST(EngineBasics, NamesTheEngineAndItsFiles) {
  auto engine = for_paths("/opt/engine", "/var/cache/kavor");
  EXPECT_EQ(engine->engine_class(), proto::EngineClass::LlamaCpp);
  EXPECT_EQ(engine->build(), "b11669-620d2225c");
  EXPECT_EQ(engine->model_extension(), "gguf");
  EXPECT_EQ(engine->model_path("/c", "abc"), fs::path("/c/abc.gguf"));
  // The cast by reference throws if for_paths ever returns another kind of engine, which fails the
  // test at this point.
  auto& llama = dynamic_cast<LlamaCppEngine&>(*engine);
  EXPECT_EQ(llama.paths().server, fs::path("/opt/engine/llama-server"));
  EXPECT_EQ(llama.paths().rpc_server, fs::path("/opt/engine/ggml-rpc-server"));
  EXPECT_EQ(llama.paths().cache_dir, fs::path("/var/cache/kavor"));
  EXPECT_EQ(engine->health(), EngineHealth{});
}

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  testing::write_file(path, "");
}

// The two answers are independent: found rests on llama-server alone, can_stage on either name of
// the RPC server. Existence is enough, so even a directory called llama-server counts here, unlike
// in the search for a packaged engine.
TEST(EngineDirs, BinariesPresentLooksForEachProgram) {
  TempDir root;
  struct Case {
    const char* name;
    std::vector<const char*> entries;  // a trailing "/" makes a directory
    bool found, can_stage;
  } cases[] = {
      {"nothing", {}, false, false},
      {"server only", {"llama-server"}, true, false},
      {"both", {"llama-server", "ggml-rpc-server"}, true, true},
      {"the older rpc name", {"llama-server", "rpc-server"}, true, true},
      {"rpc server alone", {"ggml-rpc-server"}, false, true},
      {"any kind of entry", {"llama-server/"}, true, false},
  };
  for (const auto& c : cases) {
    // The case name doubles as the directory name, so it must be unique or two rows would see each
    // other's files.
    fs::path dir = root / c.name;
    fs::create_directories(dir);
    for (std::string entry : c.entries) {
      if (entry.back() == '/')
        fs::create_directories(dir / entry);
      else
        touch(dir / entry);
    }
    auto check = binaries_present(dir);
    EXPECT_EQ(check.found, c.found) << c.name;
    EXPECT_EQ(check.can_stage, c.can_stage) << c.name;
  }
  EXPECT_FALSE(binaries_present("").found);
  EXPECT_FALSE(binaries_present(root / "missing").found);
  // Empty means "the packaged engine", never the working directory.
  TempDir cwd;
  touch(cwd / "llama-server");
  // The working directory belongs to the whole process, so it is put back before the temporary
  // directory goes away. The check in between is an EXPECT, which does not leave the test early
  // and skip that step.
  auto old = fs::current_path();
  fs::current_path(cwd.path());
  EXPECT_FALSE(binaries_present("").found);
  fs::current_path(old);
}

// The text depends on what was found and on whether a directory was named: with an empty one there
// is no path to quote, so the advice turns to the packaged folder. Nothing missing gives an empty
// text, which callers can take as no advice.
TEST(EngineDirs, AdviceSaysWhatIsMissing) {
  EXPECT_EQ(BinaryCheck{}.advice("/opt/llama"),
            "no engine found in /opt/llama. No published llama.cpp build ships the RPC backend, "
            "so it has to be built from source.");
  EXPECT_EQ(BinaryCheck{}.advice(""),
            "no engine found. A packaged download carries one in `engine` beside the node, so if "
            "the executable was moved out of the folder it unpacked into, move it back. Otherwise "
            "build llama.cpp with the RPC backend \u2014 no published build ships it \u2014 and set "
            "KAVOR_ENGINE_BIN to it.");
  EXPECT_EQ((BinaryCheck{true, true}).advice("/x"), "");
  EXPECT_EQ((BinaryCheck{true, false}).advice("/x"),
            "the RPC server is not in that directory, so this node can serve whole models but "
            "cannot join a partitioned group.");
}

TEST(EngineDirs, BundledDirFindsBothPackagedLayouts) {
  TempDir root;
  const fs::path r = root.path();
  touch(r / "plain/kavor-node");
  touch(r / "plain/engine/llama-server");
  touch(r / "App/Contents/MacOS/kavor-node");
  touch(r / "App/Contents/Resources/engine/llama-server");
  // This tree fits both layouts at once, and the engine directly beside the program has to win
  // over the one in Resources.
  touch(r / "both/bin/kavor-node");
  touch(r / "both/bin/engine/llama-server");
  touch(r / "both/Resources/engine/llama-server");
  touch(r / "dironly/kavor-node");
  // Here llama-server is a directory, which must not pass for a packaged engine.
  fs::create_directories(r / "dironly/engine/llama-server");
  touch(r / "none/kavor-node");
  fs::create_directories(r / "linked");
  fs::create_symlink(r / "plain/kavor-node", r / "linked/kavor-node");

  EXPECT_EQ(bundled_dir_for(r / "plain/kavor-node"), r / "plain/engine");
  EXPECT_EQ(bundled_dir_for(r / "App/Contents/MacOS/kavor-node"), r / "App/Contents/Resources/engine");
  EXPECT_EQ(bundled_dir_for(r / "both/bin/kavor-node"), r / "both/bin/engine");
  EXPECT_EQ(bundled_dir_for(r / "dironly/kavor-node"), std::nullopt);
  EXPECT_EQ(bundled_dir_for(r / "none/kavor-node"), std::nullopt);
  EXPECT_EQ(bundled_dir_for(r / "linked/kavor-node"), r / "plain/engine");  // resolved first
}

TEST(EngineDirs, TheBuildTreeHasNoEngineBesideItsPrograms) {
  // The test engine must never pass for a packaged engine.
  EXPECT_EQ(bundled_dir(), std::nullopt);
}

TEST(EngineDirs, ResolveBinDirPrefersTheConfiguredThenThePackagedDirectory) {
  TempDir root;
  const fs::path app = root / "app";
  fs::create_directories(app);
  // A copy, not a link: the program's path is resolved before the engine is looked for, so a link
  // would lead back to the build directory.
  fs::copy_file(kHelper, app / "kavor-node");
  auto run = [&](const std::string& configured) {
    auto r = testing::run_process({(app / "kavor-node").string(), "dirs", configured});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };
  touch(root / "configured/llama-server");
  const std::string configured = (root / "configured").string();

  // With no packaged engine the configured value comes back unchanged, even when it is empty or
  // names a directory that does not exist.
  EXPECT_EQ(run(""), "bundled none\nresolved \n");
  EXPECT_EQ(run("/no/such/dir"), "bundled none\nresolved /no/such/dir\n");

  touch(app / "engine/llama-server");
  const std::string packaged = fs::canonical(app / "engine").string();
  // From here a packaged engine exists. A configured directory that holds an engine still wins,
  // while an empty or missing one now gives way to the packaged directory.
  EXPECT_EQ(run(configured), "bundled " + packaged + "\nresolved " + configured + "\n");
  EXPECT_EQ(run(""), "bundled " + packaged + "\nresolved " + packaged + "\n");
  EXPECT_EQ(run("/no/such/dir"), "bundled " + packaged + "\nresolved " + packaged + "\n");
}

}  // namespace
}  // namespace kavor::engine
