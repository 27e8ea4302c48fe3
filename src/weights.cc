#include "weights.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <functional>
#include <variant>
#include <vector>

#include "fetch.h"
#include "log.h"
#include "text/utf8.h"
#include "unique_fd.h"
#include "units.h"
#include "within.h"

namespace kavor::weights {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using asio::use_awaitable;

struct Semaphore::Waiter {
  std::string key;
  // Hands the outcome to the waiting coroutine on its own executor; runs once.
  std::move_only_function<void(bool granted)> deliver;
};

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->release(key_);
    owner_ = std::exchange(other.owner_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

Semaphore::Permit::~Permit() {
  if (owner_) owner_->release(key_);
}

asio::awaitable<Result<Semaphore::Permit>> Semaphore::acquire(std::string key) {
  // Named before it is awaited: g++ 12 destroys non-trivial temporaries inside a co_await
  // expression twice, and the initiation carries the key.
  auto granting = asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [this, key](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        auto waiter = std::make_shared<Waiter>();
        waiter->key = key;
        // Posted, never run inline: a releasing thread must not resume the waiter inside its lock.
        waiter->deliver = [h = std::move(handler), ex](bool ok) mutable {
          asio::post(ex, asio::append(std::move(h), ok));
        };
        std::unique_lock lock(mutex_);
        // While permits are free no waiter could take one, so a newcomer below its cap jumps none.
        const auto held = held_.find(key);
        if (closed_ || (free_ > 0 && (held == held_.end() || held->second < per_key_))) {
          const bool ok = !closed_;
          if (ok) {
            --free_;
            ++held_[key];
          }
          lock.unlock();
          waiter->deliver(ok);
          return;
        }
        waiters_.push_back(waiter);
        if (slot.is_connected()) {
          slot.assign([this, weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
            auto w = weak.lock();
            if (!w) return;
            std::unique_lock lock(mutex_);
            auto it = std::find(waiters_.begin(), waiters_.end(), w);
            if (it == waiters_.end()) return;
            waiters_.erase(it);
            lock.unlock();
            w->deliver(false);
          });
        }
      },
      use_awaitable);
  const bool granted = co_await std::move(granting);
  if (!granted) co_return fail("the weight server is shutting down");
  co_return Permit(this, std::move(key));
}

std::shared_ptr<Semaphore::Waiter> Semaphore::next_grantable() {
  if (free_ == 0) return nullptr;
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    const auto held = held_.find((*it)->key);
    if (held != held_.end() && held->second >= per_key_) continue;
    auto next = std::move(*it);
    waiters_.erase(it);
    --free_;
    ++held_[next->key];
    return next;
  }
  return nullptr;
}

void Semaphore::release(const std::string& key) {
  std::unique_lock lock(mutex_);
  if (auto held = held_.find(key); held != held_.end() && --held->second == 0) held_.erase(held);
  ++free_;
  // The permit passes straight to the longest waiter that may hold one more.
  auto next = next_grantable();
  lock.unlock();
  if (next) next->deliver(true);
}

void Semaphore::close() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  auto refused = std::move(waiters_);
  waiters_.clear();
  lock.unlock();
  for (auto& w : refused) w->deliver(false);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return free_;
}

Semaphore& serving_permits() {
  static Semaphore permits(kServingPermits, kPermitsPerKey);
  return permits;
}

std::optional<Request> parse_request(std::string_view text) {
  const auto dot = text.find('.');
  if (dot != 64) return std::nullopt;
  const auto hash = text.substr(0, dot);
  const auto extension = text.substr(dot + 1);
  for (char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  if (extension.empty() || extension.size() > 8) return std::nullopt;
  for (char c : extension) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
  }
  return Request{std::string(hash), std::string(extension)};
}

