// The chat proxy end to end: the browser talks to a real page server, which talks to a fake
// coordinator and a fake SearXNG. Checks the exact bytes the browser receives and what the
// coordinator is sent on each pass.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "config.h"
#include "status.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "web/chat.h"
#include "web/guard.h"
#include "web/fake_http.h"
#include "web/page_fixture.h"
#include "web/server.h"

namespace kavor::testing {
namespace {

using json = nlohmann::json;

// What the fake coordinator sends ahead of a stream. It has no content-length, so the end of the
// body is marked by the connection closing.
const std::string kStreamHead = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n";
const std::string kBrowserStreamHead =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-store\r\n"
    "x-accel-buffering: no\r\nx-frame-options: DENY\r\ncontent-security-policy: frame-ancestors 'none'\r\n"
    "connection: close\r\n\r\n";

std::string event(const json& value) { return "data: " + value.dump() + "\n\n"; }

// One web_search call cut into fragments that share index 0. The name arrives as "web_" and
// "search", the arguments as {"query": and then the quoted query with the closing brace, and the
// id comes once. Joined for "weather" they give web_search with {"query":"weather"}.
std::string tool_call_stream(const std::string& query) {
  return event({{"choices", {{{"delta", {{"role", "assistant"}}}}}}}) +
         event({{"choices",
                 {{{"delta",
                    {{"tool_calls",
                      {{{"index", 0}, {"id", "call_1"}, {"function", {{"name", "web_"}, {"arguments", ""}}}}}}}}}}}}) +
         event({{"choices",
                 {{{"delta",
                    {{"tool_calls",
                      {{{"index", 0}, {"function", {{"name", "search"}, {"arguments", "{\"query\":"}}}}}}}}}}}}) +
         event({{"choices",
                 {{{"delta",
                    {{"tool_calls", {{{"index", 0}, {"function", {{"arguments", json(query).dump() + "}"}}}}}}}}}}}}) +
         event({{"choices", {{{"delta", json::object()}, {"finish_reason", "tool_calls"}}}}}) + "data: [DONE]\n\n";
}

std::string text_stream(bool with_done = true) {
  return event({{"choices", {{{"delta", {{"role", "assistant"}}}}}}}) +
         event({{"choices", {{{"delta", {{"content", "It is"}}}}}}}) +
         event({{"choices", {{{"delta", {{"content", " 56°F."}}}}}}}) + (with_done ? "data: [DONE]\n\n" : "");
}

std::string answer_frame(int status, const std::string& reason, const std::string& type, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\ncontent-type: " + type +
         "\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\ncache-control: no-store\r\nx-frame-options: DENY\r\ncontent-security-policy: frame-ancestors 'none'\r\n"
         "connection: close\r\n\r\n" +
         body;
}

// The length is counted from the body, and `headers` replaces the default content type, so a test
// can send a foreign origin or a wrong type. Each header line in it must end in \r\n.
std::string chat_request(int port, const std::string& body, const std::string& path = "/api/chat",
                         const std::string& headers = "content-type: application/json\r\n") {
  return "POST " + path + " HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers +
         "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The two results name their text differently, "content" and "snippet"; both must turn up in the
// text given to the model.
const char* kSearxResults = R"({"results":[{"title":"Weather A","url":"http://a.example/w","content":"56°F and dry"},)"
                            R"({"title":"B","url":"http://b.example","snippet":"cloudy"}]})";

// The order of the members matters. config_path is built from dir and ui from config_path, and
// destruction runs backwards: the page goes first and stops its workers, then the coordinator
// joins its handlers, while the call counter and the fake search server they use still exist.
class Chat : public ::testing::Test {
 protected:
  // Starts the page with a coordinator that answers the n-th request with `script(n, request)`.
  void start(std::function<void(int, const Recorded&, Reply&)> script, bool search = true, bool access_token = false) {
    coordinator =
        std::make_unique<FakeHttp>([this, script](const Recorded& r, Reply& reply) { script(calls++, r, reply); });
    Config config;
    config.coordinator_url = "ws://127.0.0.1:" + std::to_string(coordinator->port()) + "/internal/node";
    config.serve_url = "http://127.0.0.1:18080";
    config.allocation = AllocationFile::empty();
    config.search_enabled = search;
    config.search_url = searx.base() + "/";
    if (access_token) {
      config.access.client_id = "id";
      config.access.client_secret = proto::Secret("secret");
    }
    ASSERT_TRUE(config::save(config_path, config));
    // The API key is put in the shared status, not in the config file; it shows up upstream as
    // "Bearer key-9".
    status::update(ui->status, [](status::Live& live) { live.api_key = proto::Secret("key-9"); });
    page = std::make_unique<RunningPage>(ui);
  }
  std::string chat(const std::string& body) { return round_trip(page->port(), chat_request(page->port(), body)); }
  std::vector<Recorded> sent() { return coordinator->requests(); }

  TempDir dir;
  std::filesystem::path config_path = dir / "kavor.toml";
  std::shared_ptr<web::Ui> ui = test_ui(config_path);
  FakeHttp searx{
      [](const Recorded&, Reply& reply) { reply.send(http_answer(200, "application/json", kSearxResults)); }};
  std::atomic<int> calls{0};
  std::unique_ptr<FakeHttp> coordinator;
  std::unique_ptr<RunningPage> page;
};

TEST_F(Chat, SearchOffForwardsTheBodyUntouched) {
  start([](int, const Recorded&, Reply& reply) { reply.send(http_answer(200, "application/json", "{\"id\":1}")); },
        false);
  // With search off the body is not rebuilt: broken JSON and a client's own tools list both have
  // to arrive unchanged.
  for (std::string body : {std::string("not json at all {"), std::string(R"({"model":"m","tools":[1]})")}) {
    EXPECT_EQ(chat(body), answer_frame(200, "OK", "application/json", "{\"id\":1}"));
    Recorded last = sent().back();
    EXPECT_EQ(last.body, body);
    EXPECT_EQ(last.target, "/v1/chat/completions");
    EXPECT_EQ(last.header("authorization"), "Bearer key-9");
    EXPECT_EQ(last.header("content-type"), "application/json");
  }
}

// The first pass is a tool call the browser must not see. In its place it gets two notes starting
// with a colon, which event stream parsers skip as comments, and then the second pass unchanged.
TEST_F(Chat, StreamedToolCallThenStreamedAnswer) {
  start([](int n, const Recorded&, Reply& reply) {
    reply.send(kStreamHead);
    reply.send(n == 0 ? tool_call_stream("weather") : text_stream());
  });
  std::string browser = chat(R"({"model":"m","messages":[]})");
  EXPECT_EQ(browser, kBrowserStreamHead + ": kavor-tool {\"state\":\"searching\",\"query\":\"weather\"}\n\n" +
                         ": kavor-tool {\"state\":\"done\",\"query\":\"weather\",\"results\":2,\"ok\":true}\n\n" +
                         text_stream());
  auto requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  // nlohmann::json keeps object keys sorted, so the rebuilt body has one fixed text and can be
  // compared whole. That is why "messages" now stands before "model", the reverse of what the
  // browser sent.
  EXPECT_EQ(
      requests[0].body,
      R"({"messages":[],"model":"m","tools":[{"function":{"description":"Look something up on the web. )"
      R"(Use this for anything that depends on today's date, or on a price, rate, release, version or event )"
      R"(you cannot verify from your own training. Returns a few titles, links and snippets.","name":"web_search",)"
      R"("parameters":{"properties":{"query":{"description":"What to search for, in plain words.","type":"string"}},)"
      R"("required":["query"],"type":"object"}},"type":"function"}]})");
  // The empty conversation has grown by one tool turn: the assistant message with the joined call,
  // then a tool message tied to it by the id call_1.
  auto second = json::parse(requests[1].body);
  ASSERT_EQ(second["messages"].size(), 2u);
  EXPECT_EQ(second["messages"][0].dump(),
            R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"query\":\"weather\"}",)"
            R"("name":"web_search"},"id":"call_1","type":"function"}]})");
  EXPECT_EQ(second["messages"][1]["role"], "tool");
  EXPECT_EQ(second["messages"][1]["tool_call_id"], "call_1");
  EXPECT_EQ(second["messages"][1]["name"], "web_search");
  std::string content = second["messages"][1]["content"];
  // rfind(text, 0) == 0 tests for a prefix, so the wording after "These snippets" is not pinned.
  EXPECT_EQ(content.rfind("Web search results for \"weather\" (2 shown):\n\n1. Weather A\n   http://a.example/w\n"
                          "   56°F and dry\n\n2. B\n   http://b.example\n   cloudy\n\nThese snippets",
                          0),
            0u)
      << content;
  EXPECT_TRUE(second.contains("tools"));
  auto searched = searx.requests();
  ASSERT_EQ(searched.size(), 1u);
  EXPECT_EQ(searched[0].target, "/search?q=weather&format=json");
}

