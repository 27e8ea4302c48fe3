// The weight cache: one directory of model files, each named by the SHA-256 of its bytes, each
// complete and verified or absent. A `Verifier` streams bytes into a staging file while hashing
// them and moves the file into place only when the hash matches; `ensure` fills the cache from an
// origin URL over HTTP, continuing an earlier interrupted download of the same file where the
// origin allows it. Any reader of a byte stream (an HTTP body, a peer's stream) feeds a
// `Verifier` the same way: `write` each piece, then `finish`.
//
// Staging files live beside the cached files and are never mistaken for them: a resumable one is
// "{hash}.{extension}.partial", one per entry, and a private one (a peer fetch, or a second fetch
// of an entry whose resumable file is in use) "{hash}.{extension}.{pid}.{sequence}.partial". The
// fetch writing a staging file holds an exclusive flock(2) on it, so no two fetches in any
// process write one file, and a sweep at start-up can tell an abandoned file from a live one.
//
// Thread-safety: the free functions may be called from any thread at once. A `Verifier` belongs to
// one fetch and needs external synchronization. A `Progress` is shared between a fetch and its
// watchers; its counters are atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "unique_fd.h"

namespace kavor::fetch {

// A progress line is logged at most once per this many bytes.
inline constexpr std::uint64_t kReportEvery = 536870912;
// An origin download holds its body in twice this many bytes of buffers, allocated once.
inline constexpr std::size_t kBufferBytes = 4194304;

// Why a fetch failed; `message()` is the operator-facing sentence.
class FetchError {
 public:
  struct NoOrigin {
    std::string hash;
  };
  struct Status {
    std::uint16_t status;
    std::string url;
  };
  struct Transport {
    std::string text;
  };
  struct HashMismatch {
    std::string expected;
    std::string actual;
  };
  struct Io {
    std::string error;
  };
  // The entry hash or extension cannot name a file inside the cache directory.
  struct BadEntry {
    std::string hash;
    std::string extension;
  };
  // The origin is not an http or https URL; nothing was opened.
  struct UnsupportedOrigin {
    std::string url;
  };
  // The caller asked the fetch to stop.
  struct Cancelled {};
  // The source sent more bytes than the file may have.
  struct TooLarge {
    std::uint64_t limit;
  };
  using Variant =
      std::variant<NoOrigin, Status, Transport, HashMismatch, Io, BadEntry, UnsupportedOrigin, Cancelled, TooLarge>;

  // Implicit, so that any variant converts where a FetchError is expected.
  FetchError(Variant variant) : variant_(std::move(variant)) {}

  // `Io` from an operating-system error code.
  static FetchError io(int errno_value);

  const Variant& variant() const { return variant_; }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(variant_);
  }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&variant_);
  }

  std::string message() const;

 private:
  Variant variant_;
};

template <typename T>
using FetchResult = std::expected<T, FetchError>;

// Byte counts of one fetch, shared with whoever shows them (the supervisor, the control page).
struct Progress {
  // Bytes written at the last progress line; the caller resets it to 0 before each attempt.
  std::atomic<std::uint64_t> last_report{0};
  // Bytes of the file in the staging file so far in the current attempt, counting a prefix kept
  // from an earlier attempt and continued now.
  std::atomic<std::uint64_t> received{0};
  // The size of the whole file as the current attempt's answer announces it; 0 when not known.
  std::atomic<std::uint64_t> total{0};
  // Bytes that came in over the network during the whole fetch, every attempt and source counted,
  // as they arrive (`received` counts them once stored, in steps of up to a mebibyte, and jumps
  // and falls back as attempts continue or start over): the speed is read from it.
  std::atomic<std::uint64_t> arrived{0};
};

// `dir`/`entry_hash`.`extension`: where a verified file lives.
std::filesystem::path cached_path(const std::filesystem::path& dir, std::string_view entry_hash,
                                  std::string_view extension);

// "  {done} / {total} GiB  ({percent}%)", or "  {done} GiB" without a non-zero total.
std::string progress_line(std::uint64_t done, std::optional<std::uint64_t> total);

// Records `written` in `progress` and logs a progress line once `written` is at least `every`
// bytes past the last one. Both fetch paths call it after each write.
void note_progress(Progress& progress, std::uint64_t written, std::optional<std::uint64_t> total,
                   std::uint64_t every = kReportEvery);

// True when `entry_hash` is 64 hexadecimal digits and `extension` 1 to 8 ASCII letters or digits,
// so that together they name a file inside the cache directory and nothing else.
bool valid_entry(std::string_view entry_hash, std::string_view extension);

// Streams one file into the cache: every byte written goes to a staging file in the cache
// directory and into a SHA-256; `finish` renames the staging file to its cached path only when
// the digest equals the expected hash. A private staging file is removed when its verifier is
// destroyed without a successful `finish`, so a failed fetch leaves nothing behind; a resumable
// one keeps the bytes it holds for the next fetch of the entry to continue, and is removed only
// when empty or when `finish` finds the wrong bytes in it.
//
// Bytes already in a resumed staging file are hashed by reading them back (`catch_up`), which may
// run while new bytes are written: `write` stores bytes unhashed while older ones still wait,
// and hashes them as they pass once nothing older is left.
class Verifier {
 public:
  // Creates `dir` (with parents) and a fresh private staging file named
  // "{hash}.{extension}.{pid}.{sequence}.partial"; the sequence is unique in this process.
  static FetchResult<Verifier> create(const std::filesystem::path& dir, std::string_view expected_hash,
                                      std::string_view extension);

