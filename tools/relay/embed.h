// Mounting the relay on another Beast HTTP server (the coordinator serves it at "/relay").
//
// Use: read the request as usual; when `is_relay_request(request)` holds, hand the stream and
// the request over and stop using both:
//
//   if (kavor::relay::is_relay_request(request)) {
//     co_await kavor::relay::serve_upgrade(relay_server, std::move(stream), std::move(request));
//     co_return;
//   }
//
// `serve_upgrade` checks the access token (answering 401 itself), performs the WebSocket upgrade
// and serves the client until it leaves; it never throws. The stream may live on any executor:
// the session runs on a strand of it. Include this header only where Beast is already included.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tools/relay/relay.h"

namespace kavor::relay {

// True for a WebSocket upgrade request whose path is "/relay".
bool is_relay_request(const boost::beast::http::request<boost::beast::http::string_body>& request);

// Serves one client on `stream`, whose upgrade `request` has been read but not answered.
boost::asio::awaitable<void> serve_upgrade(Server& server, boost::beast::tcp_stream stream,
                                           boost::beast::http::request<boost::beast::http::string_body> request);

}  // namespace kavor::relay
