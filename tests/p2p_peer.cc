// A peer in its own process for the endpoint's two-process test: p2p_peer <seed byte> <udp port>.
// Binds 127.0.0.1:<port> with the seed and answers every stream with "echo:" + the request. A
// request of "close-me" closes that connection with code 1 and a reason; "exit" ends the program.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "p2p/endpoint.h"

namespace {

namespace asio = boost::asio;
using kavor::p2p::Connection;
using kavor::p2p::Endpoint;

asio::awaitable<void> serve_connection(Endpoint endpoint, kavor::p2p::Incoming incoming) {
  auto conn = co_await incoming.accept();
  if (!conn) co_return;
  for (;;) {
    auto bi = co_await conn->accept_bi();
    if (!bi) co_return;
    auto request = co_await bi->recv.read_to_end(4096);
    if (!request) co_return;
    const std::string text(request->begin(), request->end());
    if (text == "close-me") {
      conn->close(1, "not this stage's head");
      co_return;
    }
    const std::string reply = "echo:" + text;
    co_await bi->send.write_all(asio::buffer(reply));
    co_await bi->send.finish();
    if (text == "exit") {
      co_await conn->closed();
      endpoint.close();
      co_return;
    }
  }
}

asio::awaitable<void> serve(Endpoint endpoint) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto incoming = co_await endpoint.accept();
    if (!incoming) co_return;
    asio::co_spawn(ex, serve_connection(endpoint, std::move(*incoming)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: p2p_peer <seed byte> <udp port>\n");
    return 2;
  }
  std::array<std::uint8_t, 32> seed;
  seed.fill(static_cast<std::uint8_t>(std::atoi(argv[1])));
  kavor::p2p::EndpointOptions options;
  options.bind_addr = {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[2]))};
  asio::io_context io;
  auto endpoint = Endpoint::bind(io.get_executor(), seed, {"kavor/rpc/0"}, options);
  if (!endpoint) {
    std::fprintf(stderr, "error: %s\n", endpoint.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", endpoint->id().to_string().c_str());
  std::fflush(stdout);
  asio::co_spawn(io, serve(*endpoint), asio::detached);
  io.run();
  return 0;
}