// Three calls come in. The two with an empty id are numbered kavor_call_0 and kavor_call_1, and
// the one with no id field at all is dropped, leaving user, assistant and two tool messages: four
// in all. The browser gets just the final answer.
TEST_F(Chat, NonStreamedToolCallsGetIdsAndStayHidden) {
  const std::string calls =
      R"({"choices":[{"finish_reason":"tool_calls","message":{"tool_calls":[)"
      R"({"id":"","type":"function","function":{"name":"web_search","arguments":"{\"q\":\"x\"}"}},)"
      R"({"id":"","function":{"name":"web_search","arguments":{"query":"y"}}},)"
      R"({"function":{"name":"web_search","arguments":"{}"}}]}}]})";
  const std::string final_answer = R"({"choices":[{"message":{"content":"hi"}}]})";
  start([&](int n, const Recorded&, Reply& reply) {
    reply.send(http_answer(200, "application/json", n == 0 ? calls : final_answer));
  });
  EXPECT_EQ(chat(R"({"model":"m","messages":[{"role":"user","content":"q"}]})"),
            answer_frame(200, "OK", "application/json", final_answer));
  auto requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  auto messages = json::parse(requests[1].body)["messages"];
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1]["tool_calls"][0]["id"], "kavor_call_0");
  EXPECT_EQ(messages[1]["tool_calls"][1]["id"], "kavor_call_1");
  EXPECT_EQ(messages[1]["tool_calls"][1]["function"]["arguments"], "{}");
  EXPECT_EQ(messages[2]["tool_call_id"], "kavor_call_0");
  EXPECT_EQ(messages[3]["tool_call_id"], "kavor_call_1");
  // The second call's arguments came as an object rather than a string and were replaced by "{}",
  // which holds no query. The model is told so in the tool message, and the chat carries on
  // instead of failing.
  EXPECT_EQ(messages[3]["content"],
            "The web_search call could not be used: it has no \"query\" argument. It takes one argument, \"query\", "
            "holding the text to search for.");
}

