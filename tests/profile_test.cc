// Hardware detection against a fake `nvidia-smi`, and the load sampler.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "metrics.h"
#include "profile.h"
#include "support/temp_dir.h"

namespace kavor {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Puts only `dir` on PATH for the life of the object.
class PathOverride {
 public:
  explicit PathOverride(const std::string& path) {
    // Copied into a string because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathOverride() {
    if (old_)
      ::setenv("PATH", old_->c_str(), 1);
    else
      ::unsetenv("PATH");
  }

 private:
  // Empty when PATH was not set at all, which the destructor restores by unsetting it; a PATH set
  // to an empty string is kept as such.
  std::optional<std::string> old_;
};

// A fake nvidia-smi that records its arguments, prints `output` and exits with `status`.
void install_fake_nvidia_smi(const TempDir& dir, const std::string& output, int status) {
  // The output goes through a file rather than into the script text, so quotes, carriage returns
  // and bytes such as 0xff arrive unchanged. The script names /bin/sh and /bin/cat in full because
  // PATH holds only this directory while it runs.
  write_file(dir / "output", output);
  write_file(dir / "nvidia-smi",
             "#!/bin/sh\n"
             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                 (dir / "args").string() +
                 "\"\n"
                 "/bin/cat \"" +
                 (dir / "output").string() +
                 "\"\n"
                 "exit " +
                 std::to_string(status) + "\n");
  ::chmod((dir / "nvidia-smi").c_str(), 0755);
}

TEST(Detect, ReadsTheFirstNvidiaDeviceOrFallsBack) {
  // Memory is given in MiB and expected in bytes: 24564 * 1048576 = 25757220864. Only the first
  // line counts, blanks around both fields are trimmed and a leading plus is accepted. Zero is a
  // valid size, but 18446744073709551616 is 2^64, one more than 64 bits hold, and rejects the
  // device. The "failure status" row prints a good line, so only its exit status can cause the
  // fallback.
  struct Case {
    const char* what;
    std::string output;
    int status;
    std::string accelerator;  // empty: no accelerator expected
    std::uint64_t memory;
  } cases[] = {
      {"one line", "NVIDIA GeForce RTX 4090, 24564\n", 0, "NVIDIA GeForce RTX 4090", 25757220864ull},
      {"two lines", "Tesla T4, 15360\r\nNVIDIA A100, 81920\n", 0, "Tesla T4", 15360ull << 20},
      {"no newline, plus sign", "  A10 ,  +24576  ", 0, "A10", 24576ull << 20},
      {"zero memory", "Weird, 0", 0, "Weird", 0},
      {"N/A memory", "Tesla T4, N/A\n", 0, "", 0},
      {"no comma", "name without comma\n", 0, "", 0},
      {"empty memory", "Tesla T4,\n", 0, "", 0},
      {"lone sign", "Tesla T4, +\n", 0, "", 0},
      {"decimal memory", "Tesla T4, 15360.5\n", 0, "", 0},
      {"too large", "Tesla T4, 18446744073709551616\n", 0, "", 0},
      {"empty output", "", 0, "", 0},
      {"failure status", "NVIDIA GeForce RTX 4090, 24564\n", 9, "", 0},
      {"invalid UTF-8", "Tesla \xff, 15360\n", 0, "", 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    install_fake_nvidia_smi(dir, c.output, c.status);
    // Declared after the TempDir, so PATH is restored before the directory it points to is
    // removed.
    PathOverride path(dir.path().string());
    auto profile = profile::detect();
    if (c.accelerator.empty()) {
      EXPECT_EQ(profile.accelerator, "no accelerator detected") << c.what;
      EXPECT_EQ(profile.accelerator_memory, 0u) << c.what;
      EXPECT_EQ(profile.memory_kind, profile::MemoryKind::NoAccelerator) << c.what;
      EXPECT_TRUE(profile.hardware.gpus.empty()) << c.what;
    } else {
      EXPECT_EQ(profile.accelerator, c.accelerator) << c.what;
      EXPECT_EQ(profile.accelerator_memory, c.memory) << c.what;
      EXPECT_EQ(profile.memory_kind, profile::MemoryKind::Dedicated) << c.what;
      ASSERT_EQ(profile.hardware.gpus.size(), 1u) << c.what;
      EXPECT_EQ(profile.hardware.gpus[0],
                (proto::Gpu{.model = c.accelerator, .vram_bytes = c.memory, .backend = proto::GpuBackend::Cuda}))
          << c.what;
    }
    // Checked for the fallback rows too, which shows that the program really ran there and its
    // answer was turned down. One argument per line also proves there were exactly two.
    EXPECT_EQ(read_file(dir / "args"), "--query-gpu=name,memory.total\n--format=csv,noheader,nounits\n") << c.what;
  }
}

TEST(Detect, AMissingProgramMeansNoAccelerator) {
  TempDir empty;
  // An empty directory as the whole PATH hides any real nvidia-smi on the machine running the
  // tests.
  PathOverride path(empty.path().string());
  auto profile = profile::detect();
  EXPECT_EQ(profile.accelerator, "no accelerator detected");
  EXPECT_EQ(profile.accelerator_memory, 0u);
  EXPECT_EQ(profile.memory_kind, profile::MemoryKind::NoAccelerator);
  EXPECT_TRUE(profile.hardware.gpus.empty());
}

TEST(Detect, DescribesThisMachine) {
  TempDir empty;
  PathOverride path(empty.path().string());
  auto hw = profile::detect().hardware;
  EXPECT_EQ(hw.os, proto::Os::Linux);
  // Together with the line above, this ties the test to Linux on x86-64; it fails on any other
  // platform.
  EXPECT_EQ(hw.arch, proto::Arch::X86_64);
  EXPECT_GE(hw.cpu_cores, 1u);
  EXPECT_GT(hw.ram_bytes, 0u);
  EXPECT_GT(hw.disk_free_bytes, 0u);  // the temporary directory lives on some real file system
  EXPECT_FALSE(hw.uplink_bits_per_sec.has_value());
}

TEST(IsPseudo, MatchesOnTheTextNotOnComponents) {
  // "/devices" counts because its text begins with "/dev", although it is a different directory.
  // "/mnt/dev" does not, since the match has to be at the start, and "/private/var" is not caught
  // merely for being the parent of a matching path.
  struct Case {
    const char* path;
    bool pseudo;
  } cases[] = {
      {"/", false},
      {"/home", false},
      {"/dev/shm", true},
      {"/devices", true},
      {"/dev", true},
      {"/System/Volumes/Data", true},
      {"/private/var/vm", true},
      {"/mnt/dev", false},
      {"/private/var", false},
  };
  for (const auto& c : cases) EXPECT_EQ(profile::is_pseudo(c.path), c.pseudo) << c.path;
}

TEST(DirectorySize, CountsOnlyRegularFilesDirectlyInside) {
  TempDir dir;
  write_file(dir / "a.gguf", std::string(1000, 'a'));
  write_file(dir / "b.part", std::string(234, 'b'));
  std::filesystem::create_directory(dir / "sub");
  write_file(dir / "sub" / "hidden", std::string(5000, 'c'));
  std::filesystem::create_symlink(dir / "a.gguf", dir / "link");
  // 1000 + 234 = 1234. Following the link would add another 1000, and descending into "sub"
  // another 5000.
  EXPECT_EQ(metrics::directory_size(dir.path()), 1234u);
  // A directory that cannot be read gives no value, which keeps it apart from an empty one of size
  // 0.
  EXPECT_EQ(metrics::directory_size(dir / "missing"), std::nullopt);
}

TEST(Sampler, ReportsMemoryProcessorUseAndUptime) {
  TempDir cache;
  write_file(cache / "x", "12345");
  metrics::Sampler sampler;
  // volatile keeps the compiler from dropping the loop. The work falls between constructing the
  // sampler and taking the first sample, which must already carry a processor figure.
  volatile std::uint64_t spin = 0;
  for (int i = 0; i < 20'000'000; ++i) spin = spin + 1;  // some processor time to measure
  auto s = sampler.sample(cache.path());
  ASSERT_TRUE(s.memory_total.has_value());
  ASSERT_TRUE(s.memory_used.has_value());
  EXPECT_GT(*s.memory_total, 0u);
  EXPECT_LE(*s.memory_used, *s.memory_total);
  ASSERT_TRUE(s.processor_use.has_value());
  EXPECT_GE(*s.processor_use, 0.0f);
  EXPECT_LE(*s.processor_use, 100.0f);
  EXPECT_EQ(s.cache_size, 5u);
  EXPECT_LT(s.uptime, 5u);
  // llama.cpp's own cache inside counts, however deep; the engines' bounded logs do not.
  std::filesystem::create_directories(cache / "llama.cpp" / "rpc");
  write_file(cache / "llama.cpp" / "rpc" / "tensor", std::string(1000, 't'));
  std::filesystem::create_directories(cache / "logs");
  write_file(cache / "logs" / "llama-server.log", std::string(300, 'l'));
  // 5 bytes from "x" plus 1000 from the nested tensor make 1005; the 300 bytes of log are left
  // out. The same sampler is used again, so the size is measured afresh for each sample.
  EXPECT_EQ(sampler.sample(cache.path()).cache_size, 1005u);
  EXPECT_EQ(sampler.sample(cache / "missing").cache_size, std::nullopt);
}

}  // namespace
}  // namespace kavor
