// The control page's table of open connections: how many there are, how many bytes of requests
// they hold between them, and which one gives way when a new connection or a larger request
// needs room. Whoever has gone longest without sending a byte of an unfinished request gives
// way: a browser sends its request at once, so the connections that stall are the ones to cut.
// A connection whose request is whole (being answered) never gives way.
//
// Thread-safe: connections on different strands admit, hold and release concurrently. A
// connection that gives way is told through the `drop` it was admitted with, called without the
// table's lock held; it must close the connection on that connection's own executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace kavor::web {

class Connections : public std::enable_shared_from_this<Connections> {
 public:
  using Clock = std::chrono::steady_clock;

  // One admitted connection's place in the table; leaving it (destruction) gives back its room.
  class Ticket {
   public:
    Ticket(std::shared_ptr<Connections> table, std::uint64_t id) : table_(std::move(table)), id_(id) {}
    ~Ticket();
    Ticket(Ticket&& other) noexcept : table_(std::move(other.table_)), id_(other.id_) {}
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    // Raises this connection's share of the byte budget to `bytes` (never lowers it), making room
    // by dropping stalled connections; false when there is no room or this one was dropped.
    bool hold(std::size_t bytes);
    // Bytes of the request arrived just now.
    void progress();
    // The request is whole: from now on this connection is never dropped. False when it already was.
    bool answering();

   private:
    std::shared_ptr<Connections> table_;
    std::uint64_t id_ = 0;
  };

  // `max_open` connections at once; `budget` bytes held across all of them.
  Connections(std::size_t max_open, std::size_t budget) : max_open_(max_open), budget_(budget) {}

  // A place for a new connection, dropping the most stalled one when the table is full; none when
  // every open connection is being answered.
  std::optional<Ticket> admit(std::function<void()> drop);

  // Connections in the table (a dropped one leaves at once) and the bytes they hold.
  std::size_t open() const;
  std::size_t held() const;
  // The most bytes ever held at once.
  std::size_t peak_held() const;

 private:
  struct Entry {
    std::size_t held = 0;
    Clock::time_point last;  // the last time a byte of the request arrived, or the admission
    bool waiting = true;     // the request is not whole yet: may be dropped
    std::function<void()> drop;
  };

  // Removes the waiting entry other than `keep` that has been quiet longest (holding bytes, when
  // `holding`), and returns its drop; none when there is no such entry. Call with `mutex_` held.
  std::optional<std::function<void()>> evict(std::uint64_t keep, bool holding);
  void leave(std::uint64_t id);

  const std::size_t max_open_;
  const std::size_t budget_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_id_ = 1;
  std::size_t held_ = 0;  // sum of entries_' held
  std::size_t peak_held_ = 0;
};

}  // namespace kavor::web
