/*
 * Checks how a catalogue entry is downloaded, verified and stored, using a local HTTP origin with
 * scripted answers. Bytes go into a .partial staging file, are hashed, and take the entry's final
 * name once the hash matches. There are two kinds of staging file: a private one, whose name
 * carries the process id and a sequence number, and a resumable one named after the entry alone,
 * which a later fetch continues with a Range request. The Verifier tests drive staging directly,
 * the EnsureTest tests go through ensure, and the last test covers the clean-up of abandoned
 * staging files.
 */
#include "fetch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "support/http_origin.h"
#include "support/temp_dir.h"

namespace kavor::fetch {
namespace {

using kavor::testing::chunked;
using kavor::testing::http_response;
using kavor::testing::ok;
using kavor::testing::ranged;
using kavor::testing::redirect;
using kavor::testing::Route;
using kavor::testing::sha256_hex;
using kavor::testing::TempDir;
using Origin = kavor::testing::HttpOrigin;

// The span borrows the text and does not copy it. Passing a temporary is fine within a single
// call, since it lives until the end of the full expression.
std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

// The error code overload keeps a missing directory from throwing. It yields an empty list, so a
// check that nothing is left also passes when the directory was not created. Entries come in no
// particular order.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) names.push_back(entry.path().filename());
  return names;
}

const std::string kBody = "gguf weights, honest ones";
// Must follow kBody: globals in one file are initialised from top to bottom.
const std::string kHash = sha256_hex(kBody);

// Bytes that fill several receive slots and several read-back steps, none alike.
std::string big_body(std::size_t size) {
  std::string body(size, '\0');
  // The bytes depend on the position alone, so two calls with the same size agree and a shorter
  // body is a prefix of a longer one.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  return body;
}

// What the request head asked for in its Range header; empty without one.
std::string range_of(const std::string& head) {
  // The leading line break anchors the name to the start of a header line, so the same letters
  // inside a URL or a value don't match. The comparison is case-sensitive.
  constexpr std::string_view name = "\r\nRange: ";
  auto at = head.find(name);
  if (at == std::string::npos) return "";
  at += name.size();
  return head.substr(at, head.find("\r\n", at) - at);
}

// Gives one entry for each request in the order received, with an empty string for a request for
// the whole file. Comparing the list therefore checks the number of requests as well as their
// offsets.
std::vector<std::string> ranges_asked(const Origin& origin) {
  std::vector<std::string> out;
  for (const auto& head : origin.requests()) out.push_back(range_of(head));
  return out;
}

// Holds an exclusive flock on `path` as a fetch in another process would.
struct HeldLock {
  // A flock belongs to the open file description, so this separate open conflicts with a lock
  // taken through another open even within the same process. That is why a test can play the other
  // fetch without starting one. LOCK_NB turns an unexpected holder into a failure where it would
  // otherwise hang.
  explicit HeldLock(const std::filesystem::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << path;
  }
  // Closing the descriptor also releases the lock, as no duplicate of it exists.
  ~HeldLock() { ::close(fd); }
  int fd;
};

TEST(ProgressLine, RendersGibWithTwoDecimalsAndARoundedPercentage) {
  struct Case {
    std::uint64_t done;
    std::optional<std::uint64_t> total;
    const char* line;
  } cases[] = {
      {0, std::nullopt, "  0.00 GiB"},
      {536870912, 1073741824, "  0.50 / 1.00 GiB  (50%)"},
      {1, 3, "  0.00 / 0.00 GiB  (33%)"},
      {2, 3, "  0.00 / 0.00 GiB  (67%)"},
      {3221225472, 0, "  3.00 GiB"},
      {5368709120, std::nullopt, "  5.00 GiB"},
      {21474836480, 42949672960, "  20.00 / 40.00 GiB  (50%)"},
  };
  // Percentages are rounded to the nearest whole: 1 of 3 is 33 and 2 of 3 is 67. A total of 0 is
  // treated like an unknown one, which also avoids dividing by it.
  for (const auto& c : cases) EXPECT_EQ(progress_line(c.done, c.total), c.line) << c.done;
}

// The default interval is 536870912 bytes, or 512 MiB. The three calls sit one byte below it,
// exactly on it, and one byte short of the next one (1073741823 less 536870912 is 536870911), so a
// single line is expected.
TEST(NoteProgress, LogsOnceTheCountReachesTheIntervalSinceTheLastLine) {
  Progress progress;
  ::testing::internal::CaptureStdout();
  note_progress(progress, 536870911, std::nullopt);
  EXPECT_EQ(progress.last_report, 0u);
  note_progress(progress, 536870912, 1073741824);
  EXPECT_EQ(progress.last_report, 536870912u);
  note_progress(progress, 1073741823, 1073741824);
  std::string out = ::testing::internal::GetCapturedStdout();
  // The count is updated even by a call that logs nothing; last_report alone decides when the next
  // line is due.
  EXPECT_EQ(progress.received, 1073741823u);
  EXPECT_NE(out.find("]   0.50 / 1.00 GiB  (50%)\n"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

TEST(Verifier, TwoVerifiersStageUnderDifferentSequenceNumbers) {
  TempDir dir;
  auto first = Verifier::create(dir.path(), kHash, "gguf");
  auto second = Verifier::create(dir.path(), kHash, "gguf");
  ASSERT_TRUE(first && second);
  // The private staging name is the hash, the extension, the process id, the sequence number and
  // .partial. The two groups capture the id and the number.
  std::regex shape(kHash + R"(\.gguf\.(\d+)\.(\d+)\.partial)");
  std::smatch a, b;
  std::string a_name = first->staging_path().filename(), b_name = second->staging_path().filename();
  ASSERT_TRUE(std::regex_match(a_name, a, shape)) << a_name;
  ASSERT_TRUE(std::regex_match(b_name, b, shape)) << b_name;
  EXPECT_EQ(a[1], std::to_string(::getpid()));
  // The sequence number is what separates two fetches of the same entry in one process, where the
  // process id is equal. Nothing creates a verifier between the two, so they differ by exactly
  // one.
  EXPECT_EQ(std::stoull(b[2]), std::stoull(a[2]) + 1);
  EXPECT_TRUE(std::filesystem::exists(first->staging_path()));
  EXPECT_TRUE(std::filesystem::exists(second->staging_path()));
}

TEST(Verifier, MovesVerifiedBytesIntoPlace) {
  TempDir dir;
  // Neither "a" nor "b" exists yet, so create has to make the parent directories too.
  auto verifier = Verifier::create(dir / "a" / "b", kHash, "gguf");
  ASSERT_TRUE(verifier);
  auto staging = verifier->staging_path();
  // write returns the running total and not the size of the piece: 5 after the first call, then
  // the full 25.
  EXPECT_EQ(*verifier->write(bytes_of(kBody.substr(0, 5))), 5u);
  EXPECT_EQ(*verifier->write(bytes_of(kBody.substr(5))), kBody.size());
  auto path = verifier->finish();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, dir.path() / "a" / "b" / (kHash + ".gguf"));
  EXPECT_EQ(kavor::testing::read_file(*path), kBody);
  // The staging file has to be gone under its old name, or the cache would hold the bytes twice.
  EXPECT_FALSE(std::filesystem::exists(staging));
}

TEST(Verifier, RefusesBytesThatDoNotMatchAndLeavesNothing) {
  TempDir dir;
  std::string upper = kHash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The second value is the right digest in upper case. It fails as well, because the digests are
  // compared as text and the computed one is lower case.
  for (const std::string& expected : {sha256_hex("other bytes"), upper}) {
    auto verifier = Verifier::create(dir.path(), expected, "gguf");
    ASSERT_TRUE(verifier);
    ASSERT_TRUE(verifier->write(bytes_of(kBody)));
    auto result = verifier->finish();
    ASSERT_FALSE(result);
    // get returns a null pointer when the error is of another kind, so it is checked before use.
    auto mismatch = result.error().get<FetchError::HashMismatch>();
    ASSERT_NE(mismatch, nullptr) << result.error().message();
    EXPECT_EQ(mismatch->actual, kHash);
    EXPECT_EQ(result.error().message(), "hash mismatch: expected " + expected + ", got " + kHash +
                                            ". The origin served different bytes than the catalogue pinned"
                                            " — refusing to use them");
    // The verifier is still alive here, so it is finish that removed the staging file and not the
    // destructor.
    EXPECT_TRUE(files_in(dir.path()).empty());
  }
}

TEST(Verifier, DroppedUnfinishedRemovesItsStagingFile) {
  TempDir dir;
  {
    auto verifier = Verifier::create(dir.path(), kHash, "gguf");
    ASSERT_TRUE(verifier);
    ASSERT_TRUE(verifier->write(bytes_of(kBody)));
    // The move hands over the duty to remove the file. The moved-from verifier must not delete it,
    // and the count of 1 on the next line shows that it is still there until the scope ends.
    Verifier moved = std::move(*verifier);
    EXPECT_EQ(files_in(dir.path()).size(), 1u);
  }
  EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST(Verifier, ACacheDirectoryThatCannotBeMadeIsAnIoError) {
  TempDir dir;
  // A plain file stands where a parent directory would be needed, so creating the directory fails
  // with the system's "Not a directory".
  kavor::testing::write_file(dir / "file", "in the way");
  auto verifier = Verifier::create(dir / "file" / "cache", kHash, "gguf");
  ASSERT_FALSE(verifier);
  EXPECT_EQ(verifier.error().message(), "io: Not a directory");
}

TEST(Verifier, RefusesNamesThatLeaveTheCacheDirectory) {
  TempDir dir;
  // The rows are a hash that climbs out of the directory, an extension that does the same, an
  // empty extension, a hash one character short, and an extension of ten characters.
  for (auto [hash, extension] : std::vector<std::pair<std::string, std::string>>{{"../../../../tmp/escape", "gguf"},
                                                                                 {kHash, "gguf/../../x"},
                                                                                 {kHash, ""},
                                                                                 {kHash.substr(1), "gguf"},
                                                                                 {kHash, "toolongext"}}) {
    auto verifier = Verifier::create(dir / "cache", hash, extension);
    ASSERT_FALSE(verifier) << hash << "." << extension;
    EXPECT_TRUE(verifier.error().is<FetchError::BadEntry>());
    Progress progress;
    // The same names go through ensure, to show that the check holds on both ways in. BadEntry,
    // and not a transport failure, shows that the name is judged before the origin is contacted.
    auto fetched = ensure(dir / "cache", hash, extension, "http://127.0.0.1:1/x", 0, progress);
    ASSERT_FALSE(fetched);
    EXPECT_TRUE(fetched.error().is<FetchError::BadEntry>());
  }
  // The names are refused before the directory is made, so a bad entry leaves no trace on disk.
  EXPECT_FALSE(std::filesystem::exists(dir / "cache"));
}

// Calls ensure on a "weights" directory that the fixture does not create, so a first fetch has to
// make it. The hash defaults to that of kBody; a test that serves another body must pass its own.
class EnsureTest : public ::testing::Test {
 protected:
  FetchResult<Fetched> fetch(const std::string& url, const std::string& hash = kHash, EnsureOptions options = {}) {
    return ensure(cache.path() / "weights", hash, "gguf", url, 0, progress, options);
  }
  std::vector<std::string> leftovers() { return files_in(cache.path() / "weights"); }

  TempDir cache;
  // Shared by the fetches of one test and not reset between them. A test that makes several
  // fetches and cares about log lines sets last_report back to 0 itself.
  Progress progress;
};

TEST_F(EnsureTest, DownloadsVerifiesAndStoresTheRightBytes) {
  Origin origin({{"/model", {ok(kBody)}}});
  ::testing::internal::CaptureStdout();
  // The 2 is the number of peers that were offered. It does nothing here but appear in the log
  // line about falling back to the origin.
  auto fetched = ensure(cache.path() / "weights", kHash, "gguf", origin.url("/model"), 2, progress);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_TRUE(fetched->downloaded);
  EXPECT_EQ(fetched->path, cached_path(cache.path() / "weights", kHash, "gguf"));
  EXPECT_EQ(kavor::testing::read_file(fetched->path), kBody);
  // The exact list also shows that no staging file remains beside the finished one.
  EXPECT_EQ(leftovers(), std::vector<std::string>{kHash + ".gguf"});
  EXPECT_EQ(progress.received, kBody.size());
  EXPECT_NE(out.find("] no peer supplied it (2 offered); falling back to the origin\n"), std::string::npos) << out;
}

TEST_F(EnsureTest, ABodyOfManyBuffersArrivesWholeWithAProgressLinePerInterval) {
  // Two full intervals and a remainder: lines are due at one and at two times kBufferBytes, and
  // the last 12345 bytes are too few for a third. The first line therefore reads about 50%.
  std::string body(2 * kBufferBytes + 12345, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  Origin origin({{"/model", {ok(body)}}});
  EnsureOptions options;
  options.report_every = kBufferBytes;
  ::testing::internal::CaptureStdout();
  auto fetched = fetch(origin.url("/model"), sha256_hex(body), options);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(kavor::testing::read_file(fetched->path), body);
  EXPECT_EQ(progress.received, body.size());
  EXPECT_EQ(progress.total, body.size());
  EXPECT_EQ(progress.last_report, 2 * kBufferBytes);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_NE(out.find("]   0.00 / 0.01 GiB  (50%)\n"), std::string::npos) << out;
}

TEST_F(EnsureTest, FollowsRedirectsUpToABound) {
  Origin origin({{"/model", {ok(kBody)}},
                 {"/hop1", {redirect("/hop2")}},
                 {"/hop2", {redirect("/model")}},
                 {"/loop", {redirect("/loop")}}});
  auto fetched = fetch(origin.url("/hop1"));
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(kavor::testing::read_file(fetched->path), kBody);
  // The looping fetch below uses the same hash, so a file left here would be returned from the
  // cache and no redirect followed.
  std::filesystem::remove(fetched->path);

  EnsureOptions bounded;
  // "/loop" points to itself, so without a bound the fetch would not end. Going past the bound is
  // reported as a transport failure.
  bounded.max_redirects = 3;
  auto looped = fetch(origin.url("/loop"), kHash, bounded);
  ASSERT_FALSE(looped);
  EXPECT_TRUE(looped.error().is<FetchError::Transport>()) << looped.error().message();
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(EnsureTest, FailuresLeaveNoFinalFileAndKeepOnlyBytesThatArrivedInOrder) {
  const std::string big = big_body(100000);
  // The length of the response head alone. Cutting an answer there delivers complete headers and
  // not one byte of the body.
  const std::size_t head = ok(big).size() - big.size();
  // The number after a response cuts it after that many bytes, headers included. So "/half-header"
  // stops inside the head, "/headers-only" right after it, and the two "/cut" routes partway
  // through the body.
  Origin origin({
      {"/wrong", {ok("not the bytes the catalogue pinned")}},
      {"/gone", {http_response("404 Not Found", "Content-Length: 4\r\n", "gone")}},
      {"/broken", {http_response("500 Internal Server Error", "Content-Length: 0\r\n", "")}},
      {"/cut", {ok(big), 50000}},
      {"/cut-chunked", {chunked("", big), 50000}},
      {"/headers-only", {ok(big), head}},
      {"/half-header", {ok(big), 40}},
  });
  struct Case {
    const char* path;
    std::string message;  // the whole text, or a prefix ending in "*"
    bool keeps_prefix;    // the resumable staging file stays, holding the body's first bytes
  } cases[] = {
      {"/wrong",
       "hash mismatch: expected " + kHash + ", got " + sha256_hex("not the bytes the catalogue pinned") +
           ". The origin served different bytes than the catalogue pinned — refusing to use them",
       false},
      {"/gone", "origin returned HTTP 404 for " + origin.url("/gone"), false},
      {"/broken", "origin returned HTTP 500 for " + origin.url("/broken"), false},
      {"/cut", "io: *", true},
      {"/cut-chunked", "io: *", true},
      {"/headers-only", "io: *", false},
      {"/half-header", "transport: the origin closed the connection before its headers ended", false},
  };
  for (const auto& c : cases) {
    // Each path starts with a slash, so joining it to "case" as text gives a directory such as
    // case/cut. Appending it to the cache path by itself would be taken as an absolute path and
    // leave the temporary directory.
    const auto dir = cache.path() / (std::string("case") + c.path);
    auto fetched = ensure(dir, kHash, "gguf", origin.url(c.path), 0, progress);
    ASSERT_FALSE(fetched) << c.path;
    std::string message = fetched.error().message();
    if (c.message.ends_with('*')) {
      EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 1))) << c.path << ": " << message;
    } else {
      EXPECT_EQ(message, c.message) << c.path;
    }
    auto left = files_in(dir);
    // Two kinds of failure keep nothing: a complete answer that is wrong, and one that ended
    // before any of the body came. Neither gives a later fetch something to continue from.
    if (!c.keeps_prefix) {
      EXPECT_TRUE(left.empty()) << c.path;
      continue;
    }
    // The name has no process id, because a later process must be able to find the file and
    // continue it.
    ASSERT_EQ(left, std::vector<std::string>{kHash + ".gguf.partial"}) << c.path;
    std::string kept = kavor::testing::read_file(dir / left[0]);
    // The exact length is not pinned, since headers and chunk framing take up part of the 50000
    // bytes. What matters is that the file holds an unbroken start of the body, as a Range request
    // continues from its length.
    EXPECT_FALSE(kept.empty()) << c.path;
    EXPECT_EQ(kept, big.substr(0, kept.size())) << c.path;
  }
}

// An origin that answers forever must not fill the disk: a file may not be larger than the
// cache allowance, whether its answer says so up front or only runs on.
TEST_F(EnsureTest, AFileLargerThanItMayBeIsStoppedAndLeavesNothing) {
  const std::string big = big_body(200000);
  // The first answer gives its size in Content-Length and can be refused at once. The chunked one
  // gives none, so the limit has to be applied while the bytes arrive.
  Origin origin({{"/announced", {ok(big)}}, {"/unannounced", {chunked("", big)}}});
  EnsureOptions options;
  options.max_bytes = 65536;
  for (const char* path : {"/announced", "/unannounced"}) {
    const auto dir = cache.path() / (std::string("case") + path);
    auto fetched = ensure(dir, sha256_hex(big), "gguf", origin.url(path), 0, progress, options);
    ASSERT_FALSE(fetched) << path;
    EXPECT_TRUE(fetched.error().is<FetchError::TooLarge>()) << path << ": " << fetched.error().message();
    EXPECT_TRUE(
        fetched.error().message().ends_with("GiB this node's cache may hold; the download was stopped and "
                                            "its bytes removed"))
        << fetched.error().message();
    // Unlike a cut download, this one keeps no resumable file: continuing it would run into the
    // same limit again.
    EXPECT_TRUE(files_in(dir).empty()) << path;
  }
  // The limit is inclusive: a file of exactly max_bytes is accepted. This fetch goes to the
  // "weights" directory, which the loop did not use.
  options.max_bytes = big.size();
  auto fitting = fetch(origin.url("/announced"), sha256_hex(big), options);
  ASSERT_TRUE(fitting) << fitting.error().message();
}

TEST_F(EnsureTest, AnUnreachableOriginIsATransportFailure) {
  // The origin exists just long enough to be given a port. Once the inner scope ends nothing
  // listens there, so the connection is refused.
  int port = 0;
  {
    Origin closed({});
    port = closed.port();
  }
  auto fetched = fetch("http://127.0.0.1:" + std::to_string(port) + "/model");
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fetched.error().is<FetchError::Transport>()) << fetched.error().message();
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(EnsureTest, ReadsTheAnnouncedSizeOnlyFromPlainDecimalDigits) {
  Origin origin({
      {"/plus", {http_response("200 OK", "Content-Length: +" + std::to_string(kBody.size()) + "\r\n", kBody)}},
      {"/space", {http_response("200 OK", "Content-Length: " + std::to_string(kBody.size()) + " \r\n", kBody)}},
      // Chunked framing carries the body; the odd content-length is only read for progress.
      {"/hex", {chunked("Content-Length: 0x10\r\n", kBody)}},
  });
  // With the 25 byte body, "+25" is read as a total of 25, while "25" with a trailing space and
  // "0x10" leave the total at 0, meaning unknown. The download succeeds in all three cases; just
  // the share and the percentage are missing from the line.
  struct Case {
    const char* path;
    std::uint64_t total;
    std::string line;
  } cases[] = {
      {"/plus", kBody.size(), "]   0.00 / 0.00 GiB  (100%)\n"},
      {"/space", 0, "]   0.00 GiB\n"},
      {"/hex", 0, "]   0.00 GiB\n"},
  };
  for (const auto& c : cases) {
    EnsureOptions every_byte;
    // An interval of one byte makes even this tiny body produce a progress line.
    every_byte.report_every = 1;
    // The previous case left the full body size here. Without the reset, the count could not get
    // past it again and no line would be logged.
    progress.last_report = 0;
    ::testing::internal::CaptureStdout();
    auto fetched = fetch(origin.url(c.path), kHash, every_byte);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(fetched) << c.path << ": " << fetched.error().message();
    EXPECT_EQ(progress.total, c.total) << c.path;
    EXPECT_NE(out.find(c.line), std::string::npos) << c.path << ": " << out;
    // The three cases share one hash and directory, so the file must go or the next case would be
    // served from the cache.
    std::filesystem::remove(fetched->path);
  }
}

TEST_F(EnsureTest, ACachedFileIsReturnedWithoutBeingReadOrVerified) {
  // mkfifo does not create parent directories, and no fetch has run yet to make this one.
  std::filesystem::create_directories(cache.path() / "weights");
  auto path = cached_path(cache.path() / "weights", kHash, "gguf");
  // Reading a FIFO with no writer would block: returning at once shows nothing was opened.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto fetched = fetch("http://127.0.0.1:1/never");
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_FALSE(fetched->downloaded);
  EXPECT_EQ(fetched->path, path);

  std::filesystem::remove(path);
  kavor::testing::write_file(path, "wrong contents");
  // A file under the right name is enough: its contents are not compared with the hash.
  // Verification happens before a file gets that name, and with the entry present no origin is
  // needed either.
  auto wrong = ensure(cache.path() / "weights", kHash, "gguf", std::nullopt, 0, progress);
  ASSERT_TRUE(wrong) << wrong.error().message();
  EXPECT_FALSE(wrong->downloaded);
  EXPECT_EQ(kavor::testing::read_file(path), "wrong contents");
}

TEST_F(EnsureTest, NothingCachedAndNoOriginNamesTheWholeEntry) {
  auto fetched = ensure(cache.path() / "weights", kHash, "gguf", std::nullopt, 0, progress);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message(), "catalogue entry " + kHash + " is not cached and no origin was given");
}

TEST_F(EnsureTest, RefusesOriginsThatAreNotHttpBeforeOpeningAnything) {
  Origin origin({{"/model", {ok(kBody)}}});
  auto local = cache.path() / "source.gguf";
  kavor::testing::write_file(local, kBody);
  for (const std::string& url :
       {"file://" + local.string(), "ftp://127.0.0.1:" + std::to_string(origin.port()) + "/model",
        "gopher://127.0.0.1:" + std::to_string(origin.port()) + "/model", std::string("127.0.0.1/model")}) {
    auto fetched = fetch(url);
    ASSERT_FALSE(fetched) << url;
    EXPECT_EQ(fetched.error().message(), "origin " + url + " is not an http or https URL");
  }
  // The ftp and gopher addresses point at a live listener, so an attempt to open them would have
  // been counted.
  EXPECT_EQ(origin.connections(), 0);
  EXPECT_FALSE(std::filesystem::exists(cached_path(cache.path() / "weights", kHash, "gguf")));
}

TEST_F(EnsureTest, AStopRequestEndsAStalledDownloadAndKeepsWhatArrived) {
  // The answer promises 1000 bytes, sends 100 and then holds the connection open. Left alone, the
  // fetch would wait for the other 900.
  Origin origin(
      {{"/slow",
        {http_response("200 OK", "Content-Length: 1000\r\n", std::string(100, 'x')), std::string::npos, true}}});
  std::stop_source stop;
  EnsureOptions options;
  options.stop = stop.get_token();
  std::optional<FetchResult<Fetched>> result;
  // The fetch blocks until it is stopped, so it needs its own thread while this one waits for the
  // stall and then asks for the stop.
  std::thread worker([&] { result = fetch(origin.url("/slow"), kHash, options); });
  origin.wait_for_stall();
  // The announced size is taken up with the first bytes of the body.
  for (int i = 0; i < 1000 && progress.total == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop.request_stop();
  // The worker writes result, so it must be joined before result is read.
  worker.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_TRUE(result->error().is<FetchError::Cancelled>()) << result->error().message();
  ASSERT_EQ(leftovers(), std::vector<std::string>{kHash + ".gguf.partial"});
  EXPECT_EQ(kavor::testing::read_file(cache.path() / "weights" / (kHash + ".gguf.partial")), std::string(100, 'x'));

  // Stopped before it began: the origin is never asked.
  int asked = origin.connections();
  auto late = fetch(origin.url("/slow"), kHash, options);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "the fetch was cancelled");
  EXPECT_EQ(origin.connections(), asked);
}

TEST_F(EnsureTest, AnInterruptedDownloadContinuesFromWhereItWasCut) {
  const std::string body = big_body(2 * kBufferBytes + 12345);
  const std::string hash = sha256_hex(body);
  // An odd number on purpose unaligned with round block sizes, so that a resume which rounded the
  // offset would be caught.
  const std::size_t arrived = 3000001;
  const std::size_t head = ok(body).size() - body.size();
  // The cut counts bytes of the whole response, so the length of the head is added to let exactly
  // 3000001 bytes of the body through.
  Origin origin({{"/cut", ranged(body, head + arrived)}, {"/model", ranged(body)}});

  auto cut = fetch(origin.url("/cut"), hash);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is<FetchError::Io>()) << cut.error().message();
  EXPECT_EQ(std::filesystem::file_size(cache.path() / "weights" / (hash + ".gguf.partial")), arrived);

  progress.last_report = 0;
  auto fetched = fetch(origin.url("/model"), hash);
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_TRUE(fetched->downloaded);
  EXPECT_EQ(kavor::testing::read_file(fetched->path), body);
  // The number of bytes held is also the zero-based offset of the next one, so the second request
  // starts at 3000001 and nothing is sent twice or skipped. The first request had nothing to
  // continue and carries no Range.
  EXPECT_EQ(ranges_asked(origin), (std::vector<std::string>{"", "bytes=" + std::to_string(arrived) + "-"}));
  // received covers the kept bytes as well as the new ones, so it reaches the full size and the
  // percentage does not start again from 0.
  EXPECT_EQ(progress.received, body.size());
  EXPECT_EQ(progress.total, body.size());
  EXPECT_EQ(leftovers(), std::vector<std::string>{hash + ".gguf"});
}

TEST_F(EnsureTest, AKeptPrefixIsContinuedOrTakenAgainAsTheOriginAllows) {
  const std::string body = big_body(kBufferBytes + 777);
  const std::string hash = sha256_hex(body);
  const std::size_t k = body.size() / 3;
  const std::string size = std::to_string(body.size());
  // A partial answer that does not start where asked: only a request for the whole file can use it.
  const std::string from_start = http_response(
      "206 Partial Content",
      "Content-Range: bytes 0-" + std::to_string(body.size() - 1) + "/" + size + "\r\nContent-Length: " + size + "\r\n",
      body);
  // A row gives the contents of the .partial file, the origin's answers, and the Range headers
  // expected in order. Two entries in asked mean that the first answer could not be used and the
  // whole file was requested again.
  struct Case {
    const char* name;
    std::string kept;
    kavor::testing::Route route;
    std::vector<std::string> asked;
    std::uint64_t arrived;  // what came over the network: a kept prefix is not counted
  } cases[] = {
      {"a prefix, an origin with ranges",
       body.substr(0, k),
       ranged(body),
       {"bytes=" + std::to_string(k) + "-"},
       body.size() - k},
      {"a prefix, an origin without ranges",
       body.substr(0, k),
       {ok(body)},
       {"bytes=" + std::to_string(k) + "-"},
       body.size()},
      {"the whole file, cut before its rename", body, ranged(body), {"bytes=" + size + "-"}, 0},
      {"more than the file",
       body + "tail",
       ranged(body),
       {"bytes=" + std::to_string(body.size() + 4) + "-", ""},
       body.size()},
      {"a range that does not continue it",
       body.substr(0, k),
       {from_start},
       {"bytes=" + std::to_string(k) + "-", ""},
       body.size()},
  };
  // A kept whole file asks from its end and completes with nothing new arriving. One that is four
  // bytes too long asks from size + 4 and must then start over without a Range. An origin that
  // ignores ranges answers the first request with the whole body, so no second request is needed
  // and the prefix is replaced.
  for (const auto& c : cases) {
    const auto dir = cache.path() / c.name;
    std::filesystem::create_directories(dir);
    kavor::testing::write_file(dir / (hash + ".gguf.partial"), c.kept);
    // A new origin for each case, so that its list of requests starts empty.
    Origin origin({{"/model", c.route}});
    // Hides the fixture's member on purpose: the counts checked below must not include an earlier
    // case.
    Progress progress;
    auto fetched = ensure(dir, hash, "gguf", origin.url("/model"), 0, progress);
    ASSERT_TRUE(fetched) << c.name << ": " << fetched.error().message();
    EXPECT_EQ(kavor::testing::read_file(fetched->path), body) << c.name;
    EXPECT_EQ(ranges_asked(origin), c.asked) << c.name;
    EXPECT_EQ(files_in(dir), std::vector<std::string>{hash + ".gguf"}) << c.name;
    EXPECT_EQ(progress.received, body.size()) << c.name;
    // With a third kept, received ends at the full size but arrived at the remaining two thirds.
    // The speed is taken from arrived, so kept bytes don't inflate it.
    EXPECT_EQ(progress.arrived, c.arrived) << c.name;
  }
}

TEST_F(EnsureTest, ACorruptKeptPrefixFailsItsAttemptAndTheNextStartsAfresh) {
  const std::string body = big_body(kBufferBytes + 777);
  const std::string hash = sha256_hex(body);
  std::string kept = body.substr(0, body.size() / 2);
  // Flips a single bit and leaves the length alone. The origin therefore continues the file
  // without complaint, and the final hash is the one thing that can show the damage.
  kept[1234] ^= 0x20;
  std::filesystem::create_directories(cache.path() / "weights");
  kavor::testing::write_file(cache.path() / "weights" / (hash + ".gguf.partial"), kept);
  Origin origin({{"/model", ranged(body)}});

  auto first = fetch(origin.url("/model"), hash);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is<FetchError::HashMismatch>()) << first.error().message();
  // The damaged prefix has to go along with the failed attempt. If it stayed, later fetches would
  // continue from it and fail in the same way.
  EXPECT_TRUE(leftovers().empty());

