#include "fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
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

namespace kavor::fetch {

namespace {

std::atomic<std::uint64_t> staging_sequence{0};

constexpr double kGiB = 1073741824.0;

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
std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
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

// Hashes and stores pieces handed over by the receiving thread, in order, on a thread of its own.
class BackgroundWriter {
 public:
  BackgroundWriter(Verifier& verifier, Progress& progress, std::optional<std::uint64_t> total, std::uint64_t every)
      : verifier_(verifier), progress_(progress), total_(total), every_(every), thread_([this] { run(); }) {}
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
      work_.wait(lock, [this] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
      // The piece stays queued while it is written, so its slot is not refilled meanwhile.
      auto piece = queue_.front();
      bool failed = error_.has_value();
      lock.unlock();
      std::optional<FetchError> error;
      if (!failed) {
        auto written = verifier_.write(piece);
        if (written) note_progress(progress_, *written, total_, every_);
        else error = written.error();
      }
      lock.lock();
      if (error) error_ = std::move(error);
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
  std::thread thread_;
};

// Everything the libcurl callbacks of one download share.
struct Download {
  const std::filesystem::path& cache_dir;
  std::string_view entry_hash;
  std::string_view extension;
  Progress& progress;
  const EnsureOptions& options;

  Download(const std::filesystem::path& dir, std::string_view hash, std::string_view ext, Progress& counts,
           const EnsureOptions& opts)
      : cache_dir(dir), entry_hash(hash), extension(ext), progress(counts), options(opts) {}

  std::optional<std::uint64_t> total;  // from the latest response's content-length
  bool headers_done = false;           // the latest response's header block was complete
  std::optional<Verifier> verifier;    // made at the first byte of the final response's body
  std::vector<std::byte> slots;        // kSlots slots of kSlotBytes, filled in turn
  std::size_t current = 0;             // the slot being filled
  std::size_t filled = 0;
  std::optional<BackgroundWriter> writer;  // declared after the verifier: stops before it goes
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
    auto made = Verifier::create(cache_dir, entry_hash, extension);
    if (!made) {
      failure = made.error();
      return false;
    }
    verifier.emplace(std::move(*made));
    slots.assign(kSlots * kSlotBytes, std::byte{0});
    progress.total.store(total.value_or(0));
    writer.emplace(*verifier, progress, total, options.report_every);
    return true;
  }

  // Stores what is left and waits for the writer; the verifier is then ready to finish.
  bool end_body() {
    if (!verifier && !start_body()) return false;
    if (!flush()) return false;
    failure = writer->drain();
    writer.reset();
    return !failure;
  }

  bool take(const char* data, std::size_t size) {
    if (options.stop.stop_requested()) {
      failure = FetchError(FetchError::Cancelled{});
      return false;
    }
    if (!verifier && !start_body()) return false;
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
      total.reset();
      headers_done = false;
      return;
    }
    if (line == "\r\n" || line == "\n") {
      headers_done = true;
      return;
    }
    constexpr std::string_view name = "content-length:";
    if (line.size() < name.size() || lower(line.substr(0, name.size())) != name) return;
    std::string_view value = line.substr(name.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    total = parse_content_length(value);
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Download*>(self)->take(data, size * count) ? size * count : 0;
  }
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    static_cast<Download*>(self)->header(std::string_view(data, size * count));
    return size * count;
  }
  // Called about once a second even while no byte arrives, so a stop request is seen promptly.
  static int on_tick(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* download = static_cast<Download*>(self);
    if (!download->options.stop.stop_requested()) return 0;
    download->failure = FetchError(FetchError::Cancelled{});
    return 1;
  }
};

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
  double done_gib = static_cast<double>(done) / kGiB;
  char text[96];
  if (total && *total != 0) {
    double percent = std::round(100.0 * static_cast<double>(done) / static_cast<double>(*total));
    std::snprintf(text, sizeof text, "  %.2f / %.2f GiB  (%.0f%%)", done_gib,
                  static_cast<double>(*total) / kGiB, percent);
  } else {
    std::snprintf(text, sizeof text, "  %.2f GiB", done_gib);
  }
  return text;
}