// The coordinator asks for a search every time, so the loop has to stop itself. The third request
// goes out without tools, and its answer is passed on even though it still holds a tool call.
TEST_F(Chat, AtMostThreeRequestsAndTheLastHasNoTools) {
  const std::string calls =
      R"({"choices":[{"finish_reason":"tool_calls","message":{"tool_calls":[)"
      R"({"id":"c","type":"function","function":{"name":"web_search","arguments":"{\"query\":\"x\"}"}}]}}]})";
  start([&](int, const Recorded&, Reply& reply) { reply.send(http_answer(200, "application/json", calls)); });
  EXPECT_EQ(chat(R"({"model":"m","messages":[]})"), answer_frame(200, "OK", "application/json", calls));
  auto requests = sent();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(json::parse(requests[1].body).contains("tools"));
  EXPECT_FALSE(json::parse(requests[2].body).contains("tools"));
  // Two finished rounds on an empty conversation, each adding an assistant and a tool message: 2 x
  // 2 = 4.
  EXPECT_EQ(json::parse(requests[2].body)["messages"].size(), 4u);
}

// Status and body survive, but not the reason phrase: the fake coordinator sends "X" and the
// browser reads "Error".
TEST_F(Chat, CoordinatorErrorsReachTheBrowser) {
  start([](int, const Recorded&, Reply& reply) {
    reply.send(http_answer(429, "application/json", R"({"error":{"message":"slow down"}})"));
  });
  EXPECT_EQ(chat(R"({"model":"m","messages":[]})"),
            answer_frame(429, "Error", "application/json", R"({"error":{"message":"slow down"}})"));
}

