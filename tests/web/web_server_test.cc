// The control page server over real sockets: request reading limits, routing, the write guard,
// the switches, the status document, the network views against a fake coordinator, and the
// settings endpoints against a real config file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "config.h"
#include "status.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "units.h"
#include "web/fake_http.h"
#include "web/page_fixture.h"

namespace kavor::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Builds the raw bytes of a request. Each line in `headers` has to end in CRLF itself, because
// only the blank line that closes the head is added here. No content-length is worked out for
// `body`, so a test can send a wrong one or none.
std::string request(const std::string& method, const std::string& path, const std::string& headers = "",
                    const std::string& body = "") {
  return method + " " + path + " HTTP/1.1\r\n" + headers + "\r\n" + body;
}

// Posts a body as JSON with a content-length counted in bytes, not characters, which matters for
// the non-ASCII invite code below. Lines in `extra` follow the length and need their own CRLF.
std::string json_post(const std::string& path, const std::string& body, const std::string& extra = "") {
  return request("POST", path,
                 "content-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n" + extra,
                 body);
}

// A config that loads and saves cleanly. Tests that need an answer from a coordinator pass the
// address of a FakeHttp instead of the default. The 8 GB of video memory is what the first
// `qualifies` list in SettingsTable rests on.
Config sample_config(const std::string& coordinator = "ws://127.0.0.1:9/internal/node") {
  Config config;
  config.coordinator_url = coordinator;
  config.serve_url = "http://127.0.0.1:18080";
  config.allocation = AllocationFile::empty();
  config.allocation.vram_gb = 8;
  config.allocation.threads = 4;
  config.allocation.schedule = "always";
  return config;
}

// Runs one page per test against a config path in a temporary directory. No config file exists
// until save() writes one, so a test that skips it sees the page unconfigured. Tests change `ui`,
// the status board or the file, call start(), then talk to the page through ask() or round_trip().
class WebServer : public ::testing::Test {
 protected:
  // Kept apart from construction so a test can change `ui->limits` before the page runs. own() and
  // ask() dereference `page`, so they may be called only after this.
  void start() { page = std::make_unique<RunningPage>(ui); }
  std::string own() const { return "127.0.0.1:" + std::to_string(page->port()); }
  // Sends `raw` as a browser showing the page would: a whole head without a Host header gets one
  // naming the page.
  std::string ask(const std::string& raw) {
    // A head without its terminator is sent exactly as given. The tests for oversized and
    // abandoned heads need that, since an added line would change their byte count or complete
    // nothing.
    std::size_t end = raw.find("\r\n\r\n");
    // The search starts at a line break so that it matches a header name and not part of a value,
    // and it stops at the end of the head so that a body cannot match. It sees only lower-case
    // `host:`, so a test that writes `Host:` would end up sending two.
    bool hostless = end != std::string::npos && raw.substr(0, end).find("\nhost:") == std::string::npos;
    if (!hostless) return round_trip(page->port(), raw);
    // The new header goes straight after the request line: `line + 2` keeps that line's own CRLF
    // in front of it.
    std::size_t line = raw.find("\r\n");
    return round_trip(page->port(), raw.substr(0, line + 2) + "host: " + own() + "\r\n" + raw.substr(line + 2));
  }
  // A failed ASSERT leaves only this helper, not the test that called it, so the test goes on with
  // the old file or none.
  void save(const Config& config) { ASSERT_TRUE(config::save(config_path, config)); }
  // ASSERT needs a function returning void, so a load failure is recorded with EXPECT and a
  // default Config is returned to let the caller finish.
  Config load() {
    auto c = config::load(config_path);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : Config{};
  }

  // Members are destroyed in reverse order, so `page` goes first, while `ui`, the stop counter and
  // the directory it works with still exist. `config_path` is built from `dir`, so `dir` has to be
  // declared before it.
  TempDir dir;
  std::filesystem::path config_path = dir / "kavor.toml";
  // Shared with the `ui` made by test_ui; SwitchesAndStop watches it to see that a shutdown
  // request took effect.
  std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<web::Ui> ui = test_ui(config_path, stops);
  std::unique_ptr<RunningPage> page;
};

