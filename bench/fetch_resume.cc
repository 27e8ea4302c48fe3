// What continuing an interrupted origin download saves: the time `fetch::ensure` takes for a
// whole file against the time it takes to finish the same file after a download stopped at 90%.
//
// Serves one file of random bytes over HTTP on 127.0.0.1 from a child process (sendfile, ranges
// honoured), paced to a given rate: a real origin is reached over the internet, far slower than
// a file can be hashed, while unpaced loopback is as fast as hashing and would hide what is
// saved. Then: one whole download; one stopped (by its stop token) once 90% has arrived; one
// that finishes from the kept file, with the kept bytes still in the page cache ("warm") and once
// more after they were dropped from it ("cold", as after a reboot). Prints the times and the
// ratios finish / whole; the goal is at most 0.15. Every file it made is deleted before it exits.
//
//   bench_fetch_resume [--size-mib N] [--rate-mib N] [--stop-percent N] [--dir DIR]
//   --size-mib    file size, default 2048 (also KAVOR_BENCH_SIZE_MIB)
//   --rate-mib    origin pace in MiB/s, default 100; 0 serves as fast as loopback goes
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>

#include "bench/file_origin.h"
#include "bench/source_file.h"
#include "fetch.h"

namespace {

namespace fs = std::filesystem;
using kavor::bench::Clock;
using kavor::bench::seconds_since;

// Drops a file's pages from the page cache, as a reboot would.
void drop_from_page_cache(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 2048;
  if (const char* env = std::getenv("KAVOR_BENCH_SIZE_MIB")) size_mib = std::strtoull(env, nullptr, 10);
  std::uint64_t rate_mib = 100;
  int stop_percent = 90;
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--size-mib")
      size_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--rate-mib")
      rate_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--stop-percent")
      stop_percent = std::clamp(std::atoi(argv[i + 1]), 1, 99);
    else if (flag == "--dir")
      base = argv[i + 1];
  }
  if (size_mib == 0) {
    std::fprintf(stderr, "the size must be at least 1 MiB\n");
    return 1;
  }
  const kavor::bench::ScratchDir scratch(base, "kavor-bench-resume");
  const fs::path& dir = scratch.path();

  const std::uint64_t size = size_mib << 20;
  const fs::path source = dir / "source.bin";
  const fs::path cache = dir / "cache";
  std::printf("file: %llu MiB of random bytes in %s, origin paced to %s\n", static_cast<unsigned long long>(size_mib),
              dir.c_str(), rate_mib == 0 ? "no limit" : (std::to_string(rate_mib) + " MiB/s").c_str());
  const std::string hash = kavor::bench::make_source(source, size);
  ::sync();

  const kavor::bench::FileOrigin origin(source, rate_mib << 20);
  const std::string& url = origin.url();

  auto fetch = [&](const std::stop_token& stop) {
    kavor::fetch::Progress progress;
    kavor::fetch::EnsureOptions options;
    options.stop = stop;
    return kavor::fetch::ensure(cache, hash, "gguf", url, 0, progress, options);
  };
  const fs::path partial = cache / (hash + ".gguf.partial");

  ::sync();
  auto start = Clock::now();
  auto whole = fetch({});
  const double whole_s = seconds_since(start);
  if (!whole || !whole->downloaded) {
    std::fprintf(stderr, "the whole download failed: %s\n", whole ? "not downloaded" : whole.error().message().c_str());
    return 1;
  }
  fs::remove(whole->path);

  // Stopped once enough has arrived; the staging file then holds what came.
  auto stopped_at = [&]() -> std::uint64_t {
    std::stop_source stop;
    kavor::fetch::Progress progress;
    kavor::fetch::EnsureOptions options;
    options.stop = stop.get_token();
    std::jthread watcher([&](std::stop_token done) {
      while (!done.stop_requested() &&
             progress.received.load() * 100 < size * static_cast<std::uint64_t>(stop_percent)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      stop.request_stop();
    });
    auto cut = kavor::fetch::ensure(cache, hash, "gguf", url, 0, progress, options);
    watcher.request_stop();
    if (cut || !cut.error().is<kavor::fetch::FetchError::Cancelled>()) return 0;
    std::error_code ec;
    auto kept = fs::file_size(partial, ec);
    return ec ? 0 : kept;
  };

  double finish_s[2] = {0, 0};
  std::uint64_t kept[2] = {0, 0};
  for (int cold = 0; cold < 2; ++cold) {
    kept[cold] = stopped_at();
    if (kept[cold] == 0) {
      std::fprintf(stderr, "the stopped download kept nothing\n");
      return 1;
    }
    if (cold)
      drop_from_page_cache(partial);
    else
      ::sync();
    start = Clock::now();
    auto finished = fetch({});
    finish_s[cold] = seconds_since(start);
    if (!finished || !finished->downloaded) {
      std::fprintf(stderr, "finishing failed: %s\n", finished ? "not downloaded" : finished.error().message().c_str());
      return 1;
    }
    fs::remove(finished->path);
  }

  const double gib = static_cast<double>(size) / 1073741824.0;
  std::printf("whole download of %.2f GiB:           %7.2f s\n", gib, whole_s);
  for (int cold = 0; cold < 2; ++cold) {
    std::printf("finish from %.1f%% (kept bytes %s): %7.2f s   ratio finish / whole: %.3f (goal <= 0.15)\n",
                100.0 * static_cast<double>(kept[cold]) / static_cast<double>(size), cold ? "cold" : "warm",
                finish_s[cold], finish_s[cold] / whole_s);
  }
  return 0;
}
