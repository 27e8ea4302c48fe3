#include "fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "hex.h"
#include "log.h"
#include "private_file.h"
#include "text/decimal.h"
#include "units.h"

namespace kavor::fetch {

namespace {

std::atomic<std::uint64_t> staging_sequence{0};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string errno_text(int value) { return std::error_code(value, std::system_category()).message(); }

// "+" then decimal digits only, fitting in 64 bits; anything else announces no size.
std::optional<std::uint64_t> parse_content_length(std::string_view digits) {
  return text::parse_decimal<std::uint64_t>(digits, text::Plus::allowed);
}

// A number as std::to_string writes it: digits only, no sign, no leading zero.
std::optional<std::uint64_t> plain_decimal(std::string_view digits) {
  if (digits.starts_with('0') && digits.size() > 1) return std::nullopt;
  return text::parse_decimal<std::uint64_t>(digits);
}

// "bytes {first}-{last}/{size}" of a content-range header; `size` is absent for "*".
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> size;
};

std::optional<ContentRange> parse_content_range(std::string_view text) {
  constexpr std::string_view unit = "bytes ";
  if (!text.starts_with(unit)) return std::nullopt;
  text.remove_prefix(unit.size());
  auto dash = text.find('-');
  auto slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto first = parse_content_length(text.substr(0, dash));
  auto last = parse_content_length(text.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  std::string_view size = text.substr(slash + 1);
  if (size != "*") {
    range.size = parse_content_length(size);
    if (!range.size || range.last >= *range.size) return std::nullopt;
  }
  return range;
}

std::string_view header_value(std::string_view line, std::string_view name) {
  if (line.size() < name.size() || lower(line.substr(0, name.size())) != name) return {};
  std::string_view value = line.substr(name.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
  return value;
}

std::filesystem::path resumable_path(const std::filesystem::path& dir, std::string_view entry_hash,
                                     std::string_view extension) {
  auto path = cached_path(dir, entry_hash, extension);
  path += ".partial";
  return path;
}

// Takes the writer's lock on a staging file just created under a fresh name. A sweep of
// leftovers in another process may hold it for an instant and unlink the file; then the name
// is gone and the file useless, which the caller hears as ENOENT.
int lock_fresh(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  return info.st_nlink > 0 ? 0 : ENOENT;
}

// Only http and https origins are fetched: libcurl speaks many more schemes (file, ftp, ...) that
// a catalogue entry has no business reaching.
bool http_scheme(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme = lower(url.substr(0, colon));
  return scheme == "http" || scheme == "https";
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// The body is received into a ring of slots while a second thread hashes and stores the filled
// ones, so that the next bytes are received while the last ones are hashed: with SHA-256 costing
// about as much as the transfer, doing both on one thread would nearly double a download's time.
// Small slots are stored soon after they fill, while their bytes are still in the processor's cache.
constexpr std::size_t kSlots = 8;
constexpr std::size_t kSlotBytes = 2 * kBufferBytes / kSlots;

// Bytes of a resumed staging file read back and hashed at a time, between two pieces.
constexpr std::uint64_t kCatchUpStep = 4194304;

// Hashes and stores pieces handed over by the receiving thread, in order, on a thread of its own.
// While no piece waits, it reads back and hashes bytes of the staging file that wait to be
// hashed (a resumed prefix), so that this overlaps the transfer of the rest.
class BackgroundWriter {
 public:
  BackgroundWriter(Verifier& verifier, Progress& progress, std::optional<std::uint64_t> total, std::uint64_t every)
      : verifier_(verifier),
        progress_(progress),
        total_(total),
        every_(every),
        catching_up_(verifier.unhashed() > 0),
        thread_([this] { run(); }) {}
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;
  ~BackgroundWriter() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    work_.notify_one();
    thread_.join();
  }

  // Hands over `piece`, first waiting until fewer than `waiting` pieces are queued; the caller
  // leaves the piece untouched until it has been stored. False once a write has failed.
  bool submit(std::span<const std::byte> piece, std::size_t waiting) {
    std::unique_lock lock(mutex_);
    stored_.wait(lock, [&] { return queue_.size() < waiting || error_; });
    if (error_) return false;
    queue_.push_back(piece);
    work_.notify_one();
    return true;
  }

  // Waits until every piece is stored; the first failure, if any.
  std::optional<FetchError> drain() {
    std::unique_lock lock(mutex_);
    stored_.wait(lock, [this] { return queue_.empty(); });
    return error_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return !queue_.empty() || closing_ || (catching_up_ && !error_); });
      if (queue_.empty()) {
        if (closing_) return;
        lock.unlock();
        auto left = verifier_.catch_up(kCatchUpStep);
        lock.lock();
        if (!left) error_ = left.error();
        catching_up_ = left && *left > 0;
        continue;
      }
      // The piece stays queued while it is written, so its slot is not refilled meanwhile.
      auto piece = queue_.front();
      bool failed = error_.has_value();
      lock.unlock();
      std::optional<FetchError> error;
      bool behind = false;
      if (!failed) {
        auto written = verifier_.write(piece);
        if (written)
          note_progress(progress_, *written, total_, every_);
        else
          error = written.error();
        behind = verifier_.unhashed() > 0;
      }
      lock.lock();
      if (error) error_ = std::move(error);
      catching_up_ = behind;
      queue_.pop_front();
      stored_.notify_all();
    }
  }

