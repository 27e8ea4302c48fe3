// The coordinator session end to end: the real node (`run --no-ui`) against a scripted
// coordinator, with the test engine standing in for llama.cpp.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "config.h"
#include "support/fake_coordinator.h"
#include "support/http_origin.h"
#include "support/node_home.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "web/fake_http.h"

namespace kavor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CoordinatorEvent;
using testing::FakeCoordinator;
using testing::NodeHome;
using testing::RunningProcess;
using testing::sha256_hex;

// Checks a node process from outside through three views: the frames a local coordinator recorded,
// the text the node printed, and the files and processes it left behind. Tests write a config into
// a temporary home, start the node there, send it scripted frames and wait for the result.
// Recorded events are addressed by index, so a wait that must see something new starts one past
// the last index found or at the current event count. Waits come back empty on timeout, which is
// why an ASSERT precedes a dereference. Tests normally end by signalling the node and requiring
// exit status 0.
json body_of(const CoordinatorEvent& e) { return json::parse(e.text).at("body"); }

// The json type keeps object members in a sorted map, so the names come back alphabetically
// whatever order they had on the wire. Expected lists must therefore be written in alphabetical
// order.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Engines the test engine started with this node's cache in their command line.
int engines_running_for(const std::filesystem::path& cache) {
  // This scan needs Linux's /proc. Both substrings must occur in one command line: the cache path
  // ties the process to this test's home, so engines of other homes are not counted, and --model
  // tells an engine from another process that merely mentions the path. The arguments there are
  // separated by NUL bytes, which std::string::find passes over.
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string cmdline = testing::read_file(entry.path() / "cmdline");
    if (cmdline.find(cache.string()) != std::string::npos && cmdline.find("--model") != std::string::npos) ++count;
  }
  return count;
}

// Follows a first run in order: register without an id, heartbeat with an empty one, receive an
// id, then see it in the next heartbeat, in the output and in the config file.
TEST(Session, RegistersHeartbeatsAndKeepsTheIdItIsGiven) {
  FakeCoordinator coordinator;
  NodeHome home;
  home.write_config(coordinator.url());
  auto node = home.start();

  auto reg = coordinator.wait_for_kind(0, "register", 15s);
  ASSERT_TRUE(reg) << node->out() << node->err();
  json hello = body_of(coordinator.event(*reg));
  // write_config was given only a URL here, so there is no stored id to offer. The key must be
  // absent, not merely empty, unlike the heartbeat below.
  EXPECT_FALSE(hello.contains("node_id"));
  EXPECT_FALSE(hello.contains("join_token"));
  EXPECT_EQ(hello.at("iroh_id").get<std::string>().size(), 64u);
  EXPECT_EQ(hello.at("agent_version"), "0.0.0");
  EXPECT_EQ(hello.at("serve_url"), "http://127.0.0.1:" + std::to_string(home.serve_port));
  EXPECT_EQ(hello.at("engine_class"), "llamacpp");

  // The first heartbeat follows at once, before any reply, preceded by a ping.
  auto first = coordinator.wait_for_kind(*reg + 1, "heartbeat", 2s);
  ASSERT_TRUE(first);
  // The search for the heartbeat began after the register, so the index before it is at worst the
  // register itself. In that case the kind differs and the check fails, with no risk of reading
  // before the first event.
  EXPECT_EQ(coordinator.event(*first - 1).kind, CoordinatorEvent::Kind::ping);
  json beat = body_of(coordinator.event(*first));
  EXPECT_EQ(beat.at("node_id"), "");
  EXPECT_EQ(beat.at("load").dump(), R"({"in_flight":0,"queue_depth":0})");
  EXPECT_FALSE(beat.contains("loading"));
  EXPECT_EQ(keys_of(beat), (std::vector<std::string>{"health", "load", "node_id", "residency", "round_trips"}));
  // Parsing loses the order of members, so the order on the wire is checked against the raw text:
  // v, kind, body, with health first inside the body.
  EXPECT_NE(coordinator.event(*first).text.find(R"({"v":"v0","kind":"heartbeat","body":{"health")"), std::string::npos);

  // Sent only after the first heartbeat has been examined, so that the empty id above and the new
  // id below each belong to a known heartbeat.
  coordinator.send(R"({"v":"v0","kind":"register","body":{"node_id":"node-42","api_key":"key-1"}})");
  auto second = coordinator.wait_for_kind(*first + 1, "heartbeat", 6s);
  ASSERT_TRUE(second);
  EXPECT_EQ(body_of(coordinator.event(*second)).at("node_id"), "node-42");
  // Bounds the interval from below: a node that sent an extra heartbeat as soon as it got its id
  // would fail here. The 6 s wait above bounds it from the other side.
  auto gap = coordinator.event(*second).at - coordinator.event(*first).at;
  EXPECT_GT(gap, 2s);
  EXPECT_TRUE(node->wait_for_output("registered as node-42\n", 1s));
  // Reading the file back shows that the id was stored on disk and not just kept in memory.
  auto stored = config::load(home.dir.path() / "kavor.toml");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->node_id, "node-42");
  // The reply also carried an api_key, which must not be echoed to standard output.
  EXPECT_EQ(node->out().find("key-1"), std::string::npos);

  // Marks where the shutdown begins. Events recorded from here on may be pings or a close, but a
  // text frame fails the loop below.
  std::size_t before_stop = coordinator.event_count();
  node->signal(SIGTERM);
  EXPECT_EQ(node->wait_exit(10s), 0);
  EXPECT_NE(node->out().find("] draining on terminate\n"), std::string::npos);
  for (std::size_t i = before_stop; i < coordinator.event_count(); ++i) {
    EXPECT_NE(coordinator.event(i).kind, CoordinatorEvent::Kind::text) << coordinator.event(i).text;
  }
}

