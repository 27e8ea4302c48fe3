// When an endpoint's connections want their timers handled, kept on one timer file descriptor.
//
// A timer per connection re-armed as ngtcp2's deadlines move cancels its pending wait each time,
// and every cancellation posts a handler that costs the thread a round through its reactor. Here
// a moved deadline re-sets the descriptor at most, and only when the earliest deadline changes.
// Internal to the p2p module.
//
// Thread-safety: none; everything runs on the endpoint's strand.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "error.h"
#include "p2p/detail/completion.h"

namespace kavor::p2p {

struct ConnCore;

class Deadlines {
 public:
  explicit Deadlines(Strand strand) : descriptor_(std::move(strand)) {}
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  // Makes the timer descriptor; nothing fires before this. A pending wait keeps `owner` (the
  // endpoint holding this) alive, as its socket's pending read does.
  Result<void> open(std::weak_ptr<void> owner);
  // `conn`'s one deadline becomes `at` (ngtcp2's clock); its `on_deadline` runs on the strand
  // once that time has come, unless `set` or `clear` changes it first. Keeps `conn` alive until then.
  void set(const std::shared_ptr<ConnCore>& conn, std::uint64_t at);
  void clear(const ConnCore& conn);
  // Drops every deadline and stops waiting.
  void close();
  std::size_t size() const { return by_conn_.size(); }

 private:
  void rearm();
  void wait();
  void on_fired();

  asio::posix::stream_descriptor descriptor_;
  std::weak_ptr<void> owner_;
  std::set<std::pair<std::uint64_t, const ConnCore*>> order_;
  std::unordered_map<const ConnCore*, std::pair<std::uint64_t, std::shared_ptr<ConnCore>>> by_conn_;
  std::uint64_t set_to_ = UINT64_MAX;  // what the descriptor is set to fire at
  bool waiting_ = false;
  bool closed_ = false;
  std::array<char, 16> expirations_{};
};

}  // namespace kavor::p2p