// Pins which check answers first. A PUT from a foreign origin gets 403 although no such route
// exists, while the same PUT from the page's own origin reaches routing and gets 404. A HEAD with
// a foreign origin is not stopped by the guard and gets 404.
TEST_F(WebServer, RoutingAndGuardTable) {
  start();
  // Copied into a local because the rows need the address many times; it hides the method of the
  // same name, hence `this->`.
  std::string own = this->own();
  struct Case {
    std::string raw;
    int status;
    std::string body_part;
  };
  // The rows run in order against one page, so a switch thrown by one row is still in force for
  // the next. Paths match exactly: a query string or a trailing slash gives 404, and so does a
  // lower-case method. A post with a body needs one JSON content type, and repeating the header
  // counts as a wrong one, but a post without a body needs none. The origin must equal the Host,
  // so localhost is refused when the Host is the numeric loopback address, even with the right
  // port.
  const Case cases[] = {
      {request("GET", "/api/status?x=1"), 404, "not found"},
      {request("GET", "/api/status/"), 404, "not found"},
      {request("get", "/api/status"), 404, "not found"},
      {request("HEAD", "/", "origin: http://evil.example\r\n"), 404, "not found"},
      {request("PUT", "/", "origin: http://evil.example\r\nhost: " + own + "\r\n"), 403,
       "came from http://evil.example."},
      {request("PUT", "/", "origin: http://" + own + "\r\nhost: " + own + "\r\n"), 404, "not found"},
      {request("POST", "/api/contributing", "content-length: 1\r\n", "x"), 415, "sent without a content type"},
      {request("POST", "/api/contributing"), 200, "{\"contributing\":true}"},
      {request("POST", "/api/contributing", "content-type: Application/JSON; charset=utf-8\r\ncontent-length: 11\r\n",
               "{\"on\":\"no\"}"),
       200, "{\"contributing\":false}"},
      {request("POST", "/api/contributing",
               "content-type: application/json\r\ncontent-type: application/json\r\ncontent-length: 2\r\n", "{}"),
       415, "that request was application/json."},
      {request("POST", "/api/contributing",
               "origin: http://localhost:" + std::to_string(page->port()) + "\r\nhost: " + own + "\r\n"),
       403, "came from http://localhost:"},
      {request("POST", "/api/contributing", "origin: null\r\nhost: " + own + "\r\n"), 403, "came from null."},
      {request("POST", "/api/contributing", "content-length: abc\r\ncontent-type: application/json\r\n",
               "{\"on\":\"false\"}"),
       200, "{\"contributing\":false}"},
      {request("POST", "/api/nothing"), 404, "not found"},
      {request("DELETE", "/api/contributing"), 404, "not found"},
      {request("POST", "/api/shutdown?now"), 404, "not found"},
  };
  for (const auto& c : cases) {
    // Names the request in a failure, since the rows share the same assertions.
    SCOPED_TRACE(c.raw);
    std::string answer = ask(c.raw);
    EXPECT_EQ(status_of(answer), c.status);
    EXPECT_NE(body_of(answer).find(c.body_part), std::string::npos) << answer;
  }
  std::string refusal =
      "{\"error\":\"this page refuses changes that came from null. It is this machine's control page: only "
      "the page itself may change what this node does. If you meant to make this request, open "
      "http://127.0.0.1 and make it there.\"}";
  // Compares the whole answer byte for byte, which fixes the order of the headers as well as their
  // values. Adding or moving a response header means changing this text and the one in HeadLimit.
  EXPECT_EQ(
      ask(request("PUT", "/", "origin: null\r\n")),
      "HTTP/1.1 403 Forbidden\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(refusal.size()) +
          "\r\ncache-control: no-store\r\nx-frame-options: DENY\r\ncontent-security-policy: frame-ancestors "
          "'none'\r\nconnection: close\r\n\r\n" +
          refusal);
}

TEST_F(WebServer, PageCarriesTheNamespace) {
  start();
  std::string answer = ask(request("GET", "/"));
  // The comparison stops before content-length because that number changes whenever the page's
  // markup does.
  EXPECT_EQ(answer.substr(0, answer.find("\r\ncontent-length")),
            "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8");
  // Both checks are needed: an empty body would pass the first, and a page that kept the
  // placeholder beside the value would pass the second.
  EXPECT_EQ(body_of(answer).find("__KAVOR_STORE_NS__"), std::string::npos);
  EXPECT_NE(body_of(answer).find("0123abcd"), std::string::npos);
}

TEST_F(WebServer, BodyLimits) {
  start();
  // 4 MiB is read whole: the field sits at the very end of the body.
  std::string big(4194304 - 14, ' ');
  // These 14 characters bring the body to 4194304 bytes, exactly the limit. The spaces before them
  // are legal JSON whitespace, so the document stays valid.
  big += "{\"on\":\"false\"}";
  EXPECT_EQ(body_of(ask(json_post("/api/contributing", big))), "{\"contributing\":false}");
  // The board is checked as well as the answer, to show that the switch was really thrown.
  EXPECT_TRUE(status::read(ui->status).paused);
  // One byte more is refused from the head alone, before any body byte is sent.
  std::string answer =
      ask(request("POST", "/api/contributing", "content-type: application/json\r\ncontent-length: 4194305\r\n"));
  // The declared length of 4194305 is enough for the refusal. Waiting for the body first would
  // leave this request hanging, as none follows.
  EXPECT_EQ(status_of(answer), 413);
  EXPECT_EQ(body_of(answer), "{\"error\":{\"message\":\"that request is larger than this node will accept\"}}");
}

