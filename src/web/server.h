// The control page server: plain HTTP/1.1 on the loopback interface, one request per connection,
// a fixed routing table, the write guard, and answers closed after they are written.
//
// `serve` runs the accept loop on the caller's io_context, one task per connection; handlers
// that reach the network (the coordinator views, the network probe) run on `Pools::requests`, and
// each chat worker on `Pools::chats`. `Ui` is shared read-only by every connection. What visitors
// may use at once is bounded by `Ui::limits`: open connections, request bytes held across all of
// them, the time to send a request and to read each part of an answer. A request answers only
// to a Host that names the page itself, and every answer forbids framing.
//
// Hand `ui` over moved (`std::move(ui)`): g++ 12 may destroy a copied by-value coroutine argument
// twice.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error.h"
#include "web/connections.h"
#include "web/state.h"
#include "workers.h"

namespace kavor::web {

// Chats answered at once; one more is refused until one ends.
inline constexpr std::size_t kMaxChats = 16;

// The pools the page's handlers block on. Chats wait on the coordinator for as long as an answer
// takes, so they have threads of their own and never hold up a view or a probe.
struct Pools {
  BlockingPool& requests;
  BlockingPool& chats;  // at least kMaxChats threads
};

// Binds 127.0.0.1:`port`, logs "control page at http://…" and accepts until dropped; a bind
// failure is logged ("control page unavailable on port …") and ends it.
boost::asio::awaitable<void> serve(std::uint16_t port, std::shared_ptr<const Ui> ui, Pools pools);

// The accept loop over an acceptor that is already listening; it ends only when dropped or when
// the acceptor is closed. When accepting fails (out of descriptors, say) it logs "control page
// unavailable on port …" once, tries again every `Limits::accept_pause`, and logs "control page
// available again on port …" when it succeeds. Connections are admitted to `table` (one sized by
// `Ui::limits` when none is given).
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor, std::shared_ptr<const Ui> ui, Pools pools,
                                   std::shared_ptr<Connections> table = nullptr);

// The page with every "__KAVOR_STORE_NS__" replaced by this node's namespace.
std::string page_for(const Ui& ui);

}  // namespace kavor::web