  // Creates `dir` (with parents) and opens the entry's resumable staging file
  // "{hash}.{extension}.partial", creating it when absent and keeping the bytes it holds
  // (`written()`, none of them hashed yet). When another fetch holds that file, or it is not a
  // plain file, falls back to `create`.
  static FetchResult<Verifier> resume(const std::filesystem::path& dir, std::string_view expected_hash,
                                      std::string_view extension);

  Verifier(Verifier&& other) noexcept;
  Verifier& operator=(Verifier&& other) noexcept;
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;
  ~Verifier();

  // Stores `bytes` after those already written, hashing them too when no older byte waits to be
  // hashed; returns the total written so far. Past the limit nothing is stored, the write fails
  // with `TooLarge` and the staging file goes with the verifier, resumable or not.
  FetchResult<std::uint64_t> write(std::span<const std::byte> bytes);

  // The most bytes the file may have; a source that sends more is cut off (an endless answer
  // would otherwise fill the disk).
  void limit_to(std::uint64_t max_bytes) { limit_ = max_bytes; }

  // Reads back and hashes up to `limit` of the bytes that wait to be hashed; returns how many
  // still wait.
  FetchResult<std::uint64_t> catch_up(std::uint64_t limit);

  // Empties the staging file and the hash, to take the file again from its first byte.
  FetchResult<void> restart();

  // Hashes whatever still waits, closes the staging file and moves it to the final path if the
  // digest matches; returns that path. On a mismatch or any other error the staging file is
  // removed. The verifier is spent either way.
  FetchResult<std::filesystem::path> finish();

  const std::filesystem::path& staging_path() const { return staging_path_; }
  const std::filesystem::path& final_path() const { return final_path_; }
  std::uint64_t written() const { return written_; }
  // Bytes written but not hashed yet.
  std::uint64_t unhashed() const { return written_ - hashed_; }
  // True for the entry's resumable staging file, false for a private one.
  bool resumable() const { return resumable_; }

 private:
  struct Digest;
  // What staging needs in either case: a sound entry, the cache directory, a fresh digest.
  static FetchResult<std::unique_ptr<Digest>> prepare(const std::filesystem::path& dir, std::string_view expected_hash,
                                                      std::string_view extension);
  Verifier(std::string expected, std::filesystem::path staging, std::filesystem::path final_path, UniqueFd fd,
           std::unique_ptr<Digest> digest, bool resumable, std::uint64_t written);
  void discard() noexcept;

  std::string expected_;
  std::filesystem::path staging_path_;
  std::filesystem::path final_path_;
  UniqueFd fd_;  // the open, flock-held staging file; empty once closed or moved from
  std::unique_ptr<Digest> digest_;
  std::uint64_t written_ = 0;  // bytes in the staging file
  std::uint64_t hashed_ = 0;   // of those, the leading bytes fed to the digest
  bool resumable_ = false;     // a failed or dropped fetch keeps the written bytes
  std::uint64_t limit_ = UINT64_MAX;
  bool armed_ = false;                  // the staging file is ours to remove
  std::vector<std::byte> read_buffer_;  // for `catch_up`, allocated at its first use
};

// Removes from `cache_dir` the staging files that no fetch will write or continue: a private
// one whose fetch is gone (no process holds it, and the process named in it is not running or
// is this one), and a resumable one that no process holds and whose entry is cached already or
// that has not been written to for `keep_resumable`. Only names of exactly those shapes are
// touched; call it before this process starts fetching. Returns the paths removed.
std::vector<std::filesystem::path> remove_stale_staging(const std::filesystem::path& cache_dir,
                                                        std::chrono::seconds keep_resumable = std::chrono::hours(24 *
                                                                                                                 7));

// The result of `ensure`.
struct Fetched {
  std::filesystem::path path;
  bool downloaded = false;  // false: the file was already cached and was not read
};

struct EnsureOptions {
  // A stop request ends the download early with `Cancelled`, within a few hundred milliseconds;
  // what arrived stays in the resumable staging file.
  std::stop_token stop;
  std::uint64_t report_every = kReportEvery;
  long max_redirects = 10;
  // The most bytes the file may have (`Verifier::limit_to`); none when unset.
  std::optional<std::uint64_t> max_bytes;
};

// Makes sure the file `entry_hash`.`extension` is in `cache_dir`: returns it at once when anything
// is already there, otherwise downloads `origin_url` (http or https, redirects followed up to a
// bound), verifies it and moves it into place. When the resumable staging file holds bytes from
// an earlier attempt, only the rest is asked for (a range request); an origin that sends the
// whole file instead, or a range that does not fit, starts the file again from its first byte.
// `offered` is how many peers were asked before. Blocking: run it on a thread for blocking work.
FetchResult<Fetched> ensure(const std::filesystem::path& cache_dir, std::string_view entry_hash,
                            std::string_view extension, const std::optional<std::string>& origin_url,
                            std::size_t offered, Progress& progress, const EnsureOptions& options = {});

}  // namespace kavor::fetch