// The limit on a head is 16384 bytes, but it is applied between reads: a head that is complete
// once a read returns is accepted even if it ends past the limit.
TEST_F(WebServer, HeadLimit) {
  start();
  std::string head = "GET / HTTP/1.1\r\nx-fill: ";
  // Subtracting `head.size()` makes the total 16385 bytes, one over the limit, whatever the
  // opening text is. There is no terminator, so ask() adds no Host line and the count stays exact.
  std::string over = head + std::string(16385 - head.size(), 'a');
  std::string answer = ask(over);
  EXPECT_EQ(answer,
            "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-type: text/plain\r\ncontent-length: 17\r\n"
            "cache-control: no-store\r\nx-frame-options: DENY\r\ncontent-security-policy: frame-ancestors 'none'\r\n"
            "connection: close\r\n\r\nheaders too large");
  // The terminator arrives in the read that crosses the limit: accepted.
  std::string first = "GET /api/nothing HTTP/1.1\r\nhost: " + own() + "\r\nx-fill: " + std::string(16000, 'b');
  // The first part is a little over 16000 bytes, still under 16384, and this one adds 1004, which
  // carries the total past it. The 200ms given to round_trip keeps the parts from arriving as one.
  std::string second = std::string(1000, 'c') + "\r\n\r\n";
  // A 404 means the head was parsed and routed; a refusal for size would have been 431.
  EXPECT_EQ(status_of(round_trip(page->port(), {first, second}, 200ms)), 404);
}

TEST_F(WebServer, SilentAndHalfClosedClients) {
  // Set before start() so the page runs with it. It is far below the 10s the silent client is
  // given, so the server is the side that ends the wait.
  ui->limits.request_time = 300ms;
  start();
  // A peer that closes before its head is complete gets no answer.
  EXPECT_EQ(ask("GET / HTTP/1.1\r\nhost: x"), "");
  // A silent connection neither blocks another one nor stays open for ever.
  std::string silent;
  // Runs on its own thread because the call blocks until the silent connection ends, and the
  // status request has to be made meanwhile.
  std::thread quiet([&] { silent = round_trip(page->port(), {""}, 0ms, 10s); });
  // Gives the silent client time to connect first, yet leaves most of its 300ms, so the two
  // connections overlap.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(status_of(ask(request("GET", "/api/status"))), 200);
  // The thread writes `silent` by reference, so it must finish before the value is read. The check
  // in between is an EXPECT because an early return would destroy a thread that is still joinable
  // and end the program.
  quiet.join();
  EXPECT_EQ(silent, "");
}

TEST_F(WebServer, SwitchesAndStop) {
  start();
  // `paused` on the board is the opposite of `contributing` in the answer. The space after the
  // colon shows that the body is not matched as fixed text.
  EXPECT_EQ(body_of(ask(json_post("/api/contributing", "{\"on\": \"false\"}"))), "{\"contributing\":false}");
  EXPECT_TRUE(status::read(ui->status).paused);
  EXPECT_EQ(body_of(ask(json_post("/api/contributing", "{\"on\":\"true\"}"))), "{\"contributing\":true}");
  EXPECT_FALSE(status::read(ui->status).paused);
  // A lone 0xff byte is not UTF-8. The switch still answers and contribution stays on, whereas the
  // settings endpoints reject such a body with 400.
  EXPECT_EQ(body_of(ask(json_post("/api/contributing", "\xff"))), "{\"contributing\":true}");

  std::string answer = ask(request("POST", "/api/shutdown"));
  EXPECT_EQ(body_of(answer), "{\"stopping\":true}");
  // The answer goes out before the stop happens, so the counter is polled for up to 200 x 10ms,
  // about two seconds.
  for (int i = 0; i < 200 && *stops == 0; ++i) std::this_thread::sleep_for(10ms);
  // Exactly one: a request that triggered the stop twice would fail here.
  EXPECT_EQ(*stops, 1);
}