  Verifier& verifier_;
  Progress& progress_;
  std::optional<std::uint64_t> total_;
  std::uint64_t every_;
  std::mutex mutex_;
  std::condition_variable work_;    // a piece arrived, or closing
  std::condition_variable stored_;  // a piece was stored
  std::deque<std::span<const std::byte>> queue_;
  std::optional<FetchError> error_;
  bool closing_ = false;
  bool catching_up_;  // the verifier has bytes waiting to be hashed
  std::thread thread_;
};

// Everything the libcurl callbacks of one request share. The request continues the staging file
// from `offset` (its size) with a range request, or asks for the whole file when it is 0.
struct Download {
  Verifier& verifier;
  Progress& progress;
  const EnsureOptions& options;
  std::uint64_t offset;

  Download(Verifier& staging, Progress& counts, const EnsureOptions& opts, std::uint64_t from)
      : verifier(staging), progress(counts), options(opts), offset(from) {}

  long status = 0;                      // the latest response's status
  std::optional<std::uint64_t> length;  // the latest response's content-length
  std::optional<ContentRange> range;    // the latest response's content-range
  bool headers_done = false;            // the latest response's header block was complete
  bool body_started = false;            // the final response's body is being stored
  bool range_refused = false;           // a partial answer that does not continue the staging file
  std::vector<std::byte> slots;         // kSlots slots of kSlotBytes, filled in turn
  std::size_t current = 0;              // the slot being filled
  std::size_t filled = 0;
  std::optional<BackgroundWriter> writer;  // stops before the verifier it writes to goes
  std::optional<FetchError> failure;       // why a callback stopped the transfer

  bool flush() {
    if (filled == 0) return true;
    // The slot filled next must not be queued still: at most kSlots - 1 may wait.
    bool handed = writer->submit(std::span(slots.data() + current * kSlotBytes, filled), kSlots - 1);
    current = (current + 1) % kSlots;
    filled = 0;
    if (!handed) failure = writer->drain();
    return handed;
  }