TEST(Session, AnIdThatCannotBeRecordedIsStillUsedAndTheFailureLogged) {
  FakeCoordinator coordinator;
  NodeHome home;
  home.write_config(coordinator.url());
  auto node = home.start();
  auto first = coordinator.wait_for_kind(0, "heartbeat", 15s);
  ASSERT_TRUE(first) << node->out() << node->err();

  // The node read its config at start; a file that no longer parses cannot take the id.
  auto path = home.dir.path() / "kavor.toml";
  // An unclosed array is invalid TOML. Writing it only after the first heartbeat matters, because
  // a node starting with this file would have no usable config.
  testing::write_file(path, "coordinator_url = [\n");
  coordinator.send(R"({"v":"v0","kind":"register","body":{"node_id":"node-43"}})");
  EXPECT_TRUE(node->wait_for_output("warning: could not record the node id in " + path.string() + ": ", 5s))
      << node->out();
  auto second = coordinator.wait_for_kind(*first + 1, "heartbeat", 6s);
  ASSERT_TRUE(second);
  EXPECT_EQ(body_of(coordinator.event(*second)).at("node_id"), "node-43");
  // The failed update must leave the file byte for byte as it was, neither truncated nor replaced
  // by a fresh config.
  EXPECT_EQ(testing::read_file(path), "coordinator_url = [\n");
}