  auto second = fetch(origin.url("/model"), hash);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(kavor::testing::read_file(second->path), body);
  // The first request continues from the kept length, and the second has an empty Range because
  // nothing was left to continue.
  EXPECT_EQ(ranges_asked(origin), (std::vector<std::string>{"bytes=" + std::to_string(kept.size()) + "-", ""}));
}

TEST_F(EnsureTest, AResumableFileHeldByAnotherFetchIsLeftAlone) {
  std::filesystem::create_directories(cache.path() / "weights");
  const auto partial = cache.path() / "weights" / (kHash + ".gguf.partial");
  kavor::testing::write_file(partial, "another fetch's bytes");
  // Stands for a fetch that is still writing the resumable file. Appending to that file from here
  // as well would mix two downloads.
  HeldLock held(partial);
  Origin origin({{"/model", ranged(kBody)}});
  auto fetched = fetch(origin.url("/model"));
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(kavor::testing::read_file(fetched->path), kBody);
  // The kept bytes were not used: the whole file was requested and staged privately. The held file
  // keeps its contents even though the entry is now complete.
  EXPECT_EQ(ranges_asked(origin), std::vector<std::string>{""});
  EXPECT_EQ(kavor::testing::read_file(partial), "another fetch's bytes");
}

TEST(Verifier, AResumedFileIsHashedFromDiskWhileTheRestIsWritten) {
  TempDir dir;
  // 786531 bytes: three blocks of 262144 and a remainder of 99, so the total is not a multiple of
  // the block size. The kept 600000 bytes don't end on a block boundary either.
  const std::string body = big_body(3 * 262144 + 99);
  const std::string hash = sha256_hex(body);
  kavor::testing::write_file(dir / (hash + ".gguf.partial"), body.substr(0, 600000));
  auto verifier = Verifier::resume(dir.path(), hash, "gguf");
  ASSERT_TRUE(verifier);
  EXPECT_TRUE(verifier->resumable());
  EXPECT_EQ(verifier->written(), 600000u);
  // The hash must cover the file from its first byte, so the bytes already on disk count as
  // unhashed until they have been read back.
  EXPECT_EQ(verifier->unhashed(), 600000u);
  // catch_up reads back at most the given number of bytes and returns how many are still behind:
  // 600000 less 100000 is 500000.
  ASSERT_EQ(*verifier->catch_up(100000), 500000u);
  // New bytes may be written before the hash has caught up, but they can't be hashed out of order.
  // They join the backlog, which grows to 501000.
  ASSERT_TRUE(verifier->write(bytes_of(std::string_view(body).substr(600000, 1000))));
  EXPECT_EQ(verifier->unhashed(), 501000u);
  // The largest value means no limit, so the whole backlog is read back, the 1000 new bytes
  // included.
  ASSERT_EQ(*verifier->catch_up(UINT64_MAX), 0u);
  // With nothing behind, these bytes are hashed as they are written, and the backlog stays at 0.
  ASSERT_TRUE(verifier->write(bytes_of(std::string_view(body).substr(601000))));
  EXPECT_EQ(verifier->unhashed(), 0u);
  auto path = verifier->finish();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(kavor::testing::read_file(*path), body);
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{hash + ".gguf"});
}