// The browser already has a 200 head when the second request fails, so the status can no longer
// say so. The error body is sent as a stream event instead, followed by [DONE] so that the reader
// can end.
TEST_F(Chat, FollowUpFailureAfterTheStreamStarted) {
  start([](int n, const Recorded&, Reply& reply) {
    if (n == 0) {
      reply.send(kStreamHead);
      reply.send(tool_call_stream("weather"));
    } else {
      reply.send(http_answer(500, "application/json", R"({"error":{"message":"boom"}})"));
    }
  });
  std::string browser = chat(R"({"model":"m","messages":[]})");
  EXPECT_EQ(browser, kBrowserStreamHead + ": kavor-tool {\"state\":\"searching\",\"query\":\"weather\"}\n\n" +
                         ": kavor-tool {\"state\":\"done\",\"query\":\"weather\",\"results\":2,\"ok\":true}\n\n" +
                         "data: {\"error\":{\"message\":\"boom\"}}\n\ndata: [DONE]\n\n");
}

TEST_F(Chat, StreamWithoutDoneGetsOne) {
  start(
      [](int, const Recorded&, Reply& reply) {
        reply.send(kStreamHead);
        reply.send(text_stream(false));
      },
      false);
  EXPECT_EQ(chat(R"({"model":"m"})"), kBrowserStreamHead + text_stream(false) + "data: [DONE]\n\n");
}

TEST_F(Chat, BrowserLeavingStopsTheWorker) {
  std::atomic<bool> cut{false};
  start(
      [&](int, const Recorded&, Reply& reply) {
        reply.send(kStreamHead);
        std::string chunk = event({{"choices", {{{"delta", {{"content", std::string(4000, 'x')}}}}}}});
        // About 400 MB in total (100,000 events of some 4,000 bytes), far more than socket buffers
        // hold, so sending cannot run to the end unless someone keeps reading.
        for (int i = 0; i < 100000; ++i)
          if (!reply.send(chunk)) {
            cut = true;
            return;
          }
      },
      false);
  std::string partial = round_trip(page->port(), {chat_request(page->port(), R"({"model":"m"})")},
                                   std::chrono::milliseconds(0), std::chrono::milliseconds(300));
  EXPECT_EQ(partial.rfind(kBrowserStreamHead, 0), 0u);
  // Joins the coordinator's handler: it ends only once the node has let go of the upstream.
  coordinator.reset();
  EXPECT_TRUE(cut);
}

