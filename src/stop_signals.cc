/*
 * Turns SIGINT and SIGTERM into readable data: both are blocked, a signalfd reports them while
 * pending, and a coroutine waits for readability and returns the signal number. `block` has to
 * come first, since its mask is what keeps the signals pending for the descriptor.
 */
#include "stop_signals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace kavor {

namespace asio = boost::asio;

namespace {

sigset_t stop_set() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGINT);
  ::sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopSignals StopSignals::block() {
  StopSignals out;
  sigset_t set = stop_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  out.fd_ = UniqueFd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!out.fd_) {
    out.failure_ = std::system_category().message(errno);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  return out;
}

asio::awaitable<int> StopSignals::next(asio::any_io_executor executor) {
  // A duplicate, so that the descriptor object closing at the end of the wait leaves ours open.
  int watched = fd_ ? ::dup(fd_.get()) : -1;
  if (watched < 0) {
    // The latest time point is never reached, so this wait ends only by cancellation, which throws
    // out of the `co_await`.
    asio::steady_timer forever(executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
    co_return 0;
  }
  asio::posix::stream_descriptor stream(executor, watched);
  for (;;) {
    auto [ec] =
        co_await stream.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
    signalfd_siginfo info;
    ssize_t n = ::read(fd_.get(), &info, sizeof info);
    // The descriptor is non-blocking, so a wake-up with nothing left to read gives -1 and the loop
    // waits again.
    if (n == static_cast<ssize_t>(sizeof info)) co_return static_cast<int>(info.ssi_signo);
  }
}

}  // namespace kavor
