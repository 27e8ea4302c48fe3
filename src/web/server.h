// The control page server: plain HTTP/1.1 on the loopback interface, one request per connection,
// a fixed routing table, the write guard, and answers closed after they are written.
//
// `serve` runs the accept loop on the caller's io_context, one task per connection; handlers
// that reach the network (the coordinator views, the network probe, the chat worker) run on the
// `blocking` pool. `Ui` is shared read-only by every connection. A silent client is dropped after
// `Ui::idle_limit` without blocking anyone else.
//
// Hand `ui` over moved (`std::move(ui)`): g++ 12 may destroy a copied by-value coroutine argument
// twice.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "error.h"
#include "web/state.h"

namespace kavor::web {

// Binds 127.0.0.1:`port`, logs "control page at http://…" and accepts until dropped; a bind or
// accept failure is logged ("control page unavailable on port …") and ends the loop.
boost::asio::awaitable<void> serve(std::uint16_t port, std::shared_ptr<const Ui> ui,
                                   boost::asio::thread_pool& blocking);

// The accept loop over an acceptor that is already listening.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor, std::shared_ptr<const Ui> ui,
                                   boost::asio::thread_pool& blocking);

// Reads one request from `stream`, dispatches it and writes one answer.
boost::asio::awaitable<Result<void>> handle(boost::asio::ip::tcp::socket stream, std::shared_ptr<const Ui> ui,
                                            boost::asio::thread_pool& blocking);

// The page with every "__KAVOR_STORE_NS__" replaced by this node's namespace.
std::string page_for(const Ui& ui);

}  // namespace kavor::web