// The coordinator is still working (the model thinks, or is in a tool round the browser sees
// nothing of) when the browser hangs up: the node must hang up on the coordinator too, and a
// tool round must not go on to search and ask again.
TEST_F(Chat, BrowserLeavingWhileTheCoordinatorIsSilentEndsTheRequestAndTheLoop) {
  struct Case {
    const char* name;
    bool search;
    std::string before_silence;
  };
  // In the second case the tool call is complete but no finish event follows, so the node is still
  // waiting inside the pass when the browser goes.
  const Case cases[] = {
      {"text answer", false, event({{"choices", {{{"delta", {{"content", "Thinking about it"}}}}}}})},
      {"tool round", true,
       event({{"choices",
               {{{"delta",
                  {{"tool_calls",
                    {{{"index", 0},
                      {"id", "call_1"},
                      {"function", {{"name", "web_search"}, {"arguments", "{\"query\":\"weather\"}"}}}}}}}}}}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<bool> hung_up;
    auto heard = hung_up.get_future();
    start(
        [&](int n, const Recorded&, Reply& reply) {
          // A second request would be answered at once and show up in the count below. The branch
          // also keeps set_value to a single call, since a promise throws when it is set twice.
          if (n > 0) {
            reply.send(kStreamHead + text_stream());
            return;
          }
          reply.send(kStreamHead);
          reply.send(c.before_silence);
          hung_up.set_value(reply.closed_within(std::chrono::seconds(30)));
        },
        c.search);
    // start() does not reset the counter. Left at 1 after the first case, it would send the second
    // case's first request down the n > 0 branch, and the silence would never happen.
    calls = 0;
    std::string seen = round_trip(page->port(), {chat_request(page->port(), R"({"model":"m","messages":[]})")},
                                  std::chrono::milliseconds(0), std::chrono::milliseconds(500));
    EXPECT_EQ(seen.rfind(kBrowserStreamHead, 0), 0u) << seen;
    // The handler gives up after 30 seconds, so 40 here leaves room for it to report false itself
    // before this wait times out.
    ASSERT_EQ(heard.wait_for(std::chrono::seconds(40)), std::future_status::ready);
    EXPECT_TRUE(heard.get()) << "the node kept its request to the coordinator open";
    page.reset();  // waits for the worker
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_TRUE(searx.requests().empty());
  }
}

// With access credentials set, the request carries the client secret in a header. Following the
// redirect would hand it to whatever address the answer names, so the node must report a 502 and
// leave it at one request.
TEST_F(Chat, RedirectIsNotFollowedWithAToken) {
  start(
      [](int, const Recorded&, Reply& reply) {
        reply.send(http_answer(307, "text/plain", "", "location: http://127.0.0.1:1/elsewhere\r\n"));
      },
      true, true);
  std::string browser = chat(R"({"model":"m","messages":[]})");
  EXPECT_EQ(status_of(browser), 502);
  EXPECT_EQ(browser.substr(0, browser.find("\r\n")), "HTTP/1.1 502 Bad Gateway");
  auto error = json::parse(body_of(browser));
  EXPECT_EQ(error["error"]["message"].get<std::string>().rfind("the coordinator answered HTTP 307, a redirect.", 0),
            0u);
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].header("cf-access-client-secret"), "secret");
}

// Walks through three failures in turn: no config file, a config whose coordinator address is
// refused, and an address where nothing listens. The first two give 400 and the last gives 502.
TEST_F(Chat, UnreachableAndUnconfigured) {
  // No config file at all.
  auto early = std::make_unique<RunningPage>(ui);
  EXPECT_EQ(round_trip(early->port(), chat_request(early->port(), "{}")),
            answer_frame(400, "Bad Request", "text/plain", "no configuration yet"));
  early.reset();

  Config config;
  config.coordinator_url = "ws://192.0.2.10/internal/node";
  config.serve_url = "http://127.0.0.1:18080";
  config.allocation = AllocationFile::empty();
  ASSERT_TRUE(config::save(config_path, config));
  page = std::make_unique<RunningPage>(ui);
  std::string refused = chat("{}");
  EXPECT_EQ(status_of(refused), 400);
  EXPECT_NE(body_of(refused).find("{\"error\":{\"message\":\"a coordinator on the internet"), std::string::npos);

  // Saved while the page is running: the next chat has to use the new address, so the config
  // cannot be kept from startup.
  config.coordinator_url = "ws://127.0.0.1:" + std::to_string(free_tcp_port()) + "/internal/node";
  ASSERT_TRUE(config::save(config_path, config));
  std::string unreachable = chat("{}");
  EXPECT_EQ(status_of(unreachable), 502);
  EXPECT_EQ(body_of(unreachable).rfind("{\"error\":{\"message\":\"cannot reach the coordinator: ", 0), 0u)
      << unreachable;
}

// A stock OpenAI client posts to {base}/chat/completions: the same proxy and tool loop as the page's.
TEST_F(Chat, TheOpenAiRouteRunsThePagesProxyAndToolLoop) {
  start([](int n, const Recorded&, Reply& reply) {
    reply.send(kStreamHead);
    reply.send(n == 0 ? tool_call_stream("weather") : text_stream());
  });
  std::string client = round_trip(
      page->port(), chat_request(page->port(), R"({"model":"m","messages":[],"stream":true})", "/v1/chat/completions"));
  EXPECT_EQ(client, kBrowserStreamHead + ": kavor-tool {\"state\":\"searching\",\"query\":\"weather\"}\n\n" +
                        ": kavor-tool {\"state\":\"done\",\"query\":\"weather\",\"results\":2,\"ok\":true}\n\n" +
                        text_stream());
  auto requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer key-9");
  EXPECT_TRUE(json::parse(requests[0].body).contains("tools"));
}

TEST_F(Chat, OpenAiRoutesAnswerWithTheCoordinatorsListAndOpenAiShapedErrors) {
  const std::string list = R"({"object":"list","data":[{"id":"m","object":"model"}]})";
  start([&](int, const Recorded& r, Reply& reply) {
    if (r.target == "/v1/models")
      reply.send(http_answer(200, "application/json", list));
    else
      reply.send(http_answer(500, "text/plain", "boom"));
  });
  const int port = page->port();
  const std::string host = "host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  EXPECT_EQ(round_trip(port, "GET /v1/models HTTP/1.1\r\n" + host + "\r\n"),
            answer_frame(200, "OK", "application/json", list));
  EXPECT_EQ(sent().back().header("authorization"), "Bearer key-9");

  // On /v1 paths an error is an object with a message and a type, the shape OpenAI clients read.
  auto error = [](const std::string& message, const std::string& type) {
    return json{{"error", {{"message", message}, {"type", type}}}};
  };
  // The expected texts come from the server's own Refusal type, so the cases check status and
  // shape without pinning the wording.
  const std::string foreign = web::Refusal{web::Refusal::Kind::origin, "http://evil.example"}.message();
  const std::string form = web::Refusal{web::Refusal::Kind::content_type, "text/plain"}.message();
  // The foreign origin is tried on both routes: /v1 answers with the OpenAI object, /api/chat with
  // a bare string under "error". A known path with the wrong method, GET on /v1/chat/completions,
  // gives 404 just like an unknown path.
  struct Case {
    std::string request;
    int status;
    json body;
  } cases[] = {
      {chat_request(port, "{}", "/v1/chat/completions",
                    "origin: http://evil.example\r\ncontent-type: application/json\r\n"),
       403, error(foreign, "permission_error")},
      {chat_request(port, "{}", "/v1/chat/completions", "content-type: text/plain\r\n"), 415,
       error(form, "invalid_request_error")},
      {chat_request(port, "{}", "/api/chat", "origin: http://evil.example\r\ncontent-type: application/json\r\n"), 403,
       json{{"error", foreign}}},
      {chat_request(port, "{}", "/v1/embeddings"), 404, error("not found", "not_found_error")},
      {"GET /v1/chat/completions HTTP/1.1\r\n" + host + "\r\n", 404, error("not found", "not_found_error")},
  };
  for (const auto& c : cases) {
    std::string answer = round_trip(port, c.request);
    EXPECT_EQ(status_of(answer), c.status) << c.request;
    // Parsing with exceptions off turns a malformed body into a discarded value, which fails the
    // comparison and lets the remaining cases run.
    EXPECT_EQ(json::parse(body_of(answer), nullptr, false), c.body) << c.request;
  }
  EXPECT_EQ(sent().size(), 1u) << "nothing refused reached the coordinator";

  Config config = *config::load(config_path);
  config.coordinator_url = "ws://127.0.0.1:" + std::to_string(free_tcp_port()) + "/internal/node";
  ASSERT_TRUE(config::save(config_path, config));
  for (const std::string& request :
       {"GET /v1/models HTTP/1.1\r\n" + host + "\r\n", chat_request(port, "{}", "/v1/chat/completions")}) {
    std::string answer = round_trip(port, request);
    EXPECT_EQ(status_of(answer), 502) << request;
    json body = json::parse(body_of(answer), nullptr, false);
    EXPECT_EQ(body["error"]["type"], "api_error") << answer;
    EXPECT_TRUE(body["error"]["message"].get<std::string>().starts_with("cannot reach the coordinator: ")) << answer;
  }
}

// The worker alone, with frames collected in memory.
struct Collect : web::FrameSink {
  std::vector<std::string> frames;
  // Reports each frame as taken, so a pass runs to its end as with a browser that never leaves.
  bool hand(std::string frame) override {
    frames.push_back(std::move(frame));
    return true;
  }
  // Joins what follows the head in frames[0], so a check does not depend on where the proxy cut
  // the frames.
  std::string after_head() const {
    std::string out;
    for (std::size_t i = 1; i < frames.size(); ++i) out += frames[i];
    return out;
  }
};

// `kind` is the verdict expected for `stream`: tool_calls when the bytes are withheld and returned
// as parsed calls, delivered when they go through to the sink.
struct PassCase {
  const char* name;
  std::string stream;
  web::Pass::Kind kind;
};

TEST(ChatPass, HoldingAndReleasing) {
  std::string padding;
  while (padding.size() <= web::hold_limit) padding += ": " + std::string(1000, 'p') + "\n\n";
  // One stream is a usable tool call. The others each have a reason to be let through: too many
  // bytes before the call, an index of 40, a call with no name, text beside the call, or an error
  // event ahead of it.
  const PassCase cases[] = {
      {"tool call", tool_call_stream("q"), web::Pass::Kind::tool_calls},
      {"over the hold limit", padding + tool_call_stream("q"), web::Pass::Kind::delivered},
      {"index 40",
       event({{"choices", {{{"delta", {{"tool_calls", {{{"index", 40}, {"function", {{"name", "web_search"}}}}}}}}}}}}),
       web::Pass::Kind::delivered},
      {"no name", event({{"choices", {{{"delta", {{"tool_calls", {{{"index", 0}, {"id", "x"}}}}}}}}}}),
       web::Pass::Kind::delivered},
      {"fragment with content",
       event({{"choices",
               {{{"delta",
                  {{"content", "hi"}, {"tool_calls", {{{"index", 0}, {"function", {{"name", "web_search"}}}}}}}}}}}}),
       web::Pass::Kind::delivered},
      {"error event", event({{"error", {{"message", "no"}}}}) + tool_call_stream("q"), web::Pass::Kind::delivered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = c.stream;
    // The pieces are 3001 bytes and a padding event is 1004 (2 + 1000 + 2), so the first cut of
    // the padded stream falls inside its third event, which spans bytes 2008 to 3011.
    FakeHttp coordinator([&](const Recorded&, Reply& reply) {
      reply.send(kStreamHead);
      // Arrive in awkward pieces so lines straddle reads.
      for (std::size_t at = 0; at < body.size(); at += 3001) reply.send(body.substr(at, 3001));
    });
    Collect sink;
    bool started = false;
    web::Pass pass =
        web::one_pass(coordinator.base() + "/v1/chat/completions", "{}", false, web::Upstream{}, started, sink);
    EXPECT_EQ(pass.kind, c.kind);
    EXPECT_TRUE(started);
    ASSERT_FALSE(sink.frames.empty());
    EXPECT_EQ(sink.frames[0], kBrowserStreamHead);
    // Frame size is bounded as well: the padded stream is longer than the limit, so it has to
    // reach the sink in several frames.
    for (std::size_t i = 1; i < sink.frames.size(); ++i) EXPECT_LE(sink.frames[i].size(), web::hold_limit);
    if (c.kind == web::Pass::Kind::tool_calls) {
      EXPECT_EQ(sink.frames.size(), 1u);
      ASSERT_EQ(pass.calls.size(), 1u);
      EXPECT_EQ(pass.calls[0].id, "call_1");
      EXPECT_EQ(pass.calls[0].name, "web_search");
      EXPECT_EQ(pass.calls[0].arguments, "{\"query\":\"q\"}");
    } else {
      // The streams not built with tool_call_stream have no terminator, so one added by the proxy
      // is expected after them.
      bool has_done = body.find("data: [DONE]") != std::string::npos;
      EXPECT_EQ(sink.after_head(), body + (has_done ? "" : "data: [DONE]\n\n"));
    }
  }
}

// Calls a and b are kept, b with its number replaced by "{}". The rest are dropped: an id that is
// not a string, no arguments, a name that is not a string, and no function.
TEST(ChatPass, ToolCallsInACompletion) {
  auto message = json::parse(R"({"tool_calls":[
    {"id":"a","function":{"name":"web_search","arguments":"{\"query\":\"x\"}"}},
    {"id":"b","function":{"name":"web_search","arguments":7}},
    {"id":5,"function":{"name":"web_search","arguments":"{}"}},
    {"id":"d","function":{"name":"web_search"}},
    {"id":"e","function":{"name":1,"arguments":"{}"}},
    {"id":"f"}]})");
  auto calls = web::tool_calls_in_completion(message);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].arguments, "{\"query\":\"x\"}");
  EXPECT_EQ(calls[1].id, "b");
  EXPECT_EQ(calls[1].arguments, "{}");

  json body = {{"messages", "not a list"}};
  // With "messages" not being a list there is nowhere to add a turn, and the body must come back
  // unchanged.
  web::append_tool_turn(body, calls, {"r"});
  EXPECT_EQ(body["messages"], "not a list");
}