TEST(Session, TakesAWholeRoleEndToEndAndDrainsOnInterrupt) {
  FakeCoordinator coordinator;
  NodeHome home;
  home.write_config(coordinator.url(), "node-7");
  std::string weights = "GGUF test weights " + std::string(1000, 'x');
  // The same hash serves as the entry's identity in the assignment, as the check on the downloaded
  // bytes and as the file name in the cache, so it must be computed from exactly what the origin
  // serves.
  std::string hash = sha256_hex(weights);
  testing::HttpOrigin origin(testing::HttpOrigin::model(weights));
  // Built once and sent three times: to a fresh node, to one already holding the role, and to a
  // restarted one with a filled cache.
  std::string assignment = R"({"v":"v0","kind":"role_assignment","body":{"role":"whole","entry_hash":")" + hash +
                           R"(","origin_url":")" + origin.model_url() + R"("}})";

  auto node = home.start();
  auto first = coordinator.wait_for_kind(0, "heartbeat", 15s);
  ASSERT_TRUE(first) << node->out() << node->err();
  coordinator.send(assignment);
  ASSERT_TRUE(node->wait_for_output("assigned whole\n", 5s));
  EXPECT_TRUE(node->wait_for_output("assigned role=Whole entry=" + hash.substr(0, 12) + " layers=None\n", 1s));

  // fetching -> (loading) -> healthy with residency
  std::optional<std::size_t> healthy;
  bool saw_fetching = false;
  // There is no step expression: moving from past the heartbeat just read makes the next pass look
  // at a later one. The loop ends once healthy holds an index.
  for (std::size_t from = *first + 1; !healthy;) {
    auto beat = coordinator.wait_for_kind(from, "heartbeat", 8s);
    ASSERT_TRUE(beat) << node->out();
    json body = body_of(coordinator.event(*beat));
    // The contains test comes first because indexing a missing key on a non-const json object
    // would insert a null member.
    if (body.contains("loading") && body["loading"]["phase"] == "fetching") saw_fetching = true;
    // Healthy alone is not enough. The entry is read through index 0, so the residency array must
    // be known to be non-empty first.
    if (body["health"] == "healthy" && !body["residency"].empty()) {
      EXPECT_EQ(body["residency"][0]["entry_hash"], hash);
      healthy = beat;
    }
    from = *beat + 1;
  }
  EXPECT_TRUE(saw_fetching);
  EXPECT_NE(node->out().find("entry " + hash.substr(0, 12) + " fetched and verified\n"), std::string::npos);
  EXPECT_TRUE(node->wait_for_output("] resident\n", 2s));
  EXPECT_TRUE(std::filesystem::exists(home.dir.path() / "cache" / (hash + ".gguf")));
  EXPECT_EQ(engines_running_for(home.dir.path() / "cache"), 1);

  // The same assignment again changes nothing.
  auto out_before = node->out().size();
  // The output length was taken just before this send, so the search below sees only what is
  // printed afterwards and not the first assignment's line. Waiting for another heartbeat gives
  // the node time to react.
  coordinator.send(assignment);
  auto next = coordinator.wait_for_kind(*healthy + 1, "heartbeat", 6s);
  ASSERT_TRUE(next);
  EXPECT_EQ(node->out().find("assigned", out_before), std::string::npos);
  EXPECT_EQ(body_of(coordinator.event(*next))["health"], "healthy");

  node->signal(SIGINT);
  EXPECT_EQ(node->wait_exit(10s), 0);
  EXPECT_NE(node->out().find("] draining on interrupt\n"), std::string::npos);
  // The node has already exited, so an engine still found here would have outlived its parent.
  EXPECT_EQ(engines_running_for(home.dir.path() / "cache"), 0);

  // Next run: the file is already there.
  int requests = origin.connections();
  // Starting from the same home keeps the cache directory of the first run, which is what makes
  // the cached path reachable.
  auto again = home.start();
  // Starting at the current event count skips the first run's heartbeats, which would otherwise
  // satisfy the wait at once.
  ASSERT_TRUE(coordinator.wait_for_kind(coordinator.event_count(), "heartbeat", 15s));
  coordinator.send(assignment);
  EXPECT_TRUE(again->wait_for_output("entry " + hash.substr(0, 12) + " already cached\n", 10s)) << again->out();
  // An unchanged connection count shows that the origin was not contacted at all, not even to
  // compare sizes.
  EXPECT_EQ(origin.connections(), requests);
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait_exit(10s), 0);
  EXPECT_EQ(engines_running_for(home.dir.path() / "cache"), 0);
}