TEST(Verifier, AResumableFileOutlivesItsVerifierOnlyWithBytesInIt) {
  TempDir dir;
  const auto partial = dir / (kHash + ".gguf.partial");
  {
    auto verifier = Verifier::resume(dir.path(), kHash, "gguf");
    // The verifier is dropped without a write. An empty file has nothing to resume, so it is
    // removed.
    ASSERT_TRUE(verifier);
    EXPECT_EQ(verifier->staging_path(), partial);
  }
  EXPECT_TRUE(files_in(dir.path()).empty());
  {
    auto verifier = Verifier::resume(dir.path(), kHash, "gguf");
    // Four bytes are enough for the file to stay when the verifier goes, in contrast to the
    // private staging file, which is removed when dropped unfinished.
    ASSERT_TRUE(verifier && verifier->write(bytes_of("gguf")));
  }
  EXPECT_EQ(kavor::testing::read_file(partial), "gguf");
}

TEST(Verifier, APrivateFetchRemovesTheResumableFileOnlyWhenItCompletes) {
  TempDir dir;
  const auto partial = dir / (kHash + ".gguf.partial");
  kavor::testing::write_file(partial, kBody.substr(0, 4));
  {
    auto failing = Verifier::create(dir.path(), kHash, "gguf");
    ASSERT_TRUE(failing && failing->write(bytes_of("wrong")));
    // The bytes do not match the hash, so this private attempt fails. Its failure says nothing
    // about the resumable file, which must keep its four bytes.
    EXPECT_FALSE(failing->finish());
  }
  EXPECT_EQ(kavor::testing::read_file(partial), kBody.substr(0, 4));
  auto completing = Verifier::create(dir.path(), kHash, "gguf");
  ASSERT_TRUE(completing && completing->write(bytes_of(kBody)));
  // Once the entry is in place there is nothing left to resume, so success also clears the old
  // prefix.
  ASSERT_TRUE(completing->finish());
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{kHash + ".gguf"});
}

