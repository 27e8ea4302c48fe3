#include "p2p/detail/deadlines.h"

#include <sys/timerfd.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "p2p/detail/connection.h"

namespace kavor::p2p {

Result<void> Deadlines::open(std::weak_ptr<void> owner) {
  owner_ = std::move(owner);
  const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return fail(std::string("making the endpoint's timer: ") + std::strerror(errno));
  boost::system::error_code ec;
  descriptor_.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return fail("making the endpoint's timer: " + ec.message());
  }
  return {};
}

void Deadlines::set(const std::shared_ptr<ConnCore>& conn, std::uint64_t at) {
  if (closed_) return;
  auto [it, added] = by_conn_.try_emplace(conn.get(), at, conn);
  if (!added) {
    if (it->second.first == at) return;
    order_.erase({it->second.first, conn.get()});
    it->second.first = at;
  }
  order_.emplace(at, conn.get());
  rearm();
}

void Deadlines::clear(const ConnCore& conn) {
  auto it = by_conn_.find(&conn);
  if (it == by_conn_.end()) return;
  order_.erase({it->second.first, &conn});
  by_conn_.erase(it);
  // A later earliest deadline is left to the descriptor's next firing, which re-sets it: clearing
  // happens as a connection ends, rarely enough that the spared system call is not worth a rule.
}

void Deadlines::close() {
  closed_ = true;
  order_.clear();
  by_conn_.clear();
  boost::system::error_code ignored;
  descriptor_.close(ignored);
}

void Deadlines::rearm() {
  if (!descriptor_.is_open()) return;
  const std::uint64_t earliest = order_.empty() ? UINT64_MAX : order_.begin()->first;
  if (earliest == set_to_) return;
  // A descriptor already set to fire earlier is left alone: it fires, finds nothing due and
  // re-sets itself, which costs no more than moving it now would.
  if (earliest > set_to_) return;
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(earliest / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(earliest % 1'000'000'000);
  // Zero would disarm: a deadline at the clock's origin is long past anyway.
  if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
  if (::timerfd_settime(descriptor_.native_handle(), TFD_TIMER_ABSTIME, &spec, nullptr) != 0) return;
  set_to_ = earliest;
  if (!waiting_) wait();
}

void Deadlines::wait() {
  auto owner = owner_.lock();
  if (!owner) return;
  waiting_ = true;
  descriptor_.async_read_some(asio::buffer(expirations_), [this, owner](boost::system::error_code ec, std::size_t) {
    waiting_ = false;
    if (ec || closed_) return;
    on_fired();
  });
}

void Deadlines::on_fired() {
  Turn turn;
  set_to_ = UINT64_MAX;
  const std::uint64_t now = now_ts();
  std::vector<std::shared_ptr<ConnCore>> due;
  while (!order_.empty() && order_.begin()->first <= now) {
    auto it = by_conn_.find(order_.begin()->second);
    order_.erase(order_.begin());
    if (it == by_conn_.end()) continue;
    due.push_back(std::move(it->second.second));
    by_conn_.erase(it);
  }
  for (auto& conn : due) conn->on_deadline();
  rearm();
  if (!waiting_ && !closed_) wait();
}

}  // namespace kavor::p2p