TEST(Session, AnEngineThatDiesIsGoneAndADissolvedGroupStandsDown) {
  FakeCoordinator coordinator;
  NodeHome home;
  home.write_config(coordinator.url(), "node-8");
  std::string weights = "more weights";
  std::string hash = sha256_hex(weights);
  testing::HttpOrigin origin(testing::HttpOrigin::model(weights));
  auto options = home.options();
  // These variables reach the engine through the node's environment. The first makes it quit by
  // itself and the second makes it print, as the output asserted below shows.
  options.env["KAVOR_TEST_ENGINE_EXIT_AFTER"] = "4";
  options.env["KAVOR_TEST_ENGINE_CHATTER"] = "200";
  auto node = home.start(options);
  ASSERT_TRUE(coordinator.wait_for_kind(0, "heartbeat", 15s));
  coordinator.send(R"({"v":"v0","kind":"role_assignment","body":{"role":"whole","entry_hash":")" + hash +
                   R"(","origin_url":")" + origin.model_url() + R"(","group_id":null}})");
  ASSERT_TRUE(node->wait_for_output("] resident\n", 15s)) << node->out();
  auto gone = coordinator.wait_for(
      0,
      [](const CoordinatorEvent& e) {
        // The kind is tested first, so pings and other non-text events are passed over. The raw
        // text is searched, so the match depends on compact JSON without spaces.
        return e.kind == CoordinatorEvent::Kind::text && e.text.find(R"("health":"gone")") != std::string::npos;
      },
      15s);
  ASSERT_TRUE(gone) << node->out();
  EXPECT_EQ(body_of(coordinator.event(*gone))["residency"], json::array());
  // A status of 0 is still a lost engine here: nobody asked it to stop, so the node reports it
  // gone just the same.
  EXPECT_TRUE(node->wait_for_output("] engine exited: status 0\n", 5s)) << node->out();
  // The engine's own lines are in its log file; the node shows their end only once it failed,
  // right after saying so, and escaped.
  auto shown = node->wait_for_output("] | test-engine: exiting with status 0 as asked\n", 5s);
  ASSERT_TRUE(shown) << node->out();
  // The snapshot is taken after the engine's final line has appeared, so the positions compared
  // below all refer to one text that already holds the whole excerpt.
  std::string out = node->out();
  auto exited = out.find("] engine exited: status 0\n");
  auto heading = out.find('\n', exited) + 1;
  EXPECT_NE(out.find("] last ", heading), std::string::npos) << out;
  // Equal positions mean that the first bracketed prefix after the exit line belongs to the
  // heading, so no other prefixed line came between them.
  EXPECT_EQ(out.find("] last ", heading), out.find("] ", heading)) << out;
  EXPECT_NE(
      out.find(" lines of " + (home.dir.path() / "cache" / "logs" / "llama-server.log").string() + ":\n", heading),
      std::string::npos)
      << out;
  // The doubled backslash expects the four visible characters \x1b in place of the escape byte.
  // The next check makes sure that no raw escape byte got through anywhere in the output.
  EXPECT_NE(out.find("] | test-engine: chatter line 00000000\\x1b[0m\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.substr(0, exited).find("test-engine: "), std::string::npos) << out;
  EXPECT_NE(testing::read_file(home.dir.path() / "cache" / "logs" / "llama-server.log").find("stand-in listening"),
            std::string::npos);

  // A null dissolved_at describes a group that still exists and must change nothing. Both frames
  // are sent back to back, and the find and rfind comparison below proves that only one of them
  // led to a stand-down message.
  coordinator.send(R"({"v":"v0","kind":"group_state","body":{"dissolved_at":null}})");
  coordinator.send(R"({"v":"v0","kind":"group_state","body":{"dissolved_at":"2026-12-15T12:00:00Z"}})");
  // The role is still Some(Whole) although its engine has died: losing the engine does not by
  // itself give up the role.
  EXPECT_TRUE(node->wait_for_output("stand down (was Some(Whole))\n", 5s));
  EXPECT_TRUE(node->wait_for_output("group dissolved; stood down\n", 5s));
  EXPECT_EQ(node->out().find("group dissolved"), node->out().rfind("group dissolved"));
  node->signal(SIGTERM);
  EXPECT_EQ(node->wait_exit(10s), 0);
}

// The refusal of an access token half that no HTTP header can carry.
std::string unsendable(const std::string& field) {
  return "the Cloudflare Access " + field +
         " contains a character that cannot be sent in an HTTP header \u2014 most often a newline or a quote "
         "picked up by pasting. Re-copy it from the Cloudflare dashboard. Its value is deliberately not shown here.";
}

// Advancing by one character counts overlapping matches too: "aa" occurs twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(Session, AnAccessTokenNoHeaderCanCarryIsRefusedWithoutDialing) {
  // A bare listener rather than a WebSocket server: any attempt to connect waits in its queue,
  // even one whose upgrade would have failed.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // Zeroing the address leaves the port at 0, which lets the kernel pick a free one. getsockname
  // then reads the chosen port back for the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  const std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/internal/node";

  // An unset optional leaves its variable out of the environment. The cases cover a bad id and a
  // bad secret from the config, a bad id from the environment alone, and a bad environment secret
  // beside a good config pair, which shows that the environment wins. The literal with \x7f is
  // split because the following c is a hex digit and would be read as part of the escape.
  struct Case {
    std::string client_id, client_secret;  // the config's [access] table
    std::optional<std::string> env_id, env_secret;
    std::string field;
  } cases[] = {
      {"a\nb", "secret", std::nullopt, std::nullopt, "client id"},
      {"id",
       "se\x7f"
       "cret",
       std::nullopt, std::nullopt, "client secret"},
      {"", "", "id\x1b[31m", "secret", "client id"},
      {"id", "secret", "id", "a\rb", "client secret"},
  };
  // Declared before nodes, so it is destroyed after them and the directories outlast the process
  // objects using them. Holding pointers also keeps the home reference valid while the vector
  // grows.
  std::vector<std::unique_ptr<NodeHome>> homes;
  std::vector<std::unique_ptr<RunningProcess>> nodes;
  for (const auto& c : cases) {
    auto& home = *homes.emplace_back(std::make_unique<NodeHome>());
    home.write_config(url);
    // Loading and saving through the config code leaves the quoting of control characters to it,
    // so the node reads back exactly the value in the table.
    auto config = config::load(home.dir.path() / "kavor.toml");
    ASSERT_TRUE(config);
    config->access.client_id = c.client_id;
    config->access.client_secret = proto::Secret(c.client_secret);
    ASSERT_TRUE(config::save(home.dir.path() / "kavor.toml", *config));
    auto options = home.options();
    options.env["KAVOR_RELAY"] = "none";  // the relay would otherwise be looked for at the same address
    if (c.env_id) options.env["KAVOR_ACCESS_CLIENT_ID"] = c.env_id;
    if (c.env_secret) options.env["KAVOR_ACCESS_CLIENT_SECRET"] = c.env_secret;
    // All nodes are started before any is waited for, so they run side by side and share the
    // single pause below.
    nodes.push_back(home.start(options));
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_TRUE(nodes[i]->wait_for_output("] not joining a network: " + unsendable(cases[i].field) + "\n", 15s))
        << i << ": " << nodes[i]->out();
  }
  // A dial that failed would have been retried after 1 s and 2 s; a refusal waits 30 s.
  std::this_thread::sleep_for(2500ms);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(occurrences(nodes[i]->out(), "not joining a network"), 1u) << i << ": " << nodes[i]->out();
    EXPECT_EQ(nodes[i]->out().find("connection lost"), std::string::npos) << i << ": " << nodes[i]->out();
    nodes[i]->signal(SIGTERM);
    EXPECT_EQ(nodes[i]->wait_exit(10s), 0);
  }
  // With a timeout of 0, poll returns at once, and 0 means that no connection is queued. It runs
  // after the nodes have exited, so it covers their whole run.
  pollfd pending{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 0), 0) << "a node connected";
  ::close(listener);
}