// Lists the keys in document order. It takes ordered_json because plain nlohmann::json sorts its
// keys, which would hide a change in the order of the fields.
std::vector<std::string> keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// Without a config the status still answers 200 with the complete set of fields, using zeros,
// empty strings and nulls, and gives the reason under `engine.why`.
TEST_F(WebServer, StatusWithoutConfig) {
  start();
  std::string answer = ask(request("GET", "/api/status"));
  ASSERT_EQ(status_of(answer), 200);
  std::string body = body_of(answer);
  auto doc = nlohmann::ordered_json::parse(body);
  EXPECT_EQ(keys(doc),
            (std::vector<std::string>{"machine", "allocation", "suggested", "reasons", "qualifies", "not_yet",
                                      "can_stage", "min_stage_gb", "tiers", "coordinator_url", "packaged_coordinator",
                                      "system", "location", "search", "engine", "live"}));
  // These parts are searched for in the raw text because parsing would lose how numbers are
  // written: 22.0 and 22 compare equal once parsed.
  for (const char* part :
       {"\"coordinator_url\":\"\"", "\"search\":{\"url\":\"\",\"enabled\":false,\"backend\":\"off\"}",
        "\"location\":null",
        "\"allocation\":{\"vram_gb\":0.0,\"ram_gb\":0.0,\"disk_gb\":0.0,\"threads\":0,\"schedule\":\"idle_only\"}",
        "\"engine\":{\"found\":false,\"can_stage\":false,\"bin_dir\":\"\",\"why\":\"no configuration yet\"}",
        "\"machine\":{\"gpu\":\"Test Card 24G\",\"unified\":false,\"cores\":16,\"ram_gb\":64.0,"
        "\"disk_free_gb\":1024.0,\"vram_total_gb\":24.0,\"cpu_only\":false}",
        "\"suggested\":{\"vram_gb\":22.0,\"ram_gb\":32.0,\"disk_gb\":60.0,\"threads\":8}", "\"min_stage_gb\":2.0",
        "\"uplink_mbps\":null,\"uplink_measured\":false",
        "\"live\":{\"connected\":false,\"node_id\":null,\"role\":null,\"group_id\":null,\"health\":\"\","
        "\"resident\":[],\"last_event\":\"\",\"loading_phase\":null,\"fetch\":null,\"paused\":false}"}) {
    EXPECT_NE(body.find(part), std::string::npos) << part << "\n" << body;
  }
  EXPECT_EQ(keys(doc["system"]),
            (std::vector<std::string>{"os", "arch", "cpu_percent", "memory_used_gb", "memory_total_gb", "cache_gb",
                                      "uptime_seconds", "coordinator_rtt_ms", "in_flight", "engine_build",
                                      "uplink_mbps", "uplink_measured"}));
  EXPECT_EQ(doc["system"]["os"], "linux");
  EXPECT_EQ(doc["system"]["arch"], "x86_64");
}