void note_progress(Progress& progress, std::uint64_t written, std::optional<std::uint64_t> total,
                   std::uint64_t every) {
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

Verifier::Verifier(std::string expected, std::filesystem::path staging, std::filesystem::path final_path,
                   int fd, std::unique_ptr<Digest> digest)
    : expected_(std::move(expected)),
      staging_path_(std::move(staging)),
      final_path_(std::move(final_path)),
      fd_(fd),
      digest_(std::move(digest)),
      armed_(true) {}

Verifier::Verifier(Verifier&& other) noexcept
    : expected_(std::move(other.expected_)),
      staging_path_(std::move(other.staging_path_)),
      final_path_(std::move(other.final_path_)),
      fd_(std::exchange(other.fd_, -1)),
      digest_(std::move(other.digest_)),
      written_(other.written_),
      armed_(std::exchange(other.armed_, false)) {}

Verifier& Verifier::operator=(Verifier&& other) noexcept {
  if (this != &other) {
    discard();
    expected_ = std::move(other.expected_);
    staging_path_ = std::move(other.staging_path_);
    final_path_ = std::move(other.final_path_);
    fd_ = std::exchange(other.fd_, -1);
    digest_ = std::move(other.digest_);
    written_ = other.written_;
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

Verifier::~Verifier() { discard(); }

void Verifier::discard() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (armed_) {
    std::error_code ignored;
    std::filesystem::remove(staging_path_, ignored);
    armed_ = false;
  }
}

FetchResult<Verifier> Verifier::create(const std::filesystem::path& dir, std::string_view expected_hash,
                                       std::string_view extension) {
  if (!valid_entry(expected_hash, extension)) {
    return std::unexpected<FetchError>(FetchError::BadEntry{std::string(expected_hash), std::string(extension)});
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected<FetchError>(FetchError::Io{ec.message()});

  std::uint64_t sequence = staging_sequence.fetch_add(1);
  auto staging = cached_path(dir, expected_hash, extension);
  staging += "." + std::to_string(::getpid()) + "." + std::to_string(sequence) + ".partial";
  auto digest = std::make_unique<Digest>();
  if (!digest->ctx || EVP_DigestInit_ex(digest->ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected<FetchError>(FetchError::Io{"the SHA-256 digest could not be set up"});
  }
  int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(FetchError::io(errno));
  return Verifier(std::string(expected_hash), std::move(staging), cached_path(dir, expected_hash, extension),
                  fd, std::move(digest));
}

FetchResult<std::uint64_t> Verifier::write(std::span<const std::byte> bytes) {
  if (fd_ < 0) return std::unexpected(FetchError::io(EBADF));
  // Slice by slice, so that the bytes just hashed are still in the processor's cache when they
  // are copied to the file; writes of a megabyte or more into the page cache also cost several
  // times more processor time per byte than writes of 64 KiB.
  constexpr std::size_t kSlice = 65536;
  for (std::size_t offset = 0; offset < bytes.size(); offset += kSlice) {
    auto slice = bytes.subspan(offset, std::min(kSlice, bytes.size() - offset));
    if (EVP_DigestUpdate(digest_->ctx.get(), slice.data(), slice.size()) != 1) {
      return std::unexpected<FetchError>(FetchError::Io{"the SHA-256 digest failed"});
    }
    while (!slice.empty()) {
      ssize_t n = ::write(fd_, slice.data(), slice.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(FetchError::io(errno));
      }
      slice = slice.subspan(static_cast<std::size_t>(n));
    }
  }
  written_ += bytes.size();
  return written_;
}

FetchResult<std::filesystem::path> Verifier::finish() {
  if (fd_ < 0 || !armed_) return std::unexpected(FetchError::io(EBADF));
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    int error = errno;
    discard();
    return std::unexpected(FetchError::io(error));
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
  if (::rename(staging_path_.c_str(), final_path_.c_str()) != 0) {
    int error = errno;
    discard();
    return std::unexpected(FetchError::io(error));
  }
  armed_ = false;
  return final_path_;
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

  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return std::unexpected<FetchError>(FetchError::Transport{"libcurl could not start a transfer"});
  CURL* curl = handle.get();
  Download download{cache_dir, entry_hash, extension, progress, options};
  char curl_error[CURL_ERROR_SIZE] = {};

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
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Download::on_tick);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &download);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  CURLcode code = curl_easy_perform(curl);
  if (download.failure) return std::unexpected(*download.failure);
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return std::unexpected<FetchError>(FetchError::Status{static_cast<std::uint16_t>(status), url});
  }
  if (code != CURLE_OK) {
    std::string text = curl_error[0] != '\0' ? curl_error : curl_easy_strerror(code);
    // Once a successful answer's headers are in, a broken transfer is a failed read of its body.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (download.headers_done && status >= 200 && status < 300) return std::unexpected<FetchError>(FetchError::Io{std::move(text)});
    return std::unexpected<FetchError>(FetchError::Transport{std::move(text)});
  }
  // libcurl takes a connection closed inside the header block for an empty answer.
  if (!download.headers_done) {
    return std::unexpected<FetchError>(FetchError::Transport{"the origin closed the connection before its headers ended"});
  }
  if (!download.end_body()) return std::unexpected(*download.failure);
  auto final_path = download.verifier->finish();
  if (!final_path) return std::unexpected(final_path.error());
  return Fetched{*final_path, true};
}

}  // namespace kavor::fetch
