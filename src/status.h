// The status board: the small in-memory record through which parts of a running node that never
// call each other share what is going on (the coordinator client writes connection, role and
// heartbeat figures; the control page writes the contributing switch and reads everything).
//
// One board per run, shared by reference counting. Every function here may be called from any
// thread: `update` and `read` take the board's lock only for field assignments or one copy, so
// the lock never spans an await or I/O. Lists are replaced whole, never merged.
//
// A change that throws part-way marks the board broken for the rest of the run: later updates
// change nothing and reads return the initial record, so no reader sees a half-written one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fetch_progress.h"
#include "proto/messages.h"

namespace kavor::status {

// One model the engine holds, as the last heartbeat reported it.
struct Resident {
  std::string entry_hash;
  std::optional<proto::LayerRange> layers;  // absent for a whole model
  friend bool operator==(const Resident&, const Resident&) = default;
};

// The board's record; the member initialisers are the initial values.
struct Live {
  std::optional<double> coordinator_rtt_ms;  // ping before a heartbeat to its pong
  std::string health;                        // "healthy", "degraded", "gone", "draining" or ""
  std::vector<Resident> resident;
  std::string last_event;  // the last event line (without its timestamp), or the parked message
  std::string engine_build;
  std::optional<std::string> node_id;
  std::optional<proto::Secret> api_key;  // never shown; leaves only as a bearer credential
  std::optional<std::string> loading_phase;
  std::optional<fetch_progress::Figures> fetch;  // the weight download under way, as last measured
  std::optional<std::string> role;
  std::optional<std::string> group_id;
  std::uint32_t in_flight = 0;
  bool connected = false;
  bool paused = false;  // the contributing switch is off
};

class Board {
 public:
  Board() = default;
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

 private:
  friend void update(Board& board, const std::function<void(Live&)>& change);
  friend Live read(const Board& board);

  mutable std::mutex mutex_;
  Live live_;
  bool broken_ = false;  // set when a change threw while holding the lock
};

using Handle = std::shared_ptr<Board>;

// A new board holding the initial values.
Handle shared();

// Applies `change` (a short function that assigns some fields) under the lock. If `change`
// throws, the board is broken from then on and the exception propagates to the caller.
void update(Board& board, const std::function<void(Live&)>& change);
inline void update(const Handle& board, const std::function<void(Live&)>& change) { update(*board, change); }

// A copy of the whole record (the initial record once the board is broken).
Live read(const Board& board);
inline Live read(const Handle& board) { return read(*board); }

// The board's resident list for a heartbeat's residency entries.
std::vector<Resident> residents(const std::vector<proto::Residency>& residency);

}  // namespace kavor::status
