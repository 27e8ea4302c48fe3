// kavor-coordinator: a small reference coordinator for a local or private network of kavor nodes.
// Everything it knows lives in memory; a restart forgets every node, which simply registers again.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/coordinator/server.h"

namespace {

constexpr std::string_view kUsage =
    "usage: kavor-coordinator --catalogue FILE [--listen HOST:PORT] [--invites FILE] [--require-api-key]\n"
    "                         [--quiet-after SECONDS] [--max-connections N]\n"
    "\n"
    "  --catalogue FILE     the models on offer: [[model]] tables (.toml) or {\"models\":[...]} (JSON)\n"
    "  --listen HOST:PORT   where nodes and users connect (default 127.0.0.1:8080; port 0 picks one)\n"
    "  --invites FILE       admit only nodes with one of these join tokens (one per line, \"head\" after\n"
    "                       a token lets it head a group); without it anyone may join and head\n"
    "  --require-api-key    HTTP requests need an API key this coordinator issued to a node\n"
    "  --quiet-after S      a node without a heartbeat for S seconds is gone (default 10)\n"
    "  --max-connections N  connections open at once, node sessions included (default 512); at the\n"
    "                       cap the HTTP connection idle longest makes room, or a new one is refused\n";

// Exit status 2 marks a bad command line, including an unreadable invite file. A catalogue or
// server failure exits with 1 and prints no usage text.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "error: %s\n%s", message.c_str(), std::string(kUsage).c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kavor::coordinator;
  std::vector<std::string> args(argv + 1, argv + argc);
  ServerOptions server;
  NetworkOptions network;
  std::string catalogue;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "-h" || flag == "--help") {
      std::fputs(std::string(kUsage).c_str(), stdout);
      return 0;
    }
    // Options without a value must be handled before the check below, which takes the next
    // argument as the value whatever it looks like.
    if (flag == "--require-api-key") {
      server.require_api_key = true;
      continue;
    }
    if (i + 1 >= args.size()) return usage_error(flag + " needs a value");
    const std::string& value = args[++i];
    if (flag == "--catalogue") {
      catalogue = value;
    } else if (flag == "--invites") {
      auto invites = load_invites(value);
      if (!invites) return usage_error(invites.error().message());
      // Setting this at all turns admission control on: a file with no tokens in it yields an
      // empty list, and then no node is admitted.
      network.invites = std::move(*invites);
    } else if (flag == "--listen") {
      // The last colon separates the port, so a bracketed IPv6 host keeps its inner colons.
      // "[::1]:8080" gives host "::1" once the brackets are off, and port 8080.
      auto colon = value.rfind(':');
      unsigned port = 0;
      if (colon == std::string::npos ||
          std::from_chars(value.data() + colon + 1, value.data() + value.size(), port).ec != std::errc{} ||
          port > 65535)
        return usage_error("--listen needs HOST:PORT");
      server.host = value.substr(0, colon);
      if (server.host.starts_with("[") && server.host.ends_with("]"))
        server.host = server.host.substr(1, server.host.size() - 2);
      server.port = static_cast<unsigned short>(port);
    } else if (flag == "--quiet-after") {
      double seconds = 0;
      try {
        seconds = std::stod(value);
      } catch (...) {
        return usage_error("--quiet-after needs a number of seconds");
      }
      // Written as a negation so that NaN, which stod accepts and which fails every comparison, is
      // refused too. Fractions are fine: 2.5 becomes 2500 milliseconds.
      if (!(seconds > 0 && seconds < 86400)) return usage_error("--quiet-after needs a number of seconds");
      network.quiet_limit = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    } else if (flag == "--max-connections") {
      std::size_t most = 0;
      // from_chars stops quietly at the first non-digit, so the number is turned back into text
      // and compared: "12x" parses as 12 and "007" as 7, and neither matches its input.
      if (std::from_chars(value.data(), value.data() + value.size(), most).ec != std::errc{} || most == 0 ||
          std::to_string(most) != value)
        return usage_error("--max-connections needs a whole number above 0");
      server.max_connections = most;
    } else {
      return usage_error("unknown option " + flag);
    }
  }
  // Checked after the loop since options may come in any order.
  if (catalogue.empty()) return usage_error("--catalogue is required");
  auto entries = load_catalogue(catalogue);
  if (!entries) {
    std::fprintf(stderr, "error: %s\n", entries.error().message().c_str());
    return 1;
  }
  network.catalogue = std::move(*entries);
  std::printf("kavor-coordinator: %zu model(s) in the catalogue, %s; state is held in memory only\n",
              network.catalogue.size(), network.invites ? "admitting invited nodes only" : "admitting any node");
  // Output to a pipe or file is buffered, so without the flush this line could stay unseen while
  // the server runs.
  std::fflush(stdout);
  if (auto served = serve(server, std::move(network)); !served) {
    std::fprintf(stderr, "error: %s\n", served.error().message().c_str());
    return 1;
  }
  return 0;
}