TEST(Session, RefusalsClosesAndFailedDialsBackOffAsDocumented) {
  FakeCoordinator coordinator;
  // 1008 is the WebSocket code for a policy violation. The reason has spaces and a newline around
  // it on purpose: the expected line shows it trimmed, so it stays on one line.
  coordinator.refuse_with(1008, "  not on the list\n ");
  NodeHome home;
  home.write_config(coordinator.url());
  auto node = home.start();
  EXPECT_TRUE(node->wait_for_output("] not joining a network: not on the list\n", 15s)) << node->out();
  // The relay beside a coordinator that turned the node away is left alone too.
  const std::string relay = "ws://127.0.0.1:" + std::to_string(coordinator.port()) + "/relay";
  EXPECT_TRUE(
      node->wait_for_output("] relay: not dialling " + relay + " while its coordinator refuses this node\n", 5s))
      << node->out();
  node->signal(SIGTERM);
  EXPECT_EQ(node->wait_exit(10s), 0);

  coordinator.admit();
  auto closing = home.start();
  auto opened = coordinator.wait_for_kind(coordinator.event_count(), "register", 15s);
  ASSERT_TRUE(opened);
  coordinator.close(1000, "bye");
  EXPECT_TRUE(closing->wait_for_output("] connection closed; reconnecting\n", 5s)) << closing->out();
  auto reconnect = coordinator.wait_for_kind(*opened + 1, "register", 5s);
  ASSERT_TRUE(reconnect);
  // Measured from register to register, so it includes the time before the close. The 900 ms floor
  // leaves some slack below a one-second delay.
  auto waited = coordinator.event(*reconnect).at - coordinator.event(*opened).at;
  EXPECT_GT(waited, 900ms);
  closing->signal(SIGTERM);
  EXPECT_EQ(closing->wait_exit(10s), 0);

  NodeHome silent;
  // The port was free when asked for and nothing here listens on it, so each dial fails quickly
  // and the delays printed come from the backoff.
  std::string nowhere = "ws://127.0.0.1:" + std::to_string(testing::free_tcp_port()) + "/internal/node";
  silent.write_config(nowhere);
  auto dialing = silent.start();
  std::size_t at = 0;
  for (const char* wait : {"1s", "2s", "4s"}) {
    // Passing the last position back in makes the three lines appear in order, with the delay
    // doubling from 1 s to 4 s.
    auto found =
        dialing->wait_for_output("] connection lost: dialing " + nowhere + "; retrying in " + wait + "\n", 10s, at);
    ASSERT_TRUE(found) << dialing->out();
    at = *found;
  }
  dialing->signal(SIGTERM);
  EXPECT_EQ(dialing->wait_exit(10s), 0);
}