// Checks how stored values are shown: which are rounded, which stay secret, and where the staging
// threshold lies.
TEST_F(WebServer, StatusWithConfigAndBoard) {
  Config config = sample_config();
  // Exactly the `min_stage_gb` of 2.0, so this is the smallest allocation that can stage.
  config.allocation.vram_gb = 2;
  config.allocation.refuse = {"coding"};
  // Shown with one decimal, as 94.4.
  config.allocation.upload_mbps = 94.37;
  config.location = LocationFile{52.37403, 4.88969, "Amsterdam"};
  config.search_enabled = true;
  // An address of nothing but spaces counts as no address, so with search enabled the backend
  // becomes duckduckgo and not searxng.
  config.search_url = "   ";
  save(config);
  status::update(ui->status, [](status::Live& live) {
    live.connected = true;
    live.node_id = "n-1";
    live.api_key = proto::Secret("secret-api-key");
    // The first entry has a layer range and is written as [0,12]; the second has none and is
    // written as null.
    live.resident = {{"ab", proto::LayerRange{0, 12}}, {"cd", std::nullopt}};
    live.coordinator_rtt_ms = 12.345;
    live.paused = true;
    live.loading_phase = "fetching";
    // 13 GiB halved is 6.5 GiB, or 6979321856 bytes; multiplying first keeps the half that 13 / 2
    // would drop. Of 20 GiB that is 32.5%, shown as 32%. The rate loses its fraction in
    // `bytes_per_second` and reads as 45.2 MB/s in the text, and 300 seconds become 5m.
    live.fetch = fetch_progress::Figures{13 * units::kGiB / 2, 20 * units::kGiB, 47395635.2, 300};
  });
  start();
  std::string body = body_of(ask(request("GET", "/api/status")));
  auto doc = json::parse(body);
  EXPECT_EQ(doc["can_stage"], true);
  EXPECT_EQ(doc["tiers"][0]["met"], true);
  EXPECT_EQ(doc["tiers"][0]["serve"], true);
  EXPECT_EQ(doc["tiers"][3]["class"], "coding");
  EXPECT_EQ(doc["tiers"][3]["serve"], false);
  EXPECT_EQ(doc["qualifies"], json::array({"embeddings"}));
  // The config holds 52.37403 and 4.88969, but the page gives out one decimal of each.
  EXPECT_NE(body.find("\"location\":{\"lat\":52.4,\"lon\":4.9,\"label\":\"Amsterdam\"}"), std::string::npos);
  EXPECT_EQ(doc["search"]["backend"], "duckduckgo");
  EXPECT_NE(body.find("\"coordinator_rtt_ms\":12.35"), std::string::npos) << body;
  EXPECT_NE(body.find("\"uplink_mbps\":94.4"), std::string::npos);
  EXPECT_NE(
      body.find("\"resident\":[{\"entry_hash\":\"ab\",\"layers\":[0,12]},{\"entry_hash\":\"cd\",\"layers\":null}]"),
      std::string::npos);
  EXPECT_EQ(doc["live"]["paused"], true);
  EXPECT_EQ(doc["live"]["fetch"],
            json::parse(R"({"done_bytes":6979321856,"total_bytes":21474836480,"bytes_per_second":47395635,)"
                        R"("seconds_left":300,"text":"6.5 GB of 20.0 GB · 32% · 45.2 MB/s · about 5m left"})"));
  // The key is on the board that feeds this document, so its absence has to be checked on the
  // whole body and not on one field.
  EXPECT_EQ(body.find("secret-api-key"), std::string::npos);
  EXPECT_EQ(doc["coordinator_url"], "ws://127.0.0.1:9/internal/node");

  // One byte short of 2 GiB. Both flags turn false, so the threshold is exact to the byte and 2
  // itself is included. The page is not restarted, which shows that the config is read again for a
  // later request.
  config.allocation.vram_gb = 2 - 1.0 / 1073741824.0;
  save(config);
  doc = json::parse(body_of(ask(request("GET", "/api/status"))));
  EXPECT_EQ(doc["can_stage"], false);
  EXPECT_EQ(doc["tiers"][0]["met"], false);
}

TEST_F(WebServer, NetworkViews) {
  // Gives each view a different kind of answer: valid JSON, text that is not JSON, and a refusal.
  FakeHttp coordinator([](const Recorded& r, Reply& reply) {
    if (r.target == "/v1/models")
      reply.send(http_answer(200, "application/json", "{\"data\":[1]}"));
    else if (r.target == "/internal/catalogue")
      reply.send(http_answer(200, "application/json", "not json"));
    else if (r.target == "/internal/capacity")
      reply.send(http_answer(401, "text/plain", "no"));
    else
      reply.send(http_answer(404, "text/plain", "?"));
  });
  start();
  // No config yet.
  EXPECT_EQ(body_of(ask(request("GET", "/api/models"))), "{\"models\":[],\"why\":\"no configuration yet\"}");

  // The views use paths of their own on the coordinator's host and port, so /internal/node/ has to
  // be dropped from the configured address, trailing slash included.
  save(sample_config("ws://127.0.0.1:" + std::to_string(coordinator.port()) + "/internal/node/"));
  status::update(ui->status, [](status::Live& live) { live.api_key = proto::Secret("k-123"); });
  EXPECT_EQ(body_of(ask(request("GET", "/api/models"))), "{\"models\":{\"data\":[1]}}");
  // The catalogue is handed on as received, without being parsed, while the models answer is
  // wrapped in an object.
  EXPECT_EQ(body_of(ask(request("GET", "/api/catalogue"))), "not json");
  std::string map = body_of(ask(request("GET", "/api/network-map")));
  // A 401 from the coordinator becomes an empty list with a reason, so the page still gets the
  // shape it expects. `rfind` with position 0 tests for a prefix, leaving the rest of the reason
  // open.
  EXPECT_EQ(map.rfind("{\"nodes\":[],\"why\":\"cannot reach the coordinator: ", 0), 0u) << map;
  auto seen = coordinator.requests();
  // Three, one for each view asked since the config was saved: the earlier question without a
  // config sent nothing.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer k-123");
  EXPECT_EQ(seen[0].method, "GET");

  // A refused address names the address rule.
  save(sample_config("ws://192.0.2.10/internal/node"));
  std::string refused = body_of(ask(request("GET", "/api/catalogue")));
  EXPECT_NE(refused.find("a coordinator on the internet has to use an encrypted connection"), std::string::npos);
  EXPECT_EQ(refused.rfind("{\"entries\":[],\"why\":", 0), 0u);
}

