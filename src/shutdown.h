// The process-wide stop request: a one-way, level-triggered flag that any thread may set and any
// task may await. The control page's stop action sets it; the run loop waits on it beside the
// signals and the coordinator session.
//
// Every function may be called from any thread, any number of times.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace kavor::shutdown {

// Sets the stop flag and wakes every waiter. Later calls change nothing.
void request();

// Whether a stop has been requested; never waits.
bool is_requested();

// Completes once a stop has been requested, at once if it already has; never misses a request
// that arrives while the wait is starting. Supports cancellation (for `a || b`): a cancelled
// wait ends with boost::asio::error::operation_aborted. While it waits it counts as outstanding
// work of its executor.
boost::asio::awaitable<void> requested();

}  // namespace kavor::shutdown