// Chats hold their threads for as long as the coordinator takes; views must not wait behind
// them, and a burst beyond the chat limit is refused rather than queued.
TEST_F(Chat, SlowChatsNeitherHoldUpViewsNorQueueWithoutBound) {
  std::mutex mutex;
  std::condition_variable changed;
  int held = 0;
  bool released = false;
  start(
      [&](int, const Recorded& r, Reply& reply) {
        // The models view asks the coordinator too, so other paths are answered at once; otherwise
        // the view would be stuck on this fake and say nothing about the page's own threads.
        if (r.target != "/v1/chat/completions") {
          reply.send(http_answer(200, "application/json", "{\"data\":[1]}"));
          return;
        }
        // Chat handlers park here until released. wait() lets go of the mutex, so the next handler
        // can get in and be counted.
        std::unique_lock lock(mutex);
        ++held;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        reply.send(http_answer(200, "application/json", "{\"id\":1}"));
      },
      false);
  std::vector<std::thread> chats;
  std::vector<std::string> answers(web::kMaxChats);
  for (std::size_t i = 0; i < web::kMaxChats; ++i)
    chats.emplace_back([&, i] { answers[i] = chat(R"({"model":"m"})"); });
  {
    std::unique_lock lock(mutex);
    // Reaching this count proves that the chats have got through to the coordinator, not merely
    // that their threads were started.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return held == int(web::kMaxChats); }));
  }
  // Every chat is waiting on the coordinator now.
  std::string models = round_trip(
      page->port(), "GET /api/models HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(page->port()) + "\r\n\r\n");
  EXPECT_EQ(body_of(models), "{\"models\":{\"data\":[1]}}");
  // This chat is one past the limit and is turned away while the others are still held, so it did
  // not wait for a slot.
  std::string refused = chat(R"({"model":"m"})");
  EXPECT_EQ(status_of(refused), 503);
  EXPECT_NE(refused.find("too many chats at once"), std::string::npos) << refused;
  {
    // Set under the mutex: otherwise a handler could test the flag, miss both the change and the
    // notify, and then sleep for good.
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  for (auto& t : chats) t.join();
  for (const auto& answer : answers) EXPECT_EQ(answer, answer_frame(200, "OK", "application/json", "{\"id\":1}"));
}

}  // namespace
}  // namespace kavor::testing
