// Dialling: a handshake to one address, and the race of every known path to a peer (happy
// eyeballs: direct addresses staggered by `dial_stagger`, the relay after them). Internal to the
// p2p module.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "p2p/detail/handles.h"
#include "p2p/endpoint.h"

namespace kavor::p2p {

// Connects to `addr` with one application protocol, through whichever path completes its
// handshake first; completes when the handshake is confirmed.
asio::awaitable<Result<Connection>> dial(std::shared_ptr<EndpointOwner> owner, EndpointAddr addr, std::string alpn);

}  // namespace kavor::p2p