TEST(RemoveStaleStaging, RemovesOnlyStagingFilesNoFetchWillUse) {
  TempDir dir;
  const std::string h = kHash;
  const std::string cached = sha256_hex("cached");
  const std::string old = sha256_hex("old");
  const std::string fresh = sha256_hex("fresh");
  const std::string self = std::to_string(::getpid());
  // The parent process is running for as long as the test does, which makes its id a dependable
  // example of another live process.
  const std::string live = std::to_string(::getppid());
  // A child that exits at once supplies the id of a process that has ended.
  pid_t child = ::fork();
  // _exit skips the exit handlers and buffered output inherited from the parent, so the child does
  // not repeat the test program's own shutdown.
  if (child == 0) ::_exit(0);
  // The child must be waited for: until then it remains as a zombie and its id still counts as in
  // use.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child);

  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {h + ".gguf." + dead + ".0.partial", true},
      {h + ".gguf." + self + ".7.partial", true},
      {h + ".gguf." + live + ".0.partial", false},  // another running process may still write it
      {h + ".gguf." + self + ".8.partial", false},  // held (below)
      {fresh + ".gguf.partial", false},             // resumable
      {cached + ".gguf.partial", true},             // its entry is cached
      {cached + ".gguf", false},
      {old + ".gguf.partial", true},  // untouched for too long
      {h + ".gguf", false},
      {h + ".gguf.0" + dead + ".0.partial", false},
      {h + ".gguf." + dead + ".+1.partial", false},
      {h + ".gguf." + dead + ".partial", false},
      {h + ".gguf." + dead + ".0.partial.bak", false},
      {h.substr(1) + ".gguf." + dead + ".0.partial", false},
      {"notes.partial", false},
  };
  // The rows from the one with a zero before the process id onward are near misses: a signed
  // sequence number, a missing one, an extra suffix, a hash one character short, and no hash. A
  // file whose name does not fit exactly is not ours to delete.
  for (const auto& c : cases) kavor::testing::write_file(dir / c.name, "bytes");
  // Eight days is past the age at which a resumable file is given up. The one for "fresh" has just
  // been written and stays, so age is the difference between the two.
  std::filesystem::last_write_time(dir / (old + ".gguf.partial"),
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  // Number 8 carries this process's id and is locked, so a fetch is using it. Number 7 has the
  // same id without a lock and is removed as a leftover, perhaps of an earlier process with the
  // same id.
  HeldLock held(dir / (h + ".gguf." + self + ".8.partial"));
  // Shaped like staging files but not plain files: never touched.
  std::filesystem::create_directory(dir / (old + ".bin." + dead + ".0.partial"));
  kavor::testing::write_file(dir / "target", "elsewhere");
  // The link has a dead process's id in its name, so the name alone would mark it for removal. It
  // is kept because it is not a plain file.
  std::filesystem::create_symlink(dir / "target", dir / (old + ".gguf." + dead + ".0.partial"));

  auto removed = remove_stale_staging(dir.path());
  for (const auto& c : cases) EXPECT_EQ(!std::filesystem::exists(dir / c.name), c.removed) << c.name;
  // The returned list must match the rows marked as removed in number, four here, so a file that
  // was left in place or skipped may not be reported.
  EXPECT_EQ(removed.size(), static_cast<std::size_t>(std::count_if(std::begin(cases), std::end(cases),
                                                                   [](const Case& c) { return c.removed; })));
  EXPECT_TRUE(std::filesystem::is_directory(dir / (old + ".bin." + dead + ".0.partial")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / (old + ".gguf." + dead + ".0.partial")));
  EXPECT_EQ(kavor::testing::read_file(dir / "target"), "elsewhere");
}

}  // namespace
}  // namespace kavor::fetch
