// The web search tool: its text helpers, its refusals, and both backends against fake services
// on 127.0.0.1 (a SearXNG-style JSON service and a Lite results page).
#include <gtest/gtest.h>

#include "tools.h"
#include "web/fake_http.h"

namespace kavor::tools {
namespace {

using testing::FakeHttp;
using testing::http_answer;
using testing::Recorded;
using testing::Reply;

// Checks the web search tool from its text helpers up to whole calls, comparing the exact wording
// handed back to the model. A call enters through run with a Search, a tool name and raw JSON
// arguments, and comes back as a ToolOutcome holding the content, the query as searched, a result
// count and an ok flag. An empty service base selects the Lite page, a filled one the JSON
// service. The fake services answer from local variables captured by reference, so a test sets the
// body first and then calls run.
TEST(SearchHelpers, Table) {
  EXPECT_EQ(clip("  a \n\t b\u00a0c  ", 10), "a b c");
  // The limit counts characters of the text, and the ellipsis comes on top of it: a limit of 3
  // gives four characters here. Below, "ééé" is six bytes in UTF-8 yet passes uncut.
  EXPECT_EQ(clip("abcdef", 3), "abc…");
  EXPECT_EQ(clip("ééé", 3), "ééé");
  EXPECT_EQ(clip(" \n ", 3), "");
  EXPECT_EQ(between("x<a>b</a>c</a>", ">", "</a>"), "b");
  EXPECT_EQ(between("abc", "x", "c"), std::nullopt);
  EXPECT_EQ(between("abc", "a", "x"), std::nullopt);
  // These two lines pin the decoding order. "&amp;amp;" loses one level only, while "&amp;lt;"
  // first becomes "&lt;" and then "<", so the ampersand has to be handled before the angle
  // brackets and its own output not scanned again for ampersands.
  EXPECT_EQ(decode_entities("Fish &amp;amp; chips"), "Fish &amp; chips");
  EXPECT_EQ(decode_entities("&amp;lt;"), "<");
  EXPECT_EQ(decode_entities("&quot;&#x27;&#39;&nbsp;&copy;"), "\"'' &copy;");
  // Tags go before entities are decoded; in the other order the escaped "<b>" would be removed as
  // markup. A stray ">" is dropped as well, and the spaces around it are not merged.
  EXPECT_EQ(strip_tags("a &lt;b&gt; <i>c</i>"), "a <b> c");
  EXPECT_EQ(strip_tags("x > y"), "x  y");
  EXPECT_EQ(excerpt_suffix("  "), "");
  EXPECT_EQ(excerpt_suffix("{\"answers\": []}"), ", which began: \"{\\\"answers\\\": []}\"");
  EXPECT_EQ(user_agent(), "kavor-node/0.0.0 (+" + std::string(project_site) + ")");
}

TEST(SearchTool, Definitions) {
  EXPECT_EQ(definitions(Search{"", false}).dump(), "[]");
  auto tools = definitions(Search{"", true});
  ASSERT_EQ(tools.size(), 1u);
  std::string description = tools[0]["function"]["description"];
  // Pins the length in bytes, so a rewording of the description that changes its length has to
  // change this number too.
  EXPECT_EQ(description.size(), 212u);
  EXPECT_EQ(tools[0]["function"]["parameters"]["required"], nlohmann::json::array({"query"}));
}

TEST(SearchTool, Refusals) {
  struct Case {
    bool enabled;
    std::string name, arguments, content;
  };
  // The name match is case-sensitive. A "query" of the wrong type is neither converted nor
  // replaced by "q", although "q" alone is accepted in the ConfiguredService test; a blank query
  // counts as a missing one.
  const Case cases[] = {
      {false, "web_search", R"({"query":"x"})",
       "Web search is switched off on this machine. You cannot look anything up. Say so rather than answering from "
       "memory."},
      {true, "Web_search", R"({"query":"x"})",
       "There is no tool called \"Web_search\" on this machine. The only tool available is \"web_search\". Answer "
       "without it, and say so if the question needed a lookup."},
      {true, "web_search", " \n ",
       "The web_search call could not be used: it arrived with no arguments. It takes one argument, \"query\", "
       "holding the text to search for."},
      {true, "web_search", R"({"query":5,"q":"weather"})",
       "The web_search call could not be used: it has no \"query\" argument. It takes one argument, \"query\", "
       "holding the text to search for."},
      {true, "web_search", R"({"query":"  "})",
       "The web_search call could not be used: it has no \"query\" argument. It takes one argument, \"query\", "
       "holding the text to search for."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    ToolOutcome out = run(Search{"http://127.0.0.1:1", c.enabled}, c.name, c.arguments);
    EXPECT_EQ(out.content, c.content);
    EXPECT_EQ(out.query, "");
    EXPECT_EQ(out.results, 0u);
    EXPECT_FALSE(out.ok);
  }
  // The parser's own message follows the parenthesis, so only the start is compared: rfind with
  // position 0 returns 0 exactly when the text begins with the prefix.
  ToolOutcome bad = run(Search{"http://127.0.0.1:1", true}, "web_search", "{nope");
  EXPECT_EQ(bad.content.rfind("The web_search call could not be used: its arguments are not JSON (", 0), 0u);
}

TEST(SearchTool, ConfiguredService) {
  std::string reply_body;
  int reply_status = 200;
  FakeHttp service(
      [&](const Recorded&, Reply& reply) { reply.send(http_answer(reply_status, "application/json", reply_body)); });
  // The extra slashes must be trimmed before "/search" is appended, as the recorded target below
  // shows.
  Search search{service.base() + "///", true};

  // Six entries give four results. An empty "content" falls back to "snippet", a numeric title
  // reads as missing, and the entry with nothing in it is dropped but still uses one of the five
  // places, so T6 is not reached.
  reply_body = R"({"results":[{"title":"T1","url":"http://x/1","content":""  ,"snippet":"s1"},)"
               R"({"title":7,"url":"http://x/2","content":"c2"},{"title":"","url":""},)"
               R"({"title":"T4"},{"title":"T5"},{"title":"T6 never read"}]})";
  std::string long_query(400, 'q');
  // The padding is trimmed and the 400 characters are cut to 300 plus an ellipsis. That clipped
  // text is both reported and sent; %E2%80%A6 in the target is the ellipsis in UTF-8.
  ToolOutcome out = run(search, "web_search", "{\"q\":\"  " + long_query + "  \"}");
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.query, std::string(300, 'q') + "…");
  EXPECT_EQ(out.results, 4u);
  EXPECT_EQ(out.content.substr(0, out.content.find("\n\nThese snippets")),
            "Web search results for \"" + out.query +
                "\" (4 shown):\n\n1. T1\n   http://x/1\n   s1\n\n"
                "2. (no title)\n   http://x/2\n   c2\n\n3. T4\n   (no link)\n   (no snippet)\n\n"
                "4. T5\n   (no link)\n   (no snippet)");
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/search?q=" + std::string(300, 'q') + "%E2%80%A6&format=json");
  EXPECT_EQ(seen[0].header("user-agent"), user_agent());

  struct Case {
    int status;
    std::string body;
    std::string content;
    bool ok;
  };
  const std::string base = service.base();
  // An empty "results" list is a search that worked and found nothing, so ok stays true; a missing
  // list, a body that is not JSON or an HTTP error means no search took place.
  const Case cases[] = {
      {200, R"({"results":[]})",
       "Web search for \"w\" returned no results. Say that you searched and found nothing; do not fill the gap from "
       "memory.",
       true},
      {200, R"({"answers":[]})",
       "The web search did not happen: the search service replied with JSON that has no \"results\" list, which "
       "began: \"{\\\"answers\\\":[]}\". You have no results. Tell the person the lookup failed rather than answering "
       "from memory.",
       false},
      {200, "<html>",
       "The web search did not happen: the search service replied with something that is not JSON, which began: "
       "\"<html>\". You have no results. Tell the person the lookup failed rather than answering from memory.",
       false},
      {503, "",
       "The web search did not happen: " + base +
           " answered HTTP 503. You have no results. Tell the "
           "person the lookup failed rather than answering from memory.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    reply_status = c.status;
    reply_body = c.body;
    ToolOutcome o = run(search, "web_search", R"({"query":"w"})");
    EXPECT_EQ(o.content, c.content);
    EXPECT_EQ(o.ok, c.ok);
    // Unlike the refusals, a failed lookup still reports its query, because the arguments were
    // usable.
    EXPECT_EQ(o.query, "w");
    EXPECT_EQ(o.results, 0u);
  }
}

TEST(SearchTool, UnreachableServiceNamesItsBase) {
  FakeHttp closed([](const Recorded&, Reply&) {});
  std::string base = closed.base();
  ToolOutcome out = run(Search{"http://127.0.0.1:1///", true}, "web_search", R"({"query":"w"})");
  EXPECT_EQ(out.content.rfind("The web search did not happen: http://127.0.0.1:1 could not be reached (", 0), 0u)
      << out.content;
  EXPECT_FALSE(out.ok);
}

// Builds one hit as two table rows, link and snippet apart, so the reader has to pair them. The
// arguments go in unescaped; callers write their own entities.
std::string lite_result(const std::string& href, const std::string& title, const std::string& snippet) {
  return "<tr><td><a rel=\"nofollow\" href=\"" + href + "\" class='result-link'>" + title +
         "</a></td></tr>\n<tr><td class='result-snippet'>" + snippet + "</td></tr>\n";
}

TEST(SearchTool, LitePage) {
  std::string page;
  FakeHttp lite([&](const Recorded&, Reply& reply) { reply.send(http_answer(200, "text/html", page)); });
  Search search{"", true, lite.base() + "/lite/"};

  page = "<html><a href=\"/settings\">settings</a>" +
         lite_result("//duckduckgo.com/l/?uddg=http%3A%2F%2F192.0.2.7%2Fa%20b&amp;rut=x", "First <b>one</b>",
                     "Fish &amp;amp; chips") +
         lite_result("//192.0.2.7/x", "Second", "") + lite_result("/x", "Third", "t") +
         "<a class=\"result-link\" xhref=\"/no\">no href</a>" + lite_result("/4", "Fourth", "4") +
         lite_result("/5", "Fifth", "5") + lite_result("/6", "Sixth", "6");
  ToolOutcome out = run(search, "web_search", R"({"query":"fish"})");
  ASSERT_TRUE(out.ok) << out.content;
  EXPECT_EQ(out.results, 5u);
  EXPECT_NE(out.content.find("1. First one\n   http://192.0.2.7/a b\n   Fish &amp; chips"), std::string::npos)
      << out.content;
  EXPECT_NE(out.content.find("2. Second\n   https://192.0.2.7/x\n   (no snippet)"), std::string::npos);
  EXPECT_NE(out.content.find("3. Third\n   /x\n   t"), std::string::npos);
  EXPECT_NE(out.content.find("5. Fifth"), std::string::npos);
  EXPECT_EQ(out.content.find("Sixth"), std::string::npos);
  EXPECT_EQ(lite.requests()[0].target, "/lite/?q=fish");

  // One hit without a snippet is tolerated above, but when none has a snippet the page counts as
  // unreadable, even with two titles found.
  page = lite_result("/a", "Only a title", "") + lite_result("/b", "Another", "");
  out = run(search, "web_search", R"({"query":"fish"})");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.content, "The web search did not happen: DuckDuckGo answered with " + std::to_string(page.size()) +
                             " bytes this node could not read as results (found 2 with a title, none with a "
                             "snippet). Their lite page is scraped HTML rather than a published API, so this is what "
                             "a change to their markup looks like. You have no results. Tell the person the lookup "
                             "failed rather than answering from memory.");
  // The two titles are still on the page, so this also shows that the bot check is reported ahead
  // of the unreadable markup.
  page += "<div class=\"anomaly-modal\"></div>";
  out = run(search, "web_search", R"({"query":"fish"})");
  EXPECT_NE(out.content.find("DuckDuckGo answered with a bot check instead of results"), std::string::npos);
  EXPECT_EQ(out.query, "fish");
}

}  // namespace
}  // namespace kavor::tools
