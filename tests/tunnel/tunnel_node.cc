// A node's tunnel in a process of its own, for the tests that cross processes:
//   tunnel_node SEED CACHE_DIR STAGE_RPC_PORT [HEAD_ID]
// binds on 127.0.0.1, serves HEAD_ID as a stage when given, prints "ready <udp port>" and runs
// until it is killed.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <array>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tunnel.h"

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  if (argc < 4) return 2;
  std::array<std::uint8_t, 32> seed;
  seed.fill(static_cast<std::uint8_t>(std::atoi(argv[1])));
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  kavor::p2p::EndpointOptions options;
  options.bind_addr = {asio::ip::make_address("127.0.0.1"), 0};
  kavor::tunnel::Limits limits;
  limits.stage_rpc_port = static_cast<std::uint16_t>(std::atoi(argv[3]));
  auto tunnel = kavor::tunnel::Tunnel::bind(io.get_executor(), seed, argv[2], options, limits);
  if (!tunnel) {
    std::fprintf(stderr, "error: %s\n", tunnel.error().message().c_str());
    return 1;
  }
  if (argc > 4) {
    auto head = kavor::p2p::EndpointId::parse(argv[4]);
    if (!head) return 1;
    (*tunnel)->serve_as_stage(*head);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  std::printf("ready %u\n", static_cast<unsigned>((*tunnel)->endpoint().local_addrs().front().port()));
  std::fflush(stdout);
  for (;;) ::pause();
}