  bool start_body() {
    body_started = true;
    // The writer that hashed kept bytes meanwhile stops; one that knows the total takes over.
    writer.reset();
    std::optional<std::uint64_t> total;
    if (status == 206) {
      // Only the rest of the file, from exactly where the staging file ends, continues it.
      if (!range || range->first != offset || (range->size && range->last + 1 != *range->size)) {
        range_refused = true;
        return false;
      }
      total = range->size;
    } else {
      // The whole file: whatever an earlier attempt kept goes.
      if (verifier.written() > 0) {
        if (auto restarted = verifier.restart(); !restarted) {
          failure = restarted.error();
          return false;
        }
        progress.last_report.store(0);
      }
      total = length;
    }
    // A file announced larger than it may be is refused before a byte of it is stored.
    if (total && options.max_bytes && *total > *options.max_bytes) {
      failure = FetchError(FetchError::TooLarge{*options.max_bytes});
      return false;
    }
    progress.total.store(total.value_or(0));
    progress.received.store(verifier.written());
    slots.assign(kSlots * kSlotBytes, std::byte{0});
    writer.emplace(verifier, progress, total, options.report_every);
    return true;
  }

  // Starts hashing the kept bytes while the request is still on its way.
  void start_catching_up() {
    if (verifier.unhashed() > 0) writer.emplace(verifier, progress, std::nullopt, options.report_every);
  }

  // Stores what is left and waits for the writer; every received byte is then in the file.
  bool end_body() {
    if (!body_started && !start_body()) return false;
    if (!flush()) return false;
    failure = writer->drain();
    writer.reset();
    return !failure;
  }

  // After a broken transfer: keeps what did arrive, for the next attempt to continue from.
  void keep_received() {
    if (!writer || !body_started) return;
    if (flush()) (void)writer->drain();
    writer.reset();
  }

  bool take(const char* data, std::size_t size) {
    if (options.stop.stop_requested()) {
      failure = FetchError(FetchError::Cancelled{});
      return false;
    }
    if (!body_started && !start_body()) return false;
    progress.arrived.fetch_add(size);
    while (size > 0) {
      std::size_t n = std::min(size, kSlotBytes - filled);
      std::memcpy(slots.data() + current * kSlotBytes + filled, data, n);
      filled += n;
      data += n;
      size -= n;
      if (filled == kSlotBytes && !flush()) return false;
    }
    return true;
  }

  void header(std::string_view line) {
    // Each response of a redirect chain starts with its status line; only the last one counts.
    if (line.starts_with("HTTP/")) {
      auto space = line.find(' ');
      status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
      length.reset();
      range.reset();
      headers_done = false;
      return;
    }
    if (line == "\r\n" || line == "\n") {
      headers_done = true;
      return;
    }
    if (auto value = header_value(line, "content-length:"); !value.empty()) length = parse_content_length(value);
    if (auto value = header_value(line, "content-range:"); !value.empty()) range = parse_content_range(value);
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Download*>(self)->take(data, size * count) ? size * count : 0;
  }
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    static_cast<Download*>(self)->header(std::string_view(data, size * count));
    return size * count;
  }
};

struct CurlMultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// How one request ended when it did not fail.
enum class Answer {
  Body,                 // the answer's body is in the staging file
  RangeNotSatisfiable,  // 416 to a range request: the staging file already reaches the end, or beyond
  RangeRefused,         // a partial answer that does not continue the staging file
};

