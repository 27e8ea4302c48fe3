/*
 * Turns the argument list into one command and its result into an exit status. main rejects
 * unknown words, hands the rest to dispatch and prints a returned error as one line with status 1.
 * No arguments, or a leading flag other than help, lead to the default start, which first probes
 * this machine for a running node. If one answers, its page is opened or just named; otherwise the
 * config is ensured and the run command takes over.
 */
#include "cli.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "commands.h"
#include "env.h"
#include "log.h"
#include "quote.h"
#include "unique_fd.h"

namespace kavor::cli {

const std::string_view usage_text =
    "kavor-node \u2014 contribute a machine to the network\n"
    "\n"
    "Run with no arguments \u2014 or double-click it \u2014 and the node profiles this machine,\n"
    "proposes an allocation, opens its control page in your browser and joins. Every\n"
    "value it proposed is adjustable on that page.\n"
    "\n"
    "USAGE\n"
    "    kavor-node init              profile this machine and propose an allocation\n"
    "    kavor-node set <key> <val>   change a ceiling (vram, ram, threads, disk, schedule)\n"
    "    kavor-node status            what you are contributing, and what is resident\n"
    "    kavor-node run               join the network and serve, and open a control page\n"
    "    kavor-node drain             stop new dispatch, finish in-flight work, deregister\n"
    "\n"
    "The node proposes; you decide. Every value has a suggested setting and a stated reason,\n"
    "and the node warns \u2014 but never refuses \u2014 when you set something it considers unwise.\n"
    "\n"
    "OPTIONS\n"
    "    --no-ui                      run without the local control page\n"
    "    --no-browser                 run with the page, but do not open a browser\n"
    "\n"
    "ENVIRONMENT\n"
    "    KAVOR_COORDINATOR   coordinator URL          (default ws://127.0.0.1:8080/internal/node)\n"
    "                        wss:// is required unless the coordinator is on this machine\n"
    "    KAVOR_SERVE_URL     where this node's engine listens  (default http://127.0.0.1:18080)\n"
    "    KAVOR_ENGINE_BIN    directory holding the engine binaries\n"
    "                        (default: the engine bundled beside this executable)\n"
    "    KAVOR_CACHE_DIR     where fetched models are kept\n"
    "    KAVOR_CONFIG        config file path\n"
    "    KAVOR_ACCESS_CLIENT_ID, KAVOR_ACCESS_CLIENT_SECRET\n"
    "                        a Cloudflare Access service token, when the coordinator sits\n"
    "                        behind Access. Both or neither. Also readable from the\n"
    "                        [access] table of kavor.toml; nothing is sent when neither\n"
    "                        half is set.\n"
    "    KAVOR_JOIN_TOKEN    the token that admits this machine to the coordinator's\n"
    "                        network, when it requires one. Also readable from the\n"
    "                        join_token line of kavor.toml; nothing is sent when unset,\n"
    "                        which is correct for a coordinator that admits everyone.\n";

namespace {

constexpr std::string_view drain_message =
    "not implemented: stop a running `kavor-node run` with Ctrl-C, which drains before "
    "deregistering. A separate drain command needs a control socket (v1).";

// True only when the descriptor reports a requested event; a timeout, a poll error, or an error or
// hang-up flag alone gives false. A signal that interrupts poll repeats the wait with the full
// timeout.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r == 1 && (p.revents & events) != 0;
  }
}

bool has_arg(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

Result<void> default_start(const std::vector<std::string>& args) {
  std::uint16_t port = ui_port();
  // Probing comes first so that a second start neither touches the config nor runs a second node.
  // This path counts as success, so the exit status is 0.
  if (node_already_running(port)) {
    std::string address = "http://127.0.0.1:" + std::to_string(port);
    std::cout << "Kavor is already running \u2014 opening " << address << "\n" << std::flush;
    if (!has_arg(args, "--no-browser")) open_browser(address);
    return {};
  }
  if (auto made = ensure_config(); !made) return made;
  return cmd_run(args);
}

Result<void> dispatch(const std::vector<std::string>& args) {
  if (args.empty()) return default_start(args);
  const std::string& first = args.front();
  if (first == "-h" || first == "--help") {
    std::cout << usage_text << std::flush;
    return {};
  }
  // A leading flag means no command was named: `--no-ui` alone is a default start, and the whole
  // list is passed on because there is no command word to drop.
  if (!first.empty() && first.front() == '-') return default_start(args);
  if (first == "init") return cmd_init();
  if (first == "set") return cmd_set(std::vector<std::string>(args.begin() + 1, args.end()));
  if (first == "status") return cmd_status();
  if (first == "run") return cmd_run(std::vector<std::string>(args.begin() + 1, args.end()));
  // main has already rejected unknown words, so drain is the only one that gets this far. A word
  // added to is_command without a branch above would also end here.
  return fail(std::string(drain_message));
}

// Must stay in step with dispatch. The empty check comes first because front() on an empty string
// is undefined; an empty argument is reported as unknown.
bool is_command(const std::string& first) {
  return first.empty() ? false
                       : first.front() == '-' || first == "init" || first == "set" || first == "status" ||
                             first == "run" || first == "drain";
}

}  // namespace

bool node_already_running(std::uint16_t port) {
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    // EINPROGRESS means the connect is still under way. The socket turns writable when the attempt
    // ends, whether it worked or not, so SO_ERROR must be read to learn which.
    if (errno != EINPROGRESS) return false;
    if (!wait_for(sock.get(), POLLOUT, 300)) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) return false;
  }
  // The page answers only to a Host naming it with its port.
  const std::string request =
      "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  // send may take only part of the request, so sent marks where the next call resumes.
  // MSG_NOSIGNAL makes a closed peer an error instead of a SIGPIPE that could end the process.
  while (sent < request.size()) {
    if (!wait_for(sock.get(), POLLOUT, 500)) return false;
    ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[4096];
  // Keeps at most 4096 bytes: with 3000 held, the next recv asks for no more than 1096. A shorter
  // reply ends when the peer closes, as the request asks; 500 ms of silence before that counts as
  // no node.
  while (reply.size() < 4096) {
    if (!wait_for(sock.get(), POLLIN, 500)) return false;
    ssize_t n = ::recv(sock.get(), buf, std::min(sizeof buf, 4096 - reply.size()), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  // An open port is not enough: this key must appear in the bytes kept, which include the response
  // headers.
  return reply.find("\"coordinator_url\"") != std::string::npos;
}

int main(const std::vector<std::string>& args) {
  if (!args.empty() && !is_command(args.front())) {
    std::cerr << "unknown command " << quoted(args.front()) << "\n\n" << std::flush;
    std::cout << usage_text << std::flush;
    return 1;
  }
  auto outcome = dispatch(args);
  if (outcome) return 0;
  // Normal output is flushed first so that it comes out ahead of the error on a shared terminal.
  std::cout << std::flush;
  // An error may quote a file, an address or a reply: one line, and no say over the terminal.
  std::cerr << "error: " << escape_controls(outcome.error().message()) << "\n" << std::flush;
  return 1;
}

}  // namespace kavor::cli
