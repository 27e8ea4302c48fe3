// kavor-relay: the relay and address-lookup service on its own port.
//
//   kavor-relay [--listen ADDRESS:PORT] [--cert CHAIN.pem --key KEY.pem]
//
// The access token, when wanted, comes from KAVOR_RELAY_TOKEN (never from the command line,
// where other users of the machine could read it).
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "env.h"
#include "log.h"
#include "p2p/relay_protocol.h"
#include "tools/relay/relay.h"

namespace {

constexpr const char* kUsage =
    "usage: kavor-relay [--listen ADDRESS:PORT] [--cert CHAIN.pem --key KEY.pem]\n"
    "  serves the relay at ws://ADDRESS:PORT/relay (wss:// with a certificate);\n"
    "  KAVOR_RELAY_TOKEN, when set, is the bearer token clients must present\n";

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "0.0.0.0:3340";
  kavor::relay::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fputs(kUsage, stderr);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--listen") {
      listen = value();
    } else if (arg == "--cert") {
      options.certificate = value();
    } else if (arg == "--key") {
      options.private_key = value();
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (options.certificate.empty() != options.private_key.empty()) {
    std::fputs("error: --cert and --key go together\n", stderr);
    return 2;
  }
  const auto address = kavor::p2p::relay::parse_address(listen);
  if (!address) {
    std::fprintf(stderr, "error: %s is not an address and port\n", listen.c_str());
    return 2;
  }
  if (auto token = kavor::env_var("KAVOR_RELAY_TOKEN"); token && !token->empty()) options.access_token = *token;

  boost::asio::io_context io;
  kavor::relay::Server server(io.get_executor(), options);
  auto bound = server.listen({address->address(), address->port()});
  if (!bound) {
    std::fprintf(stderr, "error: %s\n", bound.error().message().c_str());
    return 1;
  }
  const std::string scheme = options.certificate.empty() ? "ws" : "wss";
  kavor::tracing_line("relay listening at " + scheme + "://" +
                      kavor::p2p::relay::address_text({bound->address(), bound->port()}) + "/relay" +
                      (options.access_token ? " (access token required)" : ""));
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code, int) {
    kavor::tracing_line("relay stopping");
    server.stop();
    io.stop();
  });
  io.run();
  return 0;
}