FetchResult<Answer> request(const std::string& url, Verifier& verifier, Progress& progress,
                            const EnsureOptions& options) {
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
  if (!handle || !multi)
    return std::unexpected<FetchError>(FetchError::Transport{"libcurl could not start a transfer"});
  CURL* curl = handle.get();
  Download download{verifier, progress, options, verifier.written()};
  char curl_error[CURL_ERROR_SIZE] = {};
  const std::string range = std::to_string(download.offset) + "-";

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curl_error);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Download::on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Download::on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &download);
  if (download.offset > 0) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());

  // The multi interface waits in curl_multi_poll, which a stop request wakes at once.
  download.start_catching_up();
  curl_multi_add_handle(multi.get(), curl);
  struct Detach {
    CURLM* multi;
    CURL* curl;
    ~Detach() { curl_multi_remove_handle(multi, curl); }
  } detach{multi.get(), curl};
  std::stop_callback wake(options.stop, [m = multi.get()] { curl_multi_wakeup(m); });
  CURLcode code = CURLE_OK;
  for (int running = 1; running > 0;) {
    CURLMcode step = curl_multi_perform(multi.get(), &running);
    if (step == CURLM_OK && running > 0 && !options.stop.stop_requested()) {
      step = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    if (step != CURLM_OK) return std::unexpected<FetchError>(FetchError::Transport{curl_multi_strerror(step)});
    if (options.stop.stop_requested()) {
      download.keep_received();
      return std::unexpected<FetchError>(FetchError::Cancelled{});
    }
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE) code = message->data.result;
  }

  if (download.range_refused) return Answer::RangeRefused;
  if (download.failure) {
    if (download.failure->is<FetchError::Cancelled>()) download.keep_received();
    return std::unexpected(*download.failure);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    if (status == 416 && download.offset > 0) return Answer::RangeNotSatisfiable;
    return std::unexpected<FetchError>(FetchError::Status{static_cast<std::uint16_t>(status), url});
  }
  if (code != CURLE_OK) {
    download.keep_received();
    std::string text = curl_error[0] != '\0' ? curl_error : curl_easy_strerror(code);
    // Once a successful answer's headers are in, a broken transfer is a failed read of its body.
    if (download.headers_done && status >= 200 && status < 300)
      return std::unexpected<FetchError>(FetchError::Io{std::move(text)});
    return std::unexpected<FetchError>(FetchError::Transport{std::move(text)});
  }
  // libcurl takes a connection closed inside the header block for an empty answer.
  if (!download.headers_done) {
    return std::unexpected<FetchError>(
        FetchError::Transport{"the origin closed the connection before its headers ended"});
  }
  if (!download.end_body()) {
    if (download.range_refused) return Answer::RangeRefused;
    return std::unexpected(*download.failure);
  }
  return Answer::Body;
}

// Hashes what still waits in the staging file, a step at a time so that a stop request is seen.
FetchResult<void> catch_up_all(Verifier& verifier, const EnsureOptions& options) {
  while (verifier.unhashed() > 0) {
    if (options.stop.stop_requested()) return std::unexpected<FetchError>(FetchError::Cancelled{});
    if (auto left = verifier.catch_up(kCatchUpStep); !left) return std::unexpected(left.error());
  }
  return {};
}

}  // namespace

FetchError FetchError::io(int errno_value) { return FetchError(Io{errno_text(errno_value)}); }

std::string FetchError::message() const {
  struct Visitor {
    std::string operator()(const NoOrigin& e) const {
      return "catalogue entry " + e.hash + " is not cached and no origin was given";
    }
    std::string operator()(const Status& e) const {
      return "origin returned HTTP " + std::to_string(e.status) + " for " + e.url;
    }
    std::string operator()(const Transport& e) const { return "transport: " + e.text; }
    std::string operator()(const HashMismatch& e) const {
      return "hash mismatch: expected " + e.expected + ", got " + e.actual +
             ". The origin served different bytes than the catalogue pinned — refusing to use them";
    }
    std::string operator()(const Io& e) const { return "io: " + e.error; }
    std::string operator()(const BadEntry& e) const {
      return "catalogue entry " + e.hash + "." + e.extension + " does not name a weight file";
    }
    std::string operator()(const UnsupportedOrigin& e) const {
      return "origin " + e.url + " is not an http or https URL";
    }
    std::string operator()(const Cancelled&) const { return "the fetch was cancelled"; }
    std::string operator()(const TooLarge& e) const {
      char gib[32];
      std::snprintf(gib, sizeof gib, "%.2f", units::to_gib(e.limit));
      return std::string("the source sent more than the ") + gib +
             " GiB this node's cache may hold; the download was stopped and its bytes removed";
    }
  };
  return std::visit(Visitor{}, variant_);
}