// A redirect is reported and not followed, and with an access token configured the reason points
// to that token as the likely cause.
TEST_F(WebServer, RedirectWithAccessToken) {
  FakeHttp coordinator([](const Recorded&, Reply& reply) {
    reply.send(http_answer(302, "text/plain", "", "location: http://192.0.2.1/login\r\n"));
  });
  Config config = sample_config("ws://127.0.0.1:" + std::to_string(coordinator.port()) + "/internal/node");
  config.access.client_id = "id.access";
  config.access.client_secret = proto::Secret("shh");
  save(config);
  start();
  auto doc = json::parse(body_of(ask(request("GET", "/api/network-map"))));
  EXPECT_EQ(doc["why"],
            "the coordinator answered HTTP 302, a redirect. Behind Cloudflare Access that is what an unaccepted "
            "service token looks like — check the [access] values or KAVOR_ACCESS_CLIENT_ID and "
            "KAVOR_ACCESS_CLIENT_SECRET. The redirect was not followed on purpose: doing so would send this "
            "machine's credential to wherever it pointed.");
  // The single request carries both access headers, so the credential did go to the configured
  // coordinator, and the redirect led to no second request there.
  auto seen = coordinator.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("cf-access-client-id"), "id.access");
  EXPECT_EQ(seen[0].header("cf-access-client-secret"), "shh");
}

// One settings request and its expected result. `answer` is compared with the whole body, so the
// order of fields and the number format count too.
struct Step {
  std::string path;
  std::string body;
  int status;
  std::string answer;
};

TEST_F(WebServer, SettingsWithoutConfigReportTheLoader) {
  start();
  std::string answer = ask(json_post("/api/allocation", "{\"field\":\"vram\",\"value\":8}"));
  EXPECT_EQ(status_of(answer), 400);
  // Only the start is compared, because the rest of the message depends on the temporary
  // directory.
  EXPECT_EQ(body_of(answer).rfind("{\"error\":\"no config at ", 0), 0u) << answer;
  // There is no config here either, yet the missing field is what gets reported: the body is
  // checked before the file is loaded.
  EXPECT_EQ(body_of(ask(json_post("/api/allocation", "{\"value\":8}"))), "{\"error\":\"missing field\"}");
  EXPECT_EQ(body_of(ask(json_post("/api/allocation", "\xff\xfe"))), "{\"error\":\"body is not UTF-8\"}");
}

