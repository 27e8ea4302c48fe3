// kavor-relay: the relay and address-lookup service on its own port.
//
//   kavor-relay [--listen ADDRESS:PORT] [--cert CHAIN.pem --key KEY.pem] [LIMIT OPTIONS]
//
// The access token, when wanted, comes from KAVOR_RELAY_TOKEN (never from the command line,
// where other users of the machine could read it).

#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "env.h"
#include "log.h"
#include "p2p/relay_protocol.h"
#include "process.h"
#include "text/decimal.h"
#include "tools/relay/relay.h"

namespace {

// Printed to stdout for --help and to stderr for a bad command line. The bracketed defaults are
// plain text that repeats ServerOptions, in seconds where the fields hold milliseconds, so a
// default changed there must be changed here too.
constexpr const char* kUsage =
    "usage: kavor-relay [--listen ADDRESS:PORT] [--cert CHAIN.pem --key KEY.pem] [LIMIT OPTIONS]\n"
    "  serves the relay at ws://ADDRESS:PORT/relay (wss:// with a certificate);\n"
    "  KAVOR_RELAY_TOKEN, when set, is the bearer token clients must present\n"
    "limit options (defaults in brackets):\n"
    "  --max-clients N            connections at once [4096]\n"
    "  --clients-per-address N    connections at once from one IPv4 address or IPv6 /64 [32]\n"
    "  --queue-limit N            messages waiting for one client [1024]\n"
    "  --queue-bytes N            bytes waiting for one client [4194304]\n"
    "  --queue-reserved-bytes N   bytes each client may have waiting whatever the others hold [131072]\n"
    "  --queue-total-bytes N      bytes waiting beyond the reserves, all clients together [268435456]\n"
    "  --write-timeout SECONDS    a client a write to which waits this long is closed [30]\n"
    "  --record-bytes N           largest record [4096]\n"
    "  --max-records N            records held at once [8192]\n"
    "  --records-per-address N    records held from one address [64]\n"
    "  --record-grace SECONDS     how long a record outlives its owner's connection [30]\n";

// Descriptors kept free of clients: the listening socket, the log, and what the process needs
// for itself while it is full.
constexpr std::uint64_t kSpareDescriptors = 64;

// Raises the descriptor limit as far as allowed and keeps `max_clients` below it, so that the
// relay turns clients away by its own limits rather than running out of descriptors.
void fit_descriptors(kavor::relay::ServerOptions& options) {
  const auto limit = kavor::process::raise_descriptor_limit();
  if (!limit) return;
  // Above twice the spare count the spares are subtracted: a limit of 1024 leaves room for 960
  // clients. At or below it, half is kept, so a limit of 100 gives 50 and the unsigned subtraction
  // cannot wrap.
  const std::uint64_t room = *limit > 2 * kSpareDescriptors ? *limit - kSpareDescriptors : *limit / 2;
  // The cap is lowered when it does not fit and is otherwise left alone, so a smaller
  // --max-clients stands.
  if (options.max_clients > room) {
    options.max_clients = room;
    kavor::tracing_line("relay: at most " + std::to_string(room) + " clients (the descriptor limit is " +
                        std::to_string(*limit) + ")");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "0.0.0.0:3340";
  kavor::relay::ServerOptions options;
  // The setters made here hold references into options, which therefore has to outlive the limits
  // table.
  const auto count = [](std::size_t& field) { return [&field](std::uint64_t n) { field = n; }; };
  // Durations are given in whole seconds and stored in milliseconds: 30 becomes 30000.
  const auto seconds = [](std::chrono::milliseconds& field) {
    return [&field](std::uint64_t n) { field = std::chrono::seconds(n); };
  };
  // The numeric options, dispatched by name from the loop below. A new limit needs a row here and
  // a line in kUsage.
  const std::map<std::string, std::function<void(std::uint64_t)>> limits{
      {"--max-clients", count(options.max_clients)},
      {"--clients-per-address", count(options.clients_per_address)},
      {"--queue-limit", count(options.queue_limit)},
      {"--queue-bytes", count(options.queue_bytes)},
      {"--queue-reserved-bytes", count(options.queue_reserved_bytes)},
      {"--queue-total-bytes", count(options.queue_total_bytes)},
      {"--write-timeout", seconds(options.write_timeout)},
      {"--record-bytes", count(options.record_bytes)},
      {"--max-records", count(options.max_records)},
      {"--records-per-address", count(options.records_per_address)},
      {"--record-grace", seconds(options.record_grace)},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the argument after the current one and moves i onto it, so the loop's own increment
    // goes to the next option. With --listen at index 1 it returns argv[2], and parsing resumes at
    // 3. An option that ends the command line without its value exits with status 2.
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
    } else if (limits.contains(std::string(arg))) {
      const std::string name(arg);
      const auto number = kavor::text::parse_decimal<std::uint64_t>(value());
      if (!number) {
        std::fprintf(stderr, "error: %s takes a whole number\n", name.c_str());
        return 2;
      }
      limits.at(name)(*number);
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  // Equal emptiness means both were given or neither was; one alone stops here, before anything is
  // opened.
  if (options.certificate.empty() != options.private_key.empty()) {
    std::fputs("error: --cert and --key go together\n", stderr);
    return 2;
  }
  const auto address = kavor::p2p::relay::parse_address(listen);
  if (!address) {
    std::fprintf(stderr, "error: %s is not an address and port\n", listen.c_str());
    return 2;
  }
  // A variable that is set but empty counts as unset, which leaves the relay open to clients
  // without a token.
  if (auto token = kavor::env_var("KAVOR_RELAY_TOKEN"); token && !token->empty()) options.access_token = *token;

  // This has to come before the server is built, because the server takes its own copy of the
  // options.
  fit_descriptors(options);

  boost::asio::io_context io;
  // Declared after io, so it is destroyed first: its destructor still posts work to the
  // io_context.
  kavor::relay::Server server(io.get_executor(), options);
  // Port 0 lets the system choose, so the log line below prints the bound endpoint and not the
  // requested one. A failure here exits with 1, where usage errors exit with 2.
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
    // Makes run() return at once instead of waiting for the client connections to wind down.
    io.stop();
  });
  // One thread runs all of the relay's coroutines, and nothing spawned above has started before
  // this call.
  io.run();
  return 0;
}