std::filesystem::path cached_path(const std::filesystem::path& dir, std::string_view entry_hash,
                                  std::string_view extension) {
  std::string name(entry_hash);
  name += '.';
  name += extension;
  return dir / name;
}

std::string progress_line(std::uint64_t done, std::optional<std::uint64_t> total) {
  double done_gib = units::to_gib(done);
  char text[96];
  if (total && *total != 0) {
    double percent = std::round(100.0 * static_cast<double>(done) / static_cast<double>(*total));
    std::snprintf(text, sizeof text, "  %.2f / %.2f GiB  (%.0f%%)", done_gib, units::to_gib(*total), percent);
  } else {
    std::snprintf(text, sizeof text, "  %.2f GiB", done_gib);
  }
  return text;
}

void note_progress(Progress& progress, std::uint64_t written, std::optional<std::uint64_t> total, std::uint64_t every) {
  progress.received.store(written);
  if (written - progress.last_report.load() >= every) {
    progress.last_report.store(written);
    tracing_line(progress_line(written, total));
  }
}

bool valid_entry(std::string_view entry_hash, std::string_view extension) {
  if (entry_hash.size() != 64 || extension.empty() || extension.size() > 8) return false;
  for (char c : entry_hash) {
    if (!is_hex(c)) return false;
  }
  for (char c : extension) {
    if (!is_alnum(c)) return false;
  }
  return true;
}

