/*
 * Guards one shared record with a mutex, editing it in place and reading it by copy.
 */
#include "status.h"

namespace kavor::status {

Handle shared() { return std::make_shared<Board>(); }

void update(Board& board, const std::function<void(Live&)>& change) {
  std::lock_guard lock(board.mutex_);
  if (board.broken_) return;
  try {
    // `change` must not call `update` or `read` on this board: the mutex is not recursive.
    change(board.live_);
  } catch (...) {
    // Set while the lock is still held, before unwinding lets a reader in.
    board.broken_ = true;
    throw;
  }
}

Live read(const Board& board) {
  std::lock_guard lock(board.mutex_);
  if (board.broken_) return Live{};
  return board.live_;
}

std::vector<Resident> residents(const std::vector<proto::Residency>& residency) {
  std::vector<Resident> out;
  out.reserve(residency.size());
  for (const auto& entry : residency) out.push_back({entry.entry_hash, entry.layers});
  return out;
}

}  // namespace kavor::status