// The steps share one config file and run in order, so an answer can depend on the rows before it.
// `coding` joins `qualifies` once video memory goes from 8 to 23.5 and is still there in the
// schedule row.
TEST_F(WebServer, SettingsTable) {
  Config config = sample_config();
  config.join_token = proto::Secret("0123456789abcdef-token");
  config.node_id = "n-7";
  save(config);
  start();
  // A string is not taken for a number, and 7.9 threads are cut to 7. With 23.5 of 24 GB given
  // away, 0.5 GB is left and a warning appears; it concerns the field being set, so the schedule
  // row has none. A class is refused when `serve` is left out. Coordinates are answered rounded
  // but stored in full.
  const Step steps[] = {
      {"/api/allocation", R"({"field":"vram","value":"8"})", 400, R"({"error":"missing value"})"},
      {"/api/allocation", R"({"field":"vram","value":-1})", 400, R"({"error":"an allocation cannot be negative"})"},
      {"/api/allocation", R"({"field":"threads","value":-2})", 400, R"({"error":"a thread count cannot be negative"})"},
      {"/api/allocation", R"({"field":"schedule","value":"weekly"})", 400,
       R"({"error":"unknown schedule \"weekly\""})"},
      {"/api/allocation", R"({"field":"colour","value":1})", 400, R"({"error":"unknown field \"colour\""})"},
      {"/api/allocation", R"({"field":"threads","value":7.9})", 200,
       R"({"saved":true,"warning":null,"qualifies":["embeddings","transcription","small_instruct"],"can_stage":true,"restart_required":true})"},
      {"/api/allocation", R"({"field":"vram","value":23.5})", 200,
       R"({"saved":true,"warning":"0.5 GB left for your display and apps; expect stutter while serving","qualifies":["embeddings","transcription","small_instruct","coding"],"can_stage":true,"restart_required":true})"},
      {"/api/allocation", R"({"field":"schedule","value":"window"})", 200,
       R"({"saved":true,"warning":null,"qualifies":["embeddings","transcription","small_instruct","coding"],"can_stage":true,"restart_required":true})"},
      {"/api/classes", R"({"serve":"false"})", 400, R"({"error":"missing class"})"},
      {"/api/classes", R"({"class":"chat","serve":"false"})", 400, R"({"error":"unknown class \"chat\""})"},
      {"/api/classes", R"({"class":"coding","serve":"false"})", 200,
       R"({"saved":true,"class":"coding","serve":false,"restart_required":true})"},
      {"/api/classes", R"({"class":"coding","serve":"false"})", 200,
       R"({"saved":true,"class":"coding","serve":false,"restart_required":true})"},
      {"/api/classes", R"({"class":"embeddings"})", 200,
       R"({"saved":true,"class":"embeddings","serve":false,"restart_required":true})"},
      {"/api/join-token", R"({"token":"x"})", 400, R"({"error":"missing join_token"})"},
      {"/api/join-token", R"({"join_token":"123456789012345"})", 400,
       R"({"error":"that invite code is 15 characters; this network's codes are 16 to 256. Check for a truncated paste."})"},
      {"/api/location", R"({"lat":95,"lon":0})", 400, R"({"error":"latitude is between -90 and 90"})"},
      {"/api/location", R"({"lat":1})", 400, R"({"error":"missing lon"})"},
      {"/api/location", R"({"lat":10,"lon":-181})", 400, R"({"error":"longitude is between -180 and 180"})"},
      {"/api/location", R"({"lat":52.37403,"lon":4.88969,"label":" Dam "})", 200,
       R"({"saved":true,"restart_required":true,"shared":{"lat":52.4,"lon":4.9,"label":" Dam "}})"},
      {"/api/search", R"({"other":1})", 400, R"({"error":"send search_url, search_enabled, or both"})"},
      {"/api/search", R"({"search_enabled":true})", 400,
       R"({"error":"search_enabled is the string \"true\" or \"false\""})"},
      {"/api/search", R"({"search_enabled":"yes"})", 400,
       R"({"error":"search_enabled is true or false, not \"yes\""})"},
      {"/api/search", R"({"search_url":"ftp://x"})", 400,
       R"({"error":"a search address starts with http:// or https://"})"},
      {"/api/search", R"({"search_url":" http://127.0.0.1:8888/// ","search_enabled":"true"})", 200,
       R"({"saved":true,"enabled":true,"backend":"searxng","restart_required":false,"url":"http://127.0.0.1:8888"})"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.path + " " + step.body);
    std::string answer = ask(json_post(step.path, step.body));
    EXPECT_EQ(status_of(answer), step.status);
    EXPECT_EQ(body_of(answer), step.answer);
  }
  // Reads the file back, since an answer of `saved` does not prove what was written.
  Config saved = load();
  EXPECT_EQ(saved.allocation.threads, 7u);
  EXPECT_EQ(saved.allocation.vram_gb, 23.5);
  EXPECT_EQ(saved.allocation.schedule, "window");
  // `coding` was refused twice but is stored once.
  EXPECT_EQ(saved.allocation.refuse, (std::vector<std::string>{"coding", "embeddings"}));
  // Both invite code requests were rejected, so the original code must still be there.
  EXPECT_EQ(saved.join_token.expose(), "0123456789abcdef-token");
  ASSERT_TRUE(saved.location);
  EXPECT_EQ(saved.location->lat, 52.37403);
  EXPECT_EQ(saved.location->label, " Dam ");
  // The spaces around the address and its trailing slashes are gone, while the location's label
  // keeps its spaces.
  EXPECT_EQ(saved.search_url, "http://127.0.0.1:8888");
  EXPECT_TRUE(saved.search_enabled);

  // Takes settings away after the table above has set them. An empty location object clears the
  // position, and switching search off keeps its address for later.
  const Step clearing[] = {
      {"/api/join-token", "{\"join_token\":\"ééééééééééééééé€\"}", 200, R"({"saved":true,"restart_required":true})"},
      {"/api/location", R"({})", 200, R"({"saved":true,"cleared":true,"restart_required":true})"},
      {"/api/search", R"({"search_enabled":"false"})", 200,
       R"({"saved":true,"enabled":false,"backend":"off","restart_required":false,"url":"http://127.0.0.1:8888"})"},
  };
  for (const auto& step : clearing) {
    SCOPED_TRACE(step.path + " " + step.body);
    std::string answer = ask(json_post(step.path, step.body));
    EXPECT_EQ(status_of(answer), step.status);
    EXPECT_EQ(body_of(answer), step.answer);
  }
  saved = load();
  // The code must survive the JSON body and the config file with its non-ASCII characters
  // unchanged.
  EXPECT_EQ(saved.join_token.expose(), "ééééééééééééééé€");
  EXPECT_FALSE(saved.location);
  // A code of nothing but spaces clears the stored one; it is not rejected as too short.
  EXPECT_EQ(body_of(ask(json_post("/api/join-token", R"({"join_token":"   "})"))),
            R"({"saved":true,"cleared":true,"restart_required":true})");
  EXPECT_TRUE(load().join_token.empty());
}

// A location form left empty arrives without numbers; it must clear what was shared, never store
// a position of 0, 0.
TEST_F(WebServer, EmptyLocationFormsShareNothing) {
  // Coordinates sent as strings are not converted, so even "52.4" clears the position. In the last
  // body `clear` wins over two valid numbers.
  const char* bodies[] = {
      R"({"lat":null,"lon":null,"label":""})",
      R"({"lat":"","lon":"","label":"Home"})",
      R"({"lat":"52.4","lon":"4.9"})",
      R"({"clear":"true","lat":0,"lon":0})",
  };
  start();
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    // Written afresh for each body. Otherwise the first would clear the location and the later
    // ones would pass with nothing left to clear.
    Config config = sample_config();
    config.location = LocationFile{52.37403, 4.88969, "Amsterdam"};
    save(config);
    std::string answer = ask(json_post("/api/location", body));
    EXPECT_EQ(status_of(answer), 200);
    EXPECT_EQ(body_of(answer), R"({"saved":true,"cleared":true,"restart_required":true})");
    EXPECT_FALSE(load().location);
  }
}

