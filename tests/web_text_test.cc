// The control page's field readers, head readers, answer framing and write guard.
#include <gtest/gtest.h>

#include "web/guard.h"
#include "web/text.h"

namespace kavor::web {
namespace {

TEST(WebText, QuoteEscapesControlsAndKeepsUnicode) {
  EXPECT_EQ(quote("a\"b\\c\nd\re\tf"), R"("a\"b\\c\nd\re\tf")");
  EXPECT_EQ(quote("\x1b"), R"("\u001b")");
  EXPECT_EQ(quote("\x7f é “q”"), "\"\x7f é “q”\"");
}

TEST(WebText, FieldReaders) {
  // Both readers run on each body, and std::nullopt means that reader must find nothing. No row
  // satisfies both: "52.1" in quotes is a string and never a number.
  struct Case {
    std::string body, key;
    std::optional<std::string> str;
    std::optional<double> num;
  };
  // These rows pin a scan, not a full JSON parse. In the third body the first quoted on is a value
  // followed by a comma, so the lookup gives up and never reaches the real key. A string ends at
  // the first quote, even an escaped one, so a\"b yields a and a backslash. A number stops at the
  // e, so 7.9e3 reads as 7.9.
  const Case cases[] = {
      {R"({"on": "true"})", "on", "true", std::nullopt},
      {R"({"lat":"52.1"})", "lat", "52.1", std::nullopt},
      {R"({"x":"on","on":"true"})", "on", std::nullopt, std::nullopt},
      {R"({"lat": 52.37403,"lon":4})", "lat", std::nullopt, 52.37403},
      {R"({"v":-1})", "v", std::nullopt, -1.0},
      {R"({"v":7.9e3})", "v", std::nullopt, 7.9},
      {R"({"v":-})", "v", std::nullopt, std::nullopt},
      {R"({"v":1.2.3})", "v", std::nullopt, std::nullopt},
      {R"({"v" :  "a\"b"})", "v", "a\\", std::nullopt},
      {R"({"v":"open)", "v", std::nullopt, std::nullopt},
      {R"({"v"  x:"a"})", "v", std::nullopt, std::nullopt},
      {"", "v", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto s = json_str(c.body, c.key);
    EXPECT_EQ(s ? std::optional<std::string>(std::string(*s)) : std::nullopt, c.str);
    EXPECT_EQ(json_num(c.body, c.key), c.num);
  }
  // What follows the key comes back unparsed, with the blanks skipped and the closing brace still
  // attached.
  EXPECT_EQ(after_key(R"({"k":  [1]})", "k"), "[1]}");
  EXPECT_EQ(find("abcabc", "ca"), 2u);
  EXPECT_EQ(find("abc", "x"), std::nullopt);
}

TEST(WebText, HeadReaders) {
  std::string head =
      "POST /api/x HTTP/1.1\r\nHost: a\r\nCONTENT-LENGTH: 12\r\ncontent-length: 99\r\n"
      "X:  one  \r\nx: two\r\n\r\n";
  // Names match in any case and the first of two lengths wins, so 12 is taken and 99 ignored.
  EXPECT_EQ(content_length(head), 12u);
  EXPECT_EQ(header_values(head, "x"), (std::vector<std::string>{"one", "two"}));
  // Zero also stands for a length that cannot be read, so a caller cannot tell abc or -5 from a
  // missing header. A leading plus is accepted.
  EXPECT_EQ(content_length("GET / HTTP/1.1\r\ncontent-length: abc\r\n\r\n"), 0u);
  EXPECT_EQ(content_length("GET / HTTP/1.1\r\ncontent-length : 5\r\n\r\n"), 0u);
  EXPECT_EQ(content_length("GET / HTTP/1.1\r\ncontent-length: +5 \r\n\r\n"), 5u);
  EXPECT_EQ(content_length("GET / HTTP/1.1\r\ncontent-length: -5\r\n\r\n"), 0u);
  // Runs of blanks and tabs both separate the parts; the method keeps its case and the query stays
  // in the path.
  auto line = request_line("get  /a?b\tHTTP/1.1\r\n\r\n");
  EXPECT_EQ(line.method, "get");
  EXPECT_EQ(line.path, "/a?b");
  EXPECT_EQ(request_line("\r\n\r\n").method, "");
}

TEST(WebText, AnswerFraming) {
  EXPECT_EQ(head_bytes(429, "application/json", "{}"),
            "HTTP/1.1 429 Error\r\ncontent-type: application/json\r\ncontent-length: 2\r\n"
            "cache-control: no-store\r\nx-frame-options: DENY\r\ncontent-security-policy: frame-ancestors 'none'\r\n"
            "connection: close\r\n\r\n{}");
  EXPECT_EQ(reason_phrase(431), "Request Header Fields Too Large");
}

// U+00A0 and U+3000 take several bytes in UTF-8, so trimming must work on whole characters. The
// inner blank stays.
TEST(WebText, TrimTakesUnicodeWhiteSpace) { EXPECT_EQ(trim("\u00a0 x y\u3000\n"), "x y"); }

TEST(WriteGuard, Table) {
  struct Case {
    std::string headers;
    std::uint64_t body;
    std::optional<int> status;
    std::string value;
  };
  const Case cases[] = {
      {"", 0, std::nullopt, ""},
      {"", 1, 415, "sent without a content type"},
      {"Content-Type: Application/JSON; charset=utf-8\r\n", 5, std::nullopt, ""},
      {"content-type: application/json\r\ncontent-type: application/json\r\n", 5, 415, "application/json"},
      {"content-type: text/plain;x\r\n", 5, 415, "text/plain"},
      {"content-type: text/plain\r\n", 0, std::nullopt, ""},
      {"origin: http://localhost:18090\r\nhost: 127.0.0.1:18090\r\n", 0, 403, "http://localhost:18090"},
      {"origin: http://127.0.0.1:18090\r\nhost: 127.0.0.1:18090\r\n", 0, std::nullopt, ""},
      {"origin: http://127.0.0.1\r\nhost: 127.0.0.1:80\r\n", 0, std::nullopt, ""},
      {"origin: null\r\nhost: 127.0.0.1:18090\r\n", 0, 403, "null"},
      {"origin: https://127.0.0.1:18090\r\nhost: 127.0.0.1:18090\r\n", 0, 403, "https://127.0.0.1:18090"},
      {"origin: http://evil.example\r\nhost: 127.0.0.1:18090\r\n", 0, 403, "http://evil.example"},
      {"origin: http://127.0.0.1:18090\r\n", 0, 403, "http://127.0.0.1:18090"},
      {"origin: http://127.0.0.1:18090\r\nhost: 127.0.0.1:18090\r\nhost: 127.0.0.1:18090\r\n", 0, 403,
       "http://127.0.0.1:18090"},
      {"origin: http://127.0.0.1:18090\r\nhost: 127.0.0.1:18091\r\n", 0, 403, "http://127.0.0.1:18090"},
      {"origin: http://[::1]:9\r\nhost: [::1]:9\r\n", 0, std::nullopt, ""},
      {"origin: http://LocalHost:9\r\nhost: localhost:9\r\n", 0, std::nullopt, ""},
      {"origin: http://127.9.9.9:9\r\nhost: 127.9.9.9:9\r\n", 0, std::nullopt, ""},
      {"origin: http://127.0.0.1:9\r\nhost: 127.0.0.1:9\r\n", 3, 415, "sent without a content type"},
  };
  for (const auto& c : cases) {
    // The first two rows have the same empty headers, so the body length is needed to tell them
    // apart.
    SCOPED_TRACE(c.headers + std::to_string(c.body));
    auto refusal = guard_write("POST / HTTP/1.1\r\n" + c.headers + "\r\n", c.body);
    // This must be an ASSERT: once both sides agree, a present refusal guarantees that c.status
    // can be dereferenced below.
    ASSERT_EQ(refusal.has_value(), c.status.has_value());
    if (!refusal) continue;
    EXPECT_EQ(refusal->status(), *c.status);
    EXPECT_EQ(refusal->value, c.value);
  }
}

TEST(WriteGuard, HostMustNameThePage) {
  struct Case {
    std::string headers;
    std::string address;
    std::uint16_t port;
    bool names_page;
  };
  const Case cases[] = {
      {"host: 127.0.0.1:18090\r\n", "127.0.0.1", 18090, true},
      {"Host: LOCALHOST:18090\r\n", "127.0.0.1", 18090, true},
      {"host: evil.example:18090\r\n", "127.0.0.1", 18090, false},
      {"host: 127.0.0.1.nip.io:18090\r\n", "127.0.0.1", 18090, false},
      {"host: 127.0.0.1:18091\r\n", "127.0.0.1", 18090, false},
      {"host: 127.0.0.1\r\n", "127.0.0.1", 18090, false},
      {"host: localhost\r\n", "127.0.0.1", 18090, false},
      {"host: 127.0.0.2:18090\r\n", "127.0.0.1", 18090, false},
      {"host: [::1]:18090\r\n", "127.0.0.1", 18090, false},
      {"host: [::1]:18090\r\n", "::1", 18090, true},
      {"host: 127.0.0.1:18090\r\n", "::1", 18090, false},
      {"", "127.0.0.1", 18090, false},
      {"host: 127.0.0.1:18090\r\nhost: 127.0.0.1:18090\r\n", "127.0.0.1", 18090, false},
      {"host: 127.0.0.1\r\n", "127.0.0.1", 80, true},
      {"host: localhost:80\r\n", "127.0.0.1", 80, true},
      {"host: evil.example\r\n", "127.0.0.1", 80, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers + c.address + " " + std::to_string(c.port));
    EXPECT_EQ(host_names_page("GET / HTTP/1.1\r\n" + c.headers + "\r\n", c.address, c.port), c.names_page);
  }
}

TEST(WriteGuard, RefusalTexts) {
  Refusal origin{Refusal::Kind::origin, "null"};
  EXPECT_EQ(origin.message(),
            "this page refuses changes that came from null. It is this machine's control page: only "
            "the page itself may change what this node does. If you meant to make this request, "
            "open http://127.0.0.1 and make it there.");
  // The value is set into the sentence after "that request was", which is why the guard's value
  // for an absent type reads "sent without a content type".
  Refusal type{Refusal::Kind::content_type, "text/plain"};
  EXPECT_EQ(type.message(),
            "this page only accepts application/json, and that request was text/plain. A request "
            "body in any other form is one a web page on another site could have sent on your "
            "behalf without you knowing.");
}

}  // namespace
}  // namespace kavor::web