struct Verifier::Digest {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

Verifier::Verifier(std::string expected, std::filesystem::path staging, std::filesystem::path final_path, UniqueFd fd,
                   std::unique_ptr<Digest> digest, bool resumable, std::uint64_t written)
    : expected_(std::move(expected)),
      staging_path_(std::move(staging)),
      final_path_(std::move(final_path)),
      fd_(std::move(fd)),
      digest_(std::move(digest)),
      written_(written),
      resumable_(resumable),
      armed_(true) {}

Verifier::Verifier(Verifier&& other) noexcept
    : expected_(std::move(other.expected_)),
      staging_path_(std::move(other.staging_path_)),
      final_path_(std::move(other.final_path_)),
      fd_(std::move(other.fd_)),
      digest_(std::move(other.digest_)),
      written_(other.written_),
      hashed_(other.hashed_),
      resumable_(other.resumable_),
      limit_(other.limit_),
      armed_(std::exchange(other.armed_, false)),
      read_buffer_(std::move(other.read_buffer_)) {}

Verifier& Verifier::operator=(Verifier&& other) noexcept {
  if (this != &other) {
    discard();
    expected_ = std::move(other.expected_);
    staging_path_ = std::move(other.staging_path_);
    final_path_ = std::move(other.final_path_);
    fd_ = std::move(other.fd_);
    digest_ = std::move(other.digest_);
    written_ = other.written_;
    hashed_ = other.hashed_;
    resumable_ = other.resumable_;
    limit_ = other.limit_;
    armed_ = std::exchange(other.armed_, false);
    read_buffer_ = std::move(other.read_buffer_);
  }
  return *this;
}

Verifier::~Verifier() { discard(); }

void Verifier::discard() noexcept {
  // Removed while still locked, so that no other fetch takes up a file about to vanish.
  if (armed_ && (!resumable_ || written_ == 0)) ::unlink(staging_path_.c_str());
  armed_ = false;
  fd_.reset();
}

FetchResult<std::unique_ptr<Verifier::Digest>> Verifier::prepare(const std::filesystem::path& dir,
                                                                 std::string_view expected_hash,
                                                                 std::string_view extension) {
  if (!valid_entry(expected_hash, extension)) {
    return std::unexpected<FetchError>(FetchError::BadEntry{std::string(expected_hash), std::string(extension)});
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected<FetchError>(FetchError::Io{ec.message()});
  auto digest = std::make_unique<Digest>();
  if (!digest->ctx || EVP_DigestInit_ex(digest->ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected<FetchError>(FetchError::Io{"the SHA-256 digest could not be set up"});
  }
  return digest;
}

FetchResult<Verifier> Verifier::create(const std::filesystem::path& dir, std::string_view expected_hash,
                                       std::string_view extension) {
  auto digest = prepare(dir, expected_hash, extension);
  if (!digest) return std::unexpected(std::move(digest.error()));
  std::uint64_t sequence = staging_sequence.fetch_add(1);
  auto staging = cached_path(dir, expected_hash, extension);
  staging += "." + std::to_string(::getpid()) + "." + std::to_string(sequence) + ".partial";
  UniqueFd fd(::open(staging.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(FetchError::io(errno));
  if (int error = lock_fresh(fd.get()); error != 0) return std::unexpected(FetchError::io(error));
  return Verifier(std::string(expected_hash), std::move(staging), cached_path(dir, expected_hash, extension),
                  std::move(fd), std::move(*digest), false, 0);
}

FetchResult<Verifier> Verifier::resume(const std::filesystem::path& dir, std::string_view expected_hash,
                                       std::string_view extension) {
  auto digest = prepare(dir, expected_hash, extension);
  if (!digest) return std::unexpected(std::move(digest.error()));
  auto staging = resumable_path(dir, expected_hash, extension);
  UniqueFd fd(::open(staging.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return create(dir, expected_hash, extension);
  struct stat held {
  }, named{};
  // Held by another fetch, not a plain file, or no longer the file under that name (renamed
  // into place by a fetch that just finished it): this fetch stages privately instead.
  bool usable = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(fd.get(), &held) == 0 && S_ISREG(held.st_mode) &&
                ::lstat(staging.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
  if (!usable) {
    fd.reset();
    return create(dir, expected_hash, extension);
  }
  return Verifier(std::string(expected_hash), std::move(staging), cached_path(dir, expected_hash, extension),
                  std::move(fd), std::move(*digest), true, static_cast<std::uint64_t>(held.st_size));
}

FetchResult<std::uint64_t> Verifier::write(std::span<const std::byte> bytes) {
  if (!fd_) return std::unexpected(FetchError::io(EBADF));
  if (bytes.size() > limit_ || written_ > limit_ - bytes.size()) {
    resumable_ = false;
    return std::unexpected<FetchError>(FetchError::TooLarge{limit_});
  }
  // Bytes are hashed as they pass only when every byte before them has been.
  const bool hash = hashed_ == written_;
  // Slice by slice, so that the bytes just hashed are still in the processor's cache when they
  // are copied to the file; writes of a megabyte or more into the page cache also cost several
  // times more processor time per byte than writes of 64 KiB.
  constexpr std::size_t kSlice = 65536;
  for (std::size_t offset = 0; offset < bytes.size(); offset += kSlice) {
    auto slice = bytes.subspan(offset, std::min(kSlice, bytes.size() - offset));
    if (hash && EVP_DigestUpdate(digest_->ctx.get(), slice.data(), slice.size()) != 1) {
      return std::unexpected<FetchError>(FetchError::Io{"the SHA-256 digest failed"});
    }
    auto at = static_cast<off_t>(written_ + offset);
    while (!slice.empty()) {
      ssize_t n = ::pwrite(fd_.get(), slice.data(), slice.size(), at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(FetchError::io(errno));
      }
      slice = slice.subspan(static_cast<std::size_t>(n));
      at += n;
    }
  }
  written_ += bytes.size();
  if (hash) hashed_ = written_;
  return written_;
}

FetchResult<std::uint64_t> Verifier::catch_up(std::uint64_t limit) {
  if (!fd_) return std::unexpected(FetchError::io(EBADF));
  // Small reads, so that each piece is hashed while it is still in the processor's cache.
  if (read_buffer_.empty()) read_buffer_.resize(262144);
  const std::uint64_t goal = hashed_ + std::min(limit, unhashed());
  // The kernel reads the next bytes from the disk while these are hashed.
  ::posix_fadvise(fd_.get(), static_cast<off_t>(goal), static_cast<off_t>(std::min(limit, written_ - goal)),
                  POSIX_FADV_WILLNEED);
  while (hashed_ < goal) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(read_buffer_.size(), goal - hashed_));
    ssize_t n = ::pread(fd_.get(), read_buffer_.data(), want, static_cast<off_t>(hashed_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FetchError::io(errno));
    }
    if (n == 0)
      return std::unexpected<FetchError>(FetchError::Io{"the staging file is shorter than what was written to it"});
    if (EVP_DigestUpdate(digest_->ctx.get(), read_buffer_.data(), static_cast<std::size_t>(n)) != 1) {
      return std::unexpected<FetchError>(FetchError::Io{"the SHA-256 digest failed"});
    }
    hashed_ += static_cast<std::uint64_t>(n);
  }
  return unhashed();
}

FetchResult<void> Verifier::restart() {
  if (!fd_) return std::unexpected(FetchError::io(EBADF));
  if (::ftruncate(fd_.get(), 0) != 0) return std::unexpected(FetchError::io(errno));
  if (EVP_DigestInit_ex(digest_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected<FetchError>(FetchError::Io{"the SHA-256 digest could not be set up"});
  }
  written_ = 0;
  hashed_ = 0;
  return {};
}

FetchResult<std::filesystem::path> Verifier::finish() {
  if (!fd_ || !armed_) return std::unexpected(FetchError::io(EBADF));
  // Whatever goes wrong from here, the staging file is of no further use.
  resumable_ = false;
  if (auto left = catch_up(unhashed()); !left) {
    discard();
    return std::unexpected(left.error());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest_->ctx.get(), digest, &length) != 1) {
    discard();
    return std::unexpected<FetchError>(FetchError::Io{"the SHA-256 digest failed"});
  }
  const std::string actual = lower_hex({digest, length});
  // Byte for byte: the cache names files by the lower-case digest, so nothing else may match.
  if (actual != expected_) {
    discard();
    return std::unexpected<FetchError>(FetchError::HashMismatch{expected_, std::move(actual)});
  }
  // Renamed while still locked: a fetch that opens the staging name meanwhile must not take up
  // the file that has just become the cached one.
  if (::rename(staging_path_.c_str(), final_path_.c_str()) != 0) {
    int error = errno;
    discard();
    return std::unexpected(FetchError::io(error));
  }
  armed_ = false;
  if (fd_.close() != 0) {
    int error = errno;
    ::unlink(final_path_.c_str());
    return std::unexpected(FetchError::io(error));
  }
  // The entry is cached now, so an origin download of it that was cut short has nothing left to
  // continue; one still under way keeps its file.
  const auto dir = final_path_.parent_path();
  const auto name = final_path_.filename().string();
  const auto dot = name.find('.');
  private_file::remove_if_unlocked(resumable_path(dir, name.substr(0, dot), name.substr(dot + 1)));
  return final_path_;
}

std::vector<std::filesystem::path> remove_stale_staging(const std::filesystem::path& cache_dir,
                                                        std::chrono::seconds keep_resumable) {
  std::vector<std::filesystem::path> removed;
  const auto now = std::filesystem::file_time_type::clock::now();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(cache_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    constexpr std::string_view suffix = ".partial";
    if (!name.ends_with(suffix)) continue;
    // {hash}.{extension}[.{pid}.{sequence}].partial, each part exactly as a fetch names it.
    std::vector<std::string_view> parts;
    std::string_view rest = std::string_view(name).substr(0, name.size() - suffix.size());
    for (std::size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1)) {
      parts.push_back(rest.substr(0, dot));
    }
    parts.push_back(rest);
    if (parts.size() != 2 && parts.size() != 4) continue;
    if (!valid_entry(parts[0], parts[1])) continue;
    bool stale = false;
    if (parts.size() == 4) {
      auto pid = plain_decimal(parts[2]);
      if (!pid || !plain_decimal(parts[3]) || *pid == 0 || *pid > static_cast<std::uint64_t>(INT32_MAX)) continue;
      const auto owner = static_cast<pid_t>(*pid);
      // A running process of that id may be another node sharing the cache, or one that does
      // not lock its staging files; only this process's own earlier self is known to be gone.
      stale = owner == ::getpid() || (::kill(owner, 0) != 0 && errno == ESRCH);
    } else {
      std::error_code age_error;
      auto written = std::filesystem::last_write_time(it->path(), age_error);
      stale = std::filesystem::exists(cached_path(cache_dir, parts[0], parts[1])) ||
              (!age_error && now - written > keep_resumable);
    }
    if (stale && private_file::remove_if_unlocked(it->path())) removed.push_back(it->path());
  }
  return removed;
}

FetchResult<Fetched> ensure(const std::filesystem::path& cache_dir, std::string_view entry_hash,
                            std::string_view extension, const std::optional<std::string>& origin_url,
                            std::size_t offered, Progress& progress, const EnsureOptions& options) {
  if (!valid_entry(entry_hash, extension)) {
    return std::unexpected<FetchError>(FetchError::BadEntry{std::string(entry_hash), std::string(extension)});
  }
  auto path = cached_path(cache_dir, entry_hash, extension);
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec) {
    return Fetched{path, false};
  }
  if (offered > 0) {
    tracing_line("no peer supplied it (" + std::to_string(offered) + " offered); falling back to the origin");
  }
  if (!origin_url) return std::unexpected<FetchError>(FetchError::NoOrigin{std::string(entry_hash)});
  const std::string& url = *origin_url;
  if (!http_scheme(url)) return std::unexpected<FetchError>(FetchError::UnsupportedOrigin{url});
  if (options.stop.stop_requested()) return std::unexpected<FetchError>(FetchError::Cancelled{});

  auto open_staging = [&] {
    auto opened = Verifier::resume(cache_dir, entry_hash, extension);
    if (opened && options.max_bytes) opened->limit_to(*options.max_bytes);
    return opened;
  };
  auto verifier = open_staging();
  if (!verifier) return std::unexpected(verifier.error());
  progress.received.store(verifier->written());
  // At most two requests: the rest of the file, then, when that cannot continue it, all of it.
  for (int attempt = 0;; ++attempt) {
    const bool continuing = verifier->written() > 0;
    auto answer = request(url, *verifier, progress, options);
    if (!answer) return std::unexpected(answer.error());
    if (*answer == Answer::Body) break;
    if (attempt > 0 || !continuing) {
      return std::unexpected<FetchError>(
          FetchError::Transport{"the origin answered with a part of the file that was not asked for"});
    }
    if (*answer == Answer::RangeNotSatisfiable) {
      // The staging file reaches the end already: it may hold the whole file, cut short only
      // before its rename.
      if (auto hashed = catch_up_all(*verifier, options); !hashed) return std::unexpected(hashed.error());
      auto finished = verifier->finish();
      if (finished) return Fetched{*finished, true};
      verifier = open_staging();
      if (!verifier) return std::unexpected(verifier.error());
    }
    if (auto restarted = verifier->restart(); !restarted) return std::unexpected(restarted.error());
    progress.last_report.store(0);
    progress.received.store(0);
  }
  if (auto hashed = catch_up_all(*verifier, options); !hashed) return std::unexpected(hashed.error());
  auto final_path = verifier->finish();
  if (!final_path) return std::unexpected(final_path.error());
  return Fetched{*final_path, true};
}

}  // namespace kavor::fetch