// Saving the same coordinator again keeps the node's identity and credentials; moving to another
// one drops them, so they are not presented to a different server.
TEST_F(WebServer, NetworkSetting) {
  // Answers 503 to whatever it is asked. The page still reports it as reachable, so any status it
  // gets back here counts as contact, not just a success.
  FakeHttp coordinator([](const Recorded&, Reply& reply) { reply.send(http_answer(503, "text/plain", "busy")); });
  std::string here = "ws://127.0.0.1:" + std::to_string(coordinator.port()) + "/internal/node";
  Config config = sample_config(here);
  config.join_token = proto::Secret("0123456789abcdef-token");
  config.node_id = "n-7";
  config.access.client_id = "id";
  config.access.client_secret = proto::Secret("secret");
  save(config);
  start();

  EXPECT_EQ(body_of(ask(json_post("/api/network", R"({"url":"x"})"))), R"({"error":"missing coordinator_url"})");
  std::string refused = body_of(ask(json_post("/api/network", R"({"coordinator_url":"http://x"})")));
  EXPECT_NE(refused.find("is not a coordinator address"), std::string::npos) << refused;

  // The spaces around the address are trimmed before it is compared with the stored one, so this
  // counts as no change and needs no restart.
  EXPECT_EQ(body_of(ask(json_post("/api/network", "{\"coordinator_url\":\" " + here + " \"}"))),
            R"({"saved":true,"restart_required":false,"reachable":true,"why":""})");
  EXPECT_EQ(load().join_token.expose(), "0123456789abcdef-token");
  ASSERT_EQ(coordinator.requests().size(), 1u);
  EXPECT_EQ(coordinator.requests()[0].target, "/healthz");
  // The config holds an access token at this point, but the probe goes out without it.
  EXPECT_EQ(coordinator.requests()[0].header("cf-access-client-id"), "");

  // A port with no listener makes the probe fail. The address is saved all the same, with
  // `reachable` false and a reason.
  int closed = free_tcp_port();
  std::string elsewhere = "ws://localhost:" + std::to_string(closed) + "/internal/node";
  auto doc = json::parse(body_of(ask(json_post("/api/network", "{\"coordinator_url\":\"" + elsewhere + "\"}"))));
  EXPECT_EQ(doc["saved"], true);
  EXPECT_EQ(doc["restart_required"], true);
  EXPECT_EQ(doc["identity_reset"], true);
  EXPECT_EQ(doc["credentials_cleared"], true);
  EXPECT_EQ(doc["reachable"], false);
  EXPECT_NE(doc["why"], "");
  // The flags in the answer are checked against the file: node id, invite code and both access
  // values must really be gone.
  Config saved = load();
  EXPECT_EQ(saved.coordinator_url, elsewhere);
  EXPECT_FALSE(saved.node_id);
  EXPECT_TRUE(saved.join_token.empty());
  EXPECT_TRUE(saved.access.client_id.empty());
  EXPECT_TRUE(saved.access.client_secret.empty());
}

}  // namespace
}  // namespace kavor::testing
