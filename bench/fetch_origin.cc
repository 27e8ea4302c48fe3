// How much an origin download through `fetch::ensure` costs against its two halves done alone.
//
// Serves one file of random bytes over HTTP on 127.0.0.1 (sendfile, so the server costs little),
// then per run times `curl -s -o FILE URL`, `sha256sum FILE` and `ensure` (download, verify,
// rename), and the peak resident memory `ensure` adds to the process. Prints the best time of each
// and the ratio ensure / max(curl, sha256sum); the goal is at most 1.10, and under 16 MiB added.
// Every file it made is deleted before it exits.
//
//   bench_fetch_origin [--size-mib N] [--runs N] [--dir DIR]
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/sendfile.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/file_origin.h"
#include "bench/source_file.h"
#include "fetch.h"
#include "hex.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kavor::bench::Clock;
using kavor::bench::seconds_since;

// The SHA-256 of a file read in 4 MiB pieces, for the in-process hashing speed.
std::string hash_file(const fs::path& path) {
  std::vector<char> buffer(4 << 20);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n));
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  return kavor::lower_hex({digest, length});
}

double cpu_seconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Timing {
  double wall = 1e300;
  double cpu = 1e300;  // user and system time of every thread
};

Timing best(const Timing& a, const Timing& b) { return {std::min(a.wall, b.wall), std::min(a.cpu, b.cpu)}; }

// Runs argv to completion with its standard output in `out` (when given).
Timing timed_run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot run %s\n", args[0]);
    std::exit(1);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Timing timing{seconds_since(start), cpu_seconds(usage)};
  ::close(pipe_fds[0]);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0]);
    std::exit(1);
  }
  if (out) *out = text;
  return timing;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line[std::strlen(field)] == ':')
      return std::atol(line.c_str() + std::strlen(field) + 1);
  }
  return -1;
}

// Gives freed heap back first, so that the baseline does not hide memory `ensure` would reuse.
void reset_peak_rss() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 2048;
  int runs = 3;
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--size-mib")
      size_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--runs")
      runs = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--dir")
      base = argv[i + 1];
  }
  const kavor::bench::ScratchDir scratch(base, "kavor-bench-fetch");
  const fs::path& dir = scratch.path();

  const std::uint64_t size = size_mib << 20;
  const fs::path source = dir / "source.bin";
  const fs::path copy = dir / "curl.bin";
  const fs::path cache = dir / "cache";
  std::printf("file: %llu MiB of random bytes in %s\n", static_cast<unsigned long long>(size_mib), dir.c_str());
  const std::string hash = kavor::bench::make_source(source, size);
  ::sync();

  const kavor::bench::FileOrigin origin(source);
  const std::string& url = origin.url();

  Timing best_curl, best_sha, best_ensure, best_hash;
  long worst_added_kib = 0;
  for (int run = 1; run <= runs; ++run) {
    // Each download starts with no dirty pages of an earlier one still being written back.
    ::sync();
    Timing curl = timed_run({"curl", "-s", "-o", copy.string(), url});
    std::string sum;
    Timing sha = timed_run({"sha256sum", copy.string()}, &sum);
    if (!sum.starts_with(hash)) {
      std::fprintf(stderr, "curl fetched different bytes\n");
      return 1;
    }
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    auto hash_start = Clock::now();
    bool same = hash_file(copy) == hash;
    Timing in_process_hash{seconds_since(hash_start), 0};
    ::getrusage(RUSAGE_SELF, &after);
    in_process_hash.cpu = cpu_seconds(after) - cpu_seconds(before);
    fs::remove(copy);
    if (!same) return 1;

    kavor::fetch::Progress progress;
    ::sync();
    reset_peak_rss();
    long baseline = status_kib("VmRSS");
    ::getrusage(RUSAGE_SELF, &before);
    auto start = Clock::now();
    auto fetched = kavor::fetch::ensure(cache, hash, "gguf", url, 0, progress);
    Timing ensure{seconds_since(start), 0};
    ::getrusage(RUSAGE_SELF, &after);
    ensure.cpu = cpu_seconds(after) - cpu_seconds(before);
    long added = status_kib("VmHWM") - baseline;
    if (!fetched || !fetched->downloaded) {
      std::fprintf(stderr, "ensure failed: %s\n", fetched ? "not downloaded" : fetched.error().message().c_str());
      return 1;
    }
    fs::remove(fetched->path);

    std::printf(
        "run %d (wall/cpu s): curl %.2f/%.2f  sha256sum %.2f/%.2f  openssl sha-256 %.2f/%.2f  "
        "ensure %.2f/%.2f  peak rss +%.1f MiB\n",
        run, curl.wall, curl.cpu, sha.wall, sha.cpu, in_process_hash.wall, in_process_hash.cpu, ensure.wall, ensure.cpu,
        added / 1024.0);
    best_curl = best(best_curl, curl);
    best_sha = best(best_sha, sha);
    best_hash = best(best_hash, in_process_hash);
    best_ensure = best(best_ensure, ensure);
    worst_added_kib = std::max(worst_added_kib, added);
  }

  const double size_in_mib = static_cast<double>(size) / 1048576.0;
  auto row = [&](const char* name, const Timing& t, const char* note) {
    std::printf("  %-16s %6.2f s wall  %6.2f s cpu  %6.0f MiB/s%s\n", name, t.wall, t.cpu, size_in_mib / t.wall, note);
  };
  std::printf("best of %d, %.2f GiB:\n", runs, size_in_mib / 1024.0);
  row("curl -s -o", best_curl, "");
  row("sha256sum", best_sha, "");
  row("openssl sha-256", best_hash, "  (in process, from the page cache)");
  row("ensure", best_ensure, "");
  std::printf("ratio ensure / max(curl, sha256sum): %.2f (goal <= 1.10)\n",
              best_ensure.wall / std::max(best_curl.wall, best_sha.wall));
  std::printf("ratio ensure / curl: %.2f wall, %.2f cpu\n", best_ensure.wall / best_curl.wall,
              best_ensure.cpu / best_curl.cpu);
  std::printf("peak rss of ensure above baseline: %.1f MiB (goal < 16 MiB)\n", worst_added_kib / 1024.0);
  return 0;
}
