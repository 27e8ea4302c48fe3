/*
 * Keeps the table behind one mutex and decides who is cut. `admit` enters a connection and `hold`
 * raises its bytes; both call `evict` in a loop under the lock, collect the returned callbacks,
 * and run them through `tell` after unlocking. Erasing an entry also takes its bytes off `held_`,
 * whether by `evict` or by `leave`, so the total stays the sum of the entries.
 */
#include "web/connections.h"

#include <algorithm>
#include <vector>

namespace kavor::web {

namespace {

// Must run unlocked: a callback that ends up destroying a `Ticket` calls `leave`, which takes the
// same non-recursive mutex.
void tell(std::vector<std::function<void()>>& drops) {
  for (auto& drop : drops)
    if (drop) drop();
}

}  // namespace

std::optional<std::function<void()>> Connections::evict(std::uint64_t keep, bool holding) {
  auto quietest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const Entry& entry = it->second;
    if (it->first == keep || !entry.waiting || (holding && entry.held == 0)) continue;
    if (quietest == entries_.end() || entry.last < quietest->second.last) quietest = it;
  }
  if (quietest == entries_.end()) return std::nullopt;
  auto drop = std::move(quietest->second.drop);
  held_ -= quietest->second.held;
  entries_.erase(quietest);
  return drop;
}

std::optional<Connections::Ticket> Connections::admit(std::function<void()> drop) {
  std::vector<std::function<void()>> dropped;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    while (entries_.size() >= max_open_) {
      // Ids start at 1, so 0 spares nobody here and, further down, marks a connection that was not
      // admitted.
      auto evicted = evict(0, false);
      if (!evicted) break;
      dropped.push_back(std::move(*evicted));
    }
    if (entries_.size() < max_open_) {
      id = next_id_++;
      entries_[id] = Entry{0, Clock::now(), true, std::move(drop)};
    }
  }
  tell(dropped);
  if (id == 0) return std::nullopt;
  return Ticket(shared_from_this(), id);
}

void Connections::leave(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  // Normal for a connection that was evicted: its entry and bytes are already gone.
  if (it == entries_.end()) return;
  held_ -= it->second.held;
  entries_.erase(it);
}

std::size_t Connections::open() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t Connections::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t Connections::peak_held() const {
  std::lock_guard lock(mutex_);
  return peak_held_;
}

Connections::Ticket::~Ticket() {
  // Null in a ticket that was moved from, which must not leave the table twice.
  if (table_) table_->leave(id_);
}

bool Connections::Ticket::hold(std::size_t bytes) {
  Connections& table = *table_;
  std::vector<std::function<void()>> dropped;
  bool held = false;
  {
    std::lock_guard lock(table.mutex_);
    auto it = table.entries_.find(id_);
    if (it != table.entries_.end()) {
      std::size_t more = bytes > it->second.held ? bytes - it->second.held : 0;
      bool could_fit = table.held_ + more <= table.budget_;
      if (!could_fit) {
        // Nobody is cut for a request that would not fit even then.
        std::size_t freeable = 0;
        for (const auto& [other, entry] : table.entries_)
          if (other != id_ && entry.waiting) freeable += entry.held;
        // With a budget of 100 and 90 held, 30 more do not fit; if stalled others hold 25, 90 - 25
        // + 30 = 95 does, and eviction may start. Had they held 15, the sum would be 105 and
        // nobody is cut.
        could_fit = table.held_ - freeable + more <= table.budget_;
      }
      while (could_fit && table.held_ + more > table.budget_) {
        auto evicted = table.evict(id_, true);
        if (!evicted) break;
        dropped.push_back(std::move(*evicted));
      }
      if (could_fit && table.held_ + more <= table.budget_) {
        it->second.held += more;
        table.held_ += more;
        table.peak_held_ = std::max(table.peak_held_, table.held_);
        held = true;
      }
    }
  }
  tell(dropped);
  return held;
}

void Connections::Ticket::progress() {
  std::lock_guard lock(table_->mutex_);
  auto it = table_->entries_.find(id_);
  if (it != table_->entries_.end()) it->second.last = Clock::now();
}

bool Connections::Ticket::answering() {
  std::lock_guard lock(table_->mutex_);
  auto it = table_->entries_.find(id_);
  if (it == table_->entries_.end()) return false;
  it->second.waiting = false;
  return true;
}

}  // namespace kavor::web
