/*
 * Checks how a Cloudflare Access service token is chosen, refused and attached to requests. Table
 * tests pin which source wins and which values are refused; later tests carry the same kind of
 * config into a WebSocket handshake and into HTTP requests to a loopback server that records what
 * arrived. The token variables are process-wide state, so each test sets both through `ScopedEnv`
 * before calling the code under test; a value left in the environment could otherwise override the
 * config built by `file`.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "access.h"
#include "web/coordinator.h"
#include "web/http.h"
#include "support/loopback.h"
#include "support/scoped_env.h"

namespace kavor {
namespace {

using testing::ScopedEnv;

AccessFile file(std::string id, std::string secret) { return AccessFile{std::move(id), proto::Secret(secret)}; }

using Kind = access::TokenError::Kind;

// Each source is taken whole. With only `env-id` in the environment and a full pair in the file,
// the result is a halved token, not `env-id` joined to `cfg-secret`. Values are trimmed and a
// blank one counts as absent, so a secret of three spaces leaves the file in charge.
TEST(AccessResolve, TheEnvironmentIsTheSourceWhenEitherHalfIsThere) {
  struct Case {
    const char* env_id;
    const char* env_secret;
    AccessFile config;
    std::optional<std::pair<std::string, std::string>> token;
    // The third name is an environment variable even when the lone half came from the file. With
    // `token` and `halved` both empty, `resolve` must succeed and hold no token.
    std::optional<std::array<std::string, 3>> halved;  // present, missing, missing_env
  } cases[] = {
      {nullptr, nullptr, file("cfg-id", "cfg-secret"), {{"cfg-id", "cfg-secret"}}, {}},
      {nullptr, nullptr, file(" cfg-id\n", "cfg-secret"), {{"cfg-id", "cfg-secret"}}, {}},
      {nullptr, nullptr, file("", ""), {}, {}},
      {nullptr, nullptr, file("   ", ""), {}, {}},
      {" env-id ", "env-secret", file("cfg-id", "cfg-secret"), {{"env-id", "env-secret"}}, {}},
      {nullptr, "   ", file("cfg-id", "cfg-secret"), {{"cfg-id", "cfg-secret"}}, {}},
      {"env-id",
       nullptr,
       file("cfg-id", "cfg-secret"),
       {},
       {{"KAVOR_ACCESS_CLIENT_ID", "KAVOR_ACCESS_CLIENT_SECRET", "KAVOR_ACCESS_CLIENT_SECRET"}}},
      {"",
       "env-secret",
       file("cfg-id", "cfg-secret"),
       {},
       {{"KAVOR_ACCESS_CLIENT_SECRET", "KAVOR_ACCESS_CLIENT_ID", "KAVOR_ACCESS_CLIENT_ID"}}},
      {nullptr,
       nullptr,
       file("cfg-id", ""),
       {},
       {{"access.client_id", "access.client_secret", "KAVOR_ACCESS_CLIENT_SECRET"}}},
      {nullptr,
       nullptr,
       file(" ", "cfg-secret"),
       {},
       {{"access.client_secret", "access.client_id", "KAVOR_ACCESS_CLIENT_ID"}}},
  };
  for (const auto& c : cases) {
    ScopedEnv id("KAVOR_ACCESS_CLIENT_ID", c.env_id);
    ScopedEnv secret("KAVOR_ACCESS_CLIENT_SECRET", c.env_secret);
    auto resolved = access::resolve(c.config);
    std::string label =
        std::string(c.env_id ? c.env_id : "-") + "/" + (c.env_secret ? c.env_secret : "-") + "/" + c.config.client_id;
    if (c.halved) {
      ASSERT_FALSE(resolved) << label;
      EXPECT_EQ(resolved.error().kind, Kind::Halved);
      EXPECT_EQ(resolved.error().present, (*c.halved)[0]) << label;
      EXPECT_EQ(resolved.error().missing, (*c.halved)[1]) << label;
      EXPECT_EQ(resolved.error().missing_env, (*c.halved)[2]) << label;
    } else if (c.token) {
      ASSERT_TRUE(resolved && *resolved) << label;
      EXPECT_EQ((*resolved)->client_id, c.token->first) << label;
      // EXPECT_TRUE reports the expression's text on a mismatch, where EXPECT_EQ would try to
      // print both `Secret` operands.
      EXPECT_TRUE((*resolved)->client_secret == proto::Secret(c.token->second)) << label;
    } else {
      ASSERT_TRUE(resolved) << label;
      EXPECT_FALSE(*resolved) << label;
    }
  }
}

TEST(AccessResolve, MessagesNameTheHalvesButNoValue) {
  ScopedEnv id("KAVOR_ACCESS_CLIENT_ID", nullptr);
  ScopedEnv secret("KAVOR_ACCESS_CLIENT_SECRET", nullptr);
  auto halved = access::resolve(file("visible-id-zq", ""));
  ASSERT_FALSE(halved);
  EXPECT_EQ(halved.error().message(),
            "a Cloudflare Access service token needs both halves, and only the access.client_id "
            "is set. Set access.client_secret as well \u2014 in the [access] table of kavor.toml, "
            "or as the environment variable KAVOR_ACCESS_CLIENT_SECRET \u2014 or clear both to "
            "dial without a token, then restart the node. Sending one half is the same as "
            "sending none: Access answers 403 and this node never joins.");

  // The hex escape stops at `r`, which is no hex digit, so the secret holds the single byte 0x7f
  // after `sec`.
  auto bad = access::headers(file("id", "sec\x7fret-zq"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "the Cloudflare Access client secret contains a character that cannot be sent in an "
            "HTTP header \u2014 most often a newline or a quote picked up by pasting. Re-copy it "
            "from the Cloudflare dashboard. Its value is deliberately not shown here.");
}

// A newline at the end passes because trimming removes it first; the one inside `i\nd` survives
// trimming and is refused. Tabs and bytes above 0x7f pass.
TEST(AccessHeaders, OnlySendableBytesTravel) {
  ScopedEnv id("KAVOR_ACCESS_CLIENT_ID", nullptr);
  ScopedEnv secret("KAVOR_ACCESS_CLIENT_SECRET", nullptr);
  // When both values are bad, the client id is the one reported. The zero-byte row gives
  // std::string the length 7; without it the literal would end at the zero and leave `sec`, which
  // is sendable.
  struct Case {
    AccessFile config;
    std::optional<std::string> bad_field;
  } cases[] = {
      {file("id-from-paste\n", "secret"), std::nullopt},
      {file("id\twith tab", "sec\tret"), std::nullopt},
      {file("i\nd", "secret"), "client id"},
      {file("i\rd", "sec\x01ret"), "client id"},
      {file("id", "sec\x7fret"), "client secret"},
      {file("id", std::string("sec\0ret", 7)), "client secret"},
      {file("\xc3\xa9t\xc3\xa9", "secret"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto headers = access::headers(c.config);
    auto checked = access::check(c.config);
    // `check` and `headers` must agree on each row, down to the error text, so a config that one
    // accepts is not refused by the other.
    EXPECT_EQ(checked.has_value(), headers.has_value());
    if (c.bad_field) {
      ASSERT_FALSE(headers);
      EXPECT_EQ(headers.error().kind, Kind::Unsendable);
      EXPECT_EQ(headers.error().field, *c.bad_field);
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), headers.error().message());
    } else {
      ASSERT_TRUE(headers);
      ASSERT_EQ(headers->size(), 2u);
      EXPECT_EQ((*headers)[0].name, "cf-access-client-id");
      EXPECT_EQ((*headers)[1].name, "cf-access-client-secret");
      EXPECT_EQ((*headers)[0].value.expose().find('\n'), std::string::npos);
    }
  }
}

TEST(AccessWebsocket, SetsOrReplacesTheHeadersOnTheHandshake) {
  ScopedEnv id("KAVOR_ACCESS_CLIENT_ID", nullptr);
  ScopedEnv secret("KAVOR_ACCESS_CLIENT_SECRET", nullptr);
  namespace http = boost::beast::http;
  // The returned setter holds the request by reference, so the request must outlive it. `set`
  // replaces a field of the same name.
  auto set_on = [](http::request<http::empty_body>& request) {
    return [&request](std::string_view name, std::string_view value) { request.set(name, value); };
  };

  http::request<http::empty_body> with_token;
  with_token.set("cf-access-client-id", "stale");
  ASSERT_TRUE(access::apply_ws(file("the-id\n", "the-secret"), set_on(with_token)));
  EXPECT_EQ(with_token["cf-access-client-id"], "the-id");
  EXPECT_EQ(with_token["cf-access-client-secret"], "the-secret");
  // Had the id been added instead of replaced, the stale one would make this three.
  EXPECT_EQ(std::distance(with_token.begin(), with_token.end()), 2);

  http::request<http::empty_body> without;
  ASSERT_TRUE(access::apply_ws(file("", ""), set_on(without)));
  EXPECT_EQ(without.begin(), without.end());

  // A failure must leave the request untouched: the id that is present may not be set before the
  // missing secret is noticed.
  http::request<http::empty_body> refused;
  auto error = access::apply_ws(file("the-id", ""), set_on(refused));
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().kind, Kind::Halved);
  EXPECT_EQ(refused.begin(), refused.end());
}

// A one-thread HTTP/1.1 server on 127.0.0.1 that records each request head. "/hop" answers with
// a redirect to "/landed"; anything else with 200.
class RecordingServer {
 public:
  // The listener comes first, so `serve` starts with a valid descriptor. The thread is started in
  // the body, not in an initialiser, because `serve` uses `mutex_` and `requests_`, which are
  // declared after `thread_` and so are built later.
  RecordingServer() {
    listener_ = testing::listen_loopback(port_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  // On Linux the shutdown makes a blocked `accept` return an error, which ends `serve`; otherwise
  // the join could wait forever. The join must come before the members that `serve` uses are
  // destroyed.
  ~RecordingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Gives a copy made under the lock, since the server thread may append while the caller reads.
  std::vector<std::string> requests() {
    std::lock_guard guard(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      char buffer[4096];
      // A head may arrive in pieces, so reading goes on until the blank line. Body bytes from the
      // same read stay in `head`, and a client that closes early is recorded with what it sent.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      {
        // Recorded before the reply goes out, so a client that has its answer finds its request in
        // `requests()`.
        std::lock_guard guard(mutex_);
        requests_.push_back(head);
      }
      // The spaces on both sides match the whole target, not a longer path that contains it.
      std::string reply = head.find(" /hop ") != std::string::npos
                              ? "HTTP/1.1 302 Found\r\nLocation: /landed\r\nContent-Length: 0\r\n"
                                "Connection: close\r\n\r\n"
                              : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// The control page's coordinator requests are where a token meets redirects.
long perform(const web::http::Request& request) {
  auto sent = web::http::send(request);
  EXPECT_TRUE(sent) << sent.error().message();
  // A failed send gives 0, which is no HTTP status, so the caller's comparison fails too.
  return sent ? sent->head.status : 0;
}

TEST(AccessRequest, ATokenTravelsOnlyToTheAddressedServer) {
  ScopedEnv id("KAVOR_ACCESS_CLIENT_ID", nullptr);
  ScopedEnv secret("KAVOR_ACCESS_CLIENT_SECRET", nullptr);
  RecordingServer server;
  auto request = web::coordinator_request(file("the-id", "the-secret"), "GET", server.url("/hop"));
  ASSERT_TRUE(request) << request.error().message();
  // A followed redirect could carry the token to whatever server the Location names. With a token
  // the 302 itself is the result, and `/landed` is not asked for.
  EXPECT_FALSE(request->follow_redirects);
  EXPECT_EQ(perform(*request), 302);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("GET /hop HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(seen[0].find("\r\ncf-access-client-id: the-id\r\n"), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find("\r\ncf-access-client-secret: the-secret\r\n"), std::string::npos);
}

TEST(AccessRequest, WithoutATokenNothingIsAddedAndRedirectsAreFollowed) {
  ScopedEnv id("KAVOR_ACCESS_CLIENT_ID", nullptr);
  // Blank here and blank in the file's id, so neither source holds even half a token and no halved
  // error may appear.
  ScopedEnv secret("KAVOR_ACCESS_CLIENT_SECRET", " ");
  RecordingServer server;
  auto request = web::coordinator_request(file(" ", ""), "POST", server.url("/hop"));
  ASSERT_TRUE(request);
  request->set_header("Content-Type", "application/json");
  request->body = "{}";
  EXPECT_EQ(perform(*request), 200);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].find("POST /hop HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(seen[0].find("Content-Type: application/json\r\n"), std::string::npos);
  // The method is left out because a client may turn a POST into a GET when it follows a 302.
  EXPECT_NE(seen[1].find(" /landed HTTP/1.1\r\n"), std::string::npos);
  for (const auto& head : seen) EXPECT_EQ(head.find("cf-access"), std::string::npos) << head;
}

TEST(AccessRequest, ARefusedTokenBuildsNothing) {
  ScopedEnv id("KAVOR_ACCESS_CLIENT_ID", nullptr);
  ScopedEnv secret("KAVOR_ACCESS_CLIENT_SECRET", nullptr);
  struct Case {
    AccessFile config;
    const char* starts;
  } cases[] = {
      {file("", "lonely-secret"), "a Cloudflare Access service token needs both halves"},
      {file("i\nd", "secret"), "the Cloudflare Access client id contains"},
  };
  for (const auto& c : cases) {
    // The error must come from building the request; nothing is sent, so this address is not
    // dialled.
    auto request = web::coordinator_request(c.config, "GET", "http://127.0.0.1:1/");
    ASSERT_FALSE(request);
    EXPECT_TRUE(request.error().message().starts_with(c.starts)) << request.error().message();
    EXPECT_EQ(request.error().message().find("secret\""), std::string::npos);
  }
}

}  // namespace
}  // namespace kavor