namespace {

constexpr std::size_t kBufferBytes = 4194304;
// The unit of the requester's reading pace: each must be taken within `ServeLimits::stall`.
constexpr std::size_t kStallSlice = 262144;

// Unicode White_Space.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `text` (valid UTF-8) without white space at either end.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, n] = utf8::decode(text, begin);
    if (!is_space(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_space(utf8::decode(text, start).code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Every awaitable below is named before it is awaited: g++ 12 destroys non-trivial temporaries
// inside a co_await expression twice.

// Runs `work` on `pool` and resumes the caller on its own executor with the result.
template <typename R, typename F>
asio::awaitable<std::optional<R>> on_pool(asio::any_io_executor pool, F work) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<R>)>(
      [pool](auto handler, F work) {
        auto home = asio::get_associated_executor(handler);
        asio::post(pool, [h = std::move(handler), home, work = std::move(work)]() mutable {
          std::optional<R> result;
          try {
            result.emplace(work());
          } catch (...) {
          }
          asio::post(home, asio::append(std::move(h), std::move(result)));
        });
      },
      use_awaitable, std::move(work));
}

// The cached file, opened for reading; none when it is absent or not a regular file.
std::shared_ptr<UniqueFd> open_cached(const std::filesystem::path& path) {
  // Non-blocking so that a FIFO in the cache cannot hang the opening thread.
  auto file = std::make_shared<UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!*file || ::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  return file;
}

// Reads up to `size` bytes; the count, or the error's text.
std::expected<std::size_t, std::string> read_some(int fd, std::byte* into, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, into, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
  }
}

std::string gib(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", units::to_gib(bytes));
  return text;
}

}  // namespace

asio::awaitable<Result<void>> serve_one(p2p::Connection connection, std::filesystem::path cache_dir,
                                        asio::any_io_executor blocking, ServeLimits limits) {
  const std::string requester = connection.remote_id().to_string();
  const std::string peer = requester.substr(0, 12);

  auto asking = within(limits.ask, connection.accept_bi());
  auto asked = co_await std::move(asking);
  if (!asked) co_return fail("a peer opened a connection and never asked for anything");
  if (!*asked) co_return fail(asked->error().context("accepting a stream"));
  p2p::BiStream stream = std::move(**asked);

  auto reading = within(limits.request, stream.recv.read_to_end(kMaxRequestBytes));
  auto read = co_await std::move(reading);
  if (!read) co_return fail("a peer began a request and never finished it");
  if (!*read) co_return fail(read->error().context("reading the request"));
  const std::string text((*read)->begin(), (*read)->end());
  if (!utf8::is_valid(text)) co_return fail("request is not UTF-8");
  auto request = parse_request(trim(text));
  if (!request) {
    static LogLimiter limiter;
    limiter.line("weights: malformed request", "weights: refused a malformed request from " + peer);
    co_return Result<void>{};
  }

  const auto path = fetch::cached_path(cache_dir, request->entry_hash, request->extension);
  auto opening = on_pool<std::shared_ptr<UniqueFd>>(blocking, [path] { return open_cached(path); });
  auto opened = co_await std::move(opening);
  if (!opened) co_return fail("background task failed");
  std::shared_ptr<UniqueFd> file = std::move(*opened);
  if (!file) {
    if (auto done = co_await stream.send.finish(); !done) {
      co_return fail(done.error().context("finishing an empty answer"));
    }
  } else {
    // Permits bound the uploads, so only a request for a file held waits for one; a requester
    // that gives up while waiting leaves the queue with its connection.
    auto waiting = serving_permits().acquire(requester) || connection.closed();
    auto waited = co_await std::move(waiting);
    if (waited.index() == 1) co_return Result<void>{};
    auto& permit = std::get<0>(waited);
    if (!permit) co_return fail(permit.error());

    auto buffer = std::make_shared<std::vector<std::byte>>(kBufferBytes);
    std::uint64_t sent = 0;
    for (;;) {
      auto reading_file = on_pool<std::expected<std::size_t, std::string>>(
          blocking, [file, buffer] { return read_some(file->get(), buffer->data(), buffer->size()); });
      auto got = co_await std::move(reading_file);
      if (!got) co_return fail("background task failed");
      if (!*got) co_return fail(got->error());
      if (**got == 0) break;
      for (std::size_t at = 0; at < **got; at += kStallSlice) {
        const std::size_t n = std::min(kStallSlice, **got - at);
        auto writing = within(limits.stall, stream.send.write_all(asio::buffer(buffer->data() + at, n)));
        auto written = co_await std::move(writing);
        if (!written) co_return fail("peer " + peer + " stopped reading its answer");
        if (!*written) co_return fail(written->error().context("sending"));
      }
      sent += **got;
    }
    if (auto done = co_await stream.send.finish(); !done) co_return fail(done.error().context("finishing the stream"));
    tracing_line("weights: sent " + gib(sent) + " GiB of " + request->entry_hash.substr(0, 12) + " to " + peer);
  }
  // The requester closes once it has read everything. Unsent bytes would be lost if this side
  // closed first, so it waits, but not for ever: a requester that keeps the connection open gains
  // nothing from it.
  auto closing = within(limits.linger, connection.closed());
  (void)co_await std::move(closing);
  co_return Result<void>{};
}

}  // namespace kavor::weights
