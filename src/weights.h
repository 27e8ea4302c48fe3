// Weight serving: answers other nodes' "kavor/weights/0" requests with the verified files of the
// weight cache. The request names a file by its entry hash and extension; only such final names
// can be opened, so a staging file or anything outside the cache directory is never served.
// Files are streamed through one 4 MiB buffer, never loaded whole.
//
// Thread-safety: `serving_permits()` and `Semaphore` may be used from any thread. `serve_one` is
// one connection's task; it runs on any executor and reads files on the `blocking` executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "p2p/endpoint.h"

namespace kavor::weights {

// The protocol name peers dial to fetch weights.
inline constexpr std::string_view kAlpn = "kavor/weights/0";

// Uploads served at once by one process.
inline constexpr std::size_t kServingPermits = 4;
// Uploads served at once to one requesting key: a fetcher asks one peer for one file at a time,
// so a key that holds more is hoarding them.
inline constexpr std::size_t kPermitsPerKey = 1;
// The longest request a peer may send.
inline constexpr std::size_t kMaxRequestBytes = 128;

// A counting semaphore for coroutines, with a cap on the permits one holder key may have at once.
// Waiters are served first come, first served, passing over those whose key is at its cap.
class Semaphore {
 public:
  // Held while one connection is served; gives its permit back (to the next waiter) when dropped.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();

   private:
    friend class Semaphore;
    Permit(Semaphore* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    Semaphore* owner_;
    std::string key_;
  };

  explicit Semaphore(std::size_t permits, std::size_t per_key = SIZE_MAX) : free_(permits), per_key_(per_key) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for a permit for `key`; fails with "the weight server is shutting down" once closed, or
  // when the waiting task is cancelled.
  boost::asio::awaitable<Result<Permit>> acquire(std::string key = {});
  // Refuses every present and later waiter; permits already held stay valid.
  void close();
  // Permits nobody holds right now.
  std::size_t available() const;

 private:
  struct Waiter;
  void release(const std::string& key);
  // The first waiter that may take a permit now, removed from the queue and counted; none when
  // none may. Called under the lock.
  std::shared_ptr<Waiter> next_grantable();

  mutable std::mutex mutex_;
  std::size_t free_;
  const std::size_t per_key_;
  bool closed_ = false;
  std::list<std::shared_ptr<Waiter>> waiters_;
  std::map<std::string, std::size_t, std::less<>> held_;  // keys with permits; bounded by the permits
};

// The process-wide semaphore of the weight server (4 permits, 1 per requesting key), made on first
// use.
Semaphore& serving_permits();

struct Request {
  std::string entry_hash;
  std::string extension;
  friend bool operator==(const Request&, const Request&) = default;
};

// Exactly 64 characters from 0-9 and a-f, ".", then 1 to 8 ASCII letters or digits; the text is
// split at its first "." and nothing around it is trimmed. Anything else gives none.
std::optional<Request> parse_request(std::string_view text);

// Adjustable time limits; the defaults are the node's.
struct ServeLimits {
  std::chrono::milliseconds ask{10'000};      // for the peer to open its stream
  std::chrono::milliseconds request{10'000};  // for the whole request to arrive
  // For the requester to take each 256 KiB of the answer; one that reads slower is cut off, so a
  // requester that reads nothing cannot keep a permit.
  std::chrono::milliseconds stall{10'000};
  // For the requester to close after the last byte; the permit is already given back by then.
  std::chrono::milliseconds linger{30'000};
};

// Serves the one request of an incoming "kavor/weights/0" connection: the cached file's bytes
// under a permit of `serving_permits()` (keyed by the requester's id, taken once the request has
// arrived and given back once the answer is sent), or an empty answer when it is not held; then
// waits until the requester closes. A malformed request is logged and left unanswered (success).
boost::asio::awaitable<Result<void>> serve_one(p2p::Connection connection, std::filesystem::path cache_dir,
                                               boost::asio::any_io_executor blocking, ServeLimits limits = {});

}  // namespace kavor::weights