// The page's status view and the heartbeat show how much of a download is in: the origin announces
// 8 MiB, sends 3 MiB and a little, and then goes quiet.
TEST(Session, ADownloadReportsItsBytesInTheHeartbeatAndOnThePage) {
  FakeCoordinator coordinator;
  NodeHome home;
  home.write_config(coordinator.url(), "node-9");
  constexpr std::uint64_t kMiB = 1048576;
  // The transfer never completes, so this hash is not compared with the served bytes and need not
  // match them.
  const std::string hash = sha256_hex("weights that never finish");
  testing::HttpOrigin origin(
      {{"/model.gguf", testing::Route{testing::http_response("200 OK", "Content-Length: 8388608\r\n",
                                                             std::string(3 * kMiB + 100, 'w')),
                                      std::string::npos, true}}});
  auto options = home.options();
  const int page_port = testing::free_tcp_port();
  options.env["KAVOR_UI_PORT"] = std::to_string(page_port);
  // Started directly instead of through home.start, because this test needs the status page
  // served; --no-browser only keeps a browser from opening.
  RunningProcess node({testing::node_binary(), "run", "--no-browser"}, options);
  auto first = coordinator.wait_for_kind(0, "heartbeat", 15s);
  ASSERT_TRUE(first) << node.out() << node.err();
  coordinator.send(R"({"v":"v0","kind":"role_assignment","body":{"role":"whole","entry_hash":")" + hash +
                   R"(","origin_url":")" + origin.model_url() + R"("}})");
  origin.wait_for_stall();

  // Bytes are counted once stored, a mebibyte at a time: the last 100 wait for more.
  const json expected = {
      {"phase", "fetching"}, {"entry_hash", hash}, {"done_bytes", 3 * kMiB}, {"total_bytes", 8 * kMiB}};
  // Begins as null, and value() gives null again when a heartbeat has no loading member, so
  // neither ends the loop. The whole object is compared: smaller counts such as 1 or 2 MiB just
  // lead to the next heartbeat.
  json loading;
  for (std::size_t from = *first + 1; loading != expected;) {
    auto beat = coordinator.wait_for_kind(from, "heartbeat", 8s);
    ASSERT_TRUE(beat) << "last loading: " << loading.dump() << "\n" << node.out();
    loading = body_of(coordinator.event(*beat)).value("loading", json());
    from = *beat + 1;
  }

  const std::string ask = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(page_port) + "\r\n\r\n";
  json fetch;
  // Polls up to 50 times with 200 ms between tries, about 10 s in all. The is_object test must
  // come first, since indexing a null json by key would turn it into an object.
  for (int i = 0; i < 50 && !(fetch.is_object() && fetch["done_bytes"] == 3 * kMiB); ++i) {
    if (i) std::this_thread::sleep_for(200ms);
    // Passing false turns off parse exceptions: a reply that is not JSON yields a discarded value,
    // which is no object, and the loop tries again.
    json status = json::parse(testing::body_of(testing::round_trip(page_port, ask)), nullptr, false);
    if (status.is_object()) fetch = status["live"]["fetch"];
  }
  ASSERT_TRUE(fetch.is_object()) << fetch.dump();
  EXPECT_EQ(fetch["done_bytes"], 3 * kMiB);
  EXPECT_EQ(fetch["total_bytes"], 8 * kMiB);
  // 3 of 8 is 37.5%, shown as 37, so the percentage is rounded down. MB here counts units of
  // 1048576 bytes.
  EXPECT_TRUE(fetch["text"].get<std::string>().starts_with("3 MB of 8 MB \u00b7 37%")) << fetch.dump();

  // The download is still stalled at this point, so a clean exit also shows that an unfinished
  // transfer does not hold up the shutdown.
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(10s), 0);
}

}  // namespace
}  // namespace kavor
