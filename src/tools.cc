/*
 * Answers a model's web search call with text the model can read, whether the search worked, found
 * nothing or could not be made. `run` settles the call's name and arguments first, then asks
 * either the configured JSON service or, when none is set, DuckDuckGo's lite page. Both paths hand
 * back a `Searched`, whose failure reason or results become the sentences of a `ToolOutcome`. Text
 * from outside is repaired to well-formed UTF-8 before it is parsed or quoted, and cut to length
 * before it is passed on. The functions share no mutable state.
 */
#include "tools.h"

#include <chrono>
#include <variant>

#include "config.h"
#include "quote.h"
#include "text/utf8.h"
#include "web/http.h"
#include "web/text.h"

namespace kavor::tools {

using web::trim;
using json = nlohmann::json;

namespace {

// Used both to offer the tool and to check a call's name, so the two cannot drift apart.
constexpr std::string_view tool_name = "web_search";
// Caps both the parsing of replies and the list shown to the model.
constexpr std::size_t max_results = 5;
constexpr auto search_time_limit = std::chrono::seconds(10);

// `failure` decides: when it is set, `run` ignores `found`. An empty `found` without a failure
// means that the search worked and had no results.
struct Searched {
  std::vector<Found> found;
  std::optional<std::string> failure;
};

// For calls turned down before a search is made, hence the empty query and the zero count.
ToolOutcome refused(std::string content) { return ToolOutcome{{}, std::move(content), 0, false}; }

// The query of a call, or the reason it cannot be used.
std::variant<std::string, std::string> settle_query(std::string_view arguments) {
  using Out = std::variant<std::string, std::string>;
  // Both alternatives are strings, so they are built and told apart by index: 0 holds the query, 1
  // the reason.
  std::string_view text = trim(arguments);
  if (text.empty()) return Out(std::in_place_index<1>, "it arrived with no arguments");
  json value;
  try {
    value = json::parse(text);
  } catch (const json::exception& e) {
    return Out(std::in_place_index<1>, "its arguments are not JSON (" + std::string(e.what()) + ")");
  }
  const json* member = nullptr;
  if (value.is_object()) {
    // "query" wins over "q" whenever it is present, even if its value then turns out not to be
    // usable.
    if (value.contains("query"))
      member = &value["query"];
    else if (value.contains("q"))
      member = &value["q"];
  }
  // `member` is still null when the JSON is not an object, so a bare string such as "cats" is
  // refused as having no "query".
  if (member && member->is_string()) {
    std::string query(trim(member->get_ref<const std::string&>()));
    if (!query.empty()) return Out(std::in_place_index<0>, query);
  }
  return Out(std::in_place_index<1>, "it has no \"query\" argument");
}

web::http::Request search_get(std::string url, const std::string& query) {
  web::http::Request request;
  request.url = std::move(url);
  request.headers.emplace_back("user-agent", user_agent());
  request.query.emplace_back("q", query);
  request.timeout = search_time_limit;
  return request;
}

Searched search_service(const std::string& configured, const std::string& query) {
  // Trailing slashes go, so that a base written with or without one gives the same "/search" path.
  std::string base(trim(configured));
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto request = search_get(base + "/search", query);
  request.query.emplace_back("format", "json");
  auto answer = web::http::send(request);
  if (!answer) return {{}, base + " could not be reached (" + answer.error().message() + ")"};
  long status = answer->head.status;
  if (status >= 400) {
    // The status alone is reason enough to fail, so a body that could not be read just leaves the
    // excerpt out.
    std::string body = answer->read_error ? std::string() : utf8::lossy(answer->body);
    return {{}, base + " answered HTTP " + std::to_string(status) + excerpt_suffix(body)};
  }
  if (answer->read_error) return {{}, "the reply from " + base + " could not be read (" + *answer->read_error + ")"};
  // The repair has to come before the parse, because the JSON parser rejects ill-formed UTF-8; one
  // bad byte in a snippet would otherwise cost the whole reply.
  std::string body = utf8::lossy(answer->body);
  json value;
  try {
    value = json::parse(body);
  } catch (const json::exception&) {
    return {{}, "the search service replied with something that is not JSON" + excerpt_suffix(body)};
  }
  if (!value.is_object() || !value.contains("results") || !value["results"].is_array())
    return {{}, "the search service replied with JSON that has no \"results\" list" + excerpt_suffix(body)};
  // An empty list is not a failure here; it reaches the model as "no results".
  return {parse_searxng(value["results"]), std::nullopt};
}

Searched search_lite(const std::string& lite_url, const std::string& query) {
  auto answer = web::http::send(search_get(lite_url, query));
  if (!answer) return {{}, "DuckDuckGo could not be reached (" + answer.error().message() + ")"};
  if (answer->head.status >= 400) return {{}, "DuckDuckGo answered HTTP " + std::to_string(answer->head.status)};
  if (answer->read_error) return {{}, "the reply from DuckDuckGo could not be read (" + *answer->read_error + ")"};
  LiteRead read = parse_lite(utf8::lossy(answer->body));
  return {std::move(read.found), std::move(read.failure)};
}

// The first double- or single-quoted href value of a tag whose "h" starts the tag or follows
// white space.
std::optional<std::string> href_of(std::string_view tag) {
  // The whole tag is searched for a double-quoted value first, so that one wins even over an
  // earlier single-quoted one.
  for (char q : {'"', '\''}) {
    std::string marker = std::string("href=") + q;
    std::size_t from = 0;
    while (true) {
      std::size_t at = tag.find(marker, from);
      if (at == std::string_view::npos) break;
      from = at + 1;
      // Skips names that merely end in "href", such as "data-href"; the search then resumes one
      // byte further on.
      if (at != 0 && !web::space_ends_at(tag, at)) continue;
      std::size_t start = at + marker.size();
      std::size_t end = tag.find(q, start);
      if (end == std::string_view::npos) continue;
      return std::string(tag.substr(start, end - start));
    }
  }
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%" escapes and keeps a "%" without two hex digits after it as it stands; "+" is not
// turned into a space. "%3A" gives 3 * 16 + 10 = 58, which is ":". The UTF-8 repair waits until
// all bytes are collected, because one character may be spread over several escapes, as in
// "%C3%A9".
std::string percent_decode(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return utf8::lossy(bytes);
}

// Gets the target out of a redirect link's "uddg" parameter; other links keep their own address.
// The order matters: entities first, so that "&amp;" becomes the "&" that ends the value, and
// percent escapes after the cut, so that an escaped "&" stays in the target. "uddg=a%26b&amp;x=1"
// becomes "uddg=a%26b&x=1", is cut to "a%26b" and ends as "a&b".
std::string link_of(const std::string& href) {
  std::string link = decode_entities(href);
  if (auto at = link.find("uddg="); at != std::string::npos) {
    std::string_view rest = std::string_view(link).substr(at + 5);
    link = percent_decode(rest.substr(0, rest.find('&')));
  }
  // A link without a scheme is given https, so that the model can cite it whole.
  if (link.size() >= 2 && link.starts_with("//")) link = "https:" + link;
  return link;
}

// Goes through the text once and does not look again at what it has put in. `from` must not be
// empty: an empty match would never move `at` forward.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    std::size_t next = text.find(from, at);
    if (next == std::string::npos) break;
    out.append(text, at, next - at);
    out += to;
    at = next + from.size();
  }
  out.append(text, at);
  return out;
}

ToolOutcome format_results(const std::string& query, const std::vector<Found>& found) {
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < found.size() && i < max_results; ++i) {
    std::string title = clip(found[i].title, 120);
    std::string url = clip(found[i].url, 200);
    std::string snippet = clip(found[i].snippet, 240);
    // Numbers come from the entries kept, not from `i`, so they stay consecutive: if the second of
    // three results is dropped here, the third is shown as 2.
    if (title.empty() && url.empty()) continue;
    entries.push_back(std::to_string(entries.size() + 1) + ". " + (title.empty() ? "(no title)" : title) + "\n   " +
                      (url.empty() ? "(no link)" : url) + "\n   " + (snippet.empty() ? "(no snippet)" : snippet));
  }
  // A search that found nothing still counts as done (true), unlike one that failed in `run`.
  if (entries.empty())
    return {query,
            "Web search for " + kavor::quoted(query) +
                " returned no results. Say that you searched and found nothing; do not fill the gap "
                "from memory.",
            0, true};
  std::string joined;
  for (const auto& e : entries) {
    if (!joined.empty()) joined += "\n\n";
    joined += e;
  }
  std::string content = "Web search results for " + kavor::quoted(query) + " (" + std::to_string(entries.size()) +
                        " shown):\n\n" + joined +
                        "\n\nThese snippets are everything that was retrieved.\nANSWER THE QUESTION in your first "
                        "sentence, using the value from the snippets. Do not list the results and do not tell the "
                        "person to check the links.\nCopy numbers EXACTLY as they appear, keeping the unit attached — "
                        "\"56°F\" is not \"56°\", and a figure whose unit you dropped is worse than no figure.\nIf the "
                        "snippets do not actually contain the answer, say that plainly instead of offering the nearest "
                        "thing you found. State nothing they do not support, and cite only the links above.";
  return {query, std::move(content), entries.size(), true};
}

}  // namespace

// `lite_url` is not taken from the configuration and keeps the value `Search` starts with.
Search Search::from_config(const Config& config) {
  Search search;
  search.url = config.search_url;
  search.enabled = config.search_enabled;
  return search;
}

std::string user_agent() { return "kavor-node/0.0.0 (+" + std::string(project_site) + ")"; }

// Gives an empty list when search is off, so the tool is not offered; `run` checks the switch
// again, since a call may arrive all the same. The schema names just "query", though
// `settle_query` also takes "q".
json definitions(const Search& search) {
  json tools = json::array();
  if (!search.enabled) return tools;
  tools.push_back({
      {"type", "function"},
      {"function",
       {{"name", tool_name},
        {"description",
         "Look something up on the web. Use this for anything that depends on today's date, or on "
         "a price, rate, release, version or event you cannot verify from your own training. "
         "Returns a few titles, links and snippets."},
        {"parameters",
         {{"type", "object"},
          {"properties", {{"query", {{"type", "string"}, {"description", "What to search for, in plain words."}}}}},
          {"required", json::array({"query"})}}}}},
  });
  return tools;
}

// The checks run from switch to name to arguments, and a call that fails one of them causes no
// network request. Each refusal tells the model what to do next, so that it does not answer as if
// it had looked something up.
ToolOutcome run(const Search& search, std::string_view name, std::string_view arguments) {
  if (!search.enabled)
    return refused(
        "Web search is switched off on this machine. You cannot look anything up. Say so rather "
        "than answering from memory.");
  if (name != tool_name)
    return refused("There is no tool called " + kavor::quoted(name) + " on this machine. The only tool available is " +
                   kavor::quoted(tool_name) + ". Answer without it, and say so if the question needed a lookup.");
  auto settled = settle_query(arguments);
  if (settled.index() == 1)
    return refused("The web_search call could not be used: " + std::get<1>(settled) +
                   ". It takes one argument, \"query\", holding the text to search for.");
  // The shortened query is the one that is sent, and also the one reported back.
  std::string query = clip(std::get<0>(settled), 300);
  Searched searched =
      trim(search.url).empty() ? search_lite(search.lite_url, query) : search_service(search.url, query);
  if (searched.failure)
    return {query,
            "The web search did not happen: " + *searched.failure +
                ". You have no results. Tell the person the lookup failed rather than answering "
                "from memory.",
            0, false};
  return format_results(query, searched.found);
}

// Joins the words with single spaces, then cuts by characters rather than bytes. The "…" comes on
// top of `max`: "a  bcd" with a `max` of 3 becomes "a bcd", then "a b…".
std::string clip(std::string_view text, std::size_t max) {
  std::string joined;
  for (auto word : web::split_whitespace(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  if (utf8::char_count(joined) <= max) return joined;
  std::size_t chars = 0, cut = 0;
  while (cut < joined.size()) {
    // Continuation bytes are passed over uncounted, and the loop stops only at the start of a
    // character, so the cut cannot split one.
    if ((static_cast<unsigned char>(joined[cut]) & 0xC0) != 0x80) {
      if (chars == max) break;
      ++chars;
    }
    ++cut;
  }
  return joined.substr(0, cut) + "…";
}

// Takes the first `start` and the first `end` after it. Nothing comes back when either is missing;
// an empty string means that they adjoin.
std::optional<std::string> between(std::string_view text, std::string_view start, std::string_view end) {
  std::size_t a = text.find(start);
  if (a == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(a + start.size());
  std::size_t b = rest.find(end);
  if (b == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, b));
}

std::string strip_tags(std::string_view html) {
  std::string out;
  bool in_tag = false;
  for (char c : html) {
    if (c == '<')
      in_tag = true;
    else if (c == '>')
      in_tag = false;
    else if (!in_tag)
      out += c;
  }
  // Entities are decoded after the tags are gone, so that an escaped "&lt;b&gt;" survives as the
  // text "<b>" instead of being dropped as a tag.
  return decode_entities(out);
}

std::string decode_entities(std::string_view text) {
  std::string out(text);
  out = replace_all(std::move(out), "&amp;", "&");
  out = replace_all(std::move(out), "&lt;", "<");
  out = replace_all(std::move(out), "&gt;", ">");
  out = replace_all(std::move(out), "&quot;", "\"");
  out = replace_all(std::move(out), "&#x27;", "'");
  out = replace_all(std::move(out), "&#39;", "'");
  // A plain space, so that `trim` and `clip` treat it like other white space.
  out = replace_all(std::move(out), "&nbsp;", " ");
  return out;
}

// Empty for blank text, so callers can append it without checking.
std::string excerpt_suffix(std::string_view text) {
  std::string clipped = clip(text, 160);
  if (clipped.empty()) return {};
  return ", which began: " + kavor::quoted(clipped);
}

std::vector<Found> parse_searxng(const json& results) {
  std::vector<Found> found;
  auto text = [](const json& item, const char* key) -> std::string {
    // A missing field, or one that is not a string, reads as empty instead of throwing;
    // `format_results` later drops items with neither title nor link.
    if (item.is_object() && item.contains(key) && item[key].is_string()) return item[key].get<std::string>();
    return {};
  };
  for (const auto& item : results) {
    if (found.size() == max_results) break;
    Found f{text(item, "title"), text(item, "url"), text(item, "content")};
    if (f.snippet.empty()) f.snippet = text(item, "snippet");
    found.push_back(std::move(f));
  }
  return found;
}

// Cuts the page into pieces that run from one "<a " to the next, so a snippet found in a piece
// belongs to the link that opens it. Links without the result class, a quoted href or a title are
// skipped.
LiteRead parse_lite(std::string_view body) {
  LiteRead read;
  constexpr std::string_view marker = "<a ";
  std::size_t at = body.find(marker);
  while (at != std::string_view::npos && read.found.size() < max_results) {
    std::size_t start = at + marker.size();
    std::size_t next = body.find(marker, start);
    std::string_view piece = body.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    // Moved on before the checks below, because their `continue` would otherwise meet the same
    // link again.
    at = next;
    std::string_view tag = piece.substr(0, piece.find('>'));
    if (tag.find("class=\"result-link\"") == std::string_view::npos &&
        tag.find("class='result-link'") == std::string_view::npos)
      continue;
    auto href = href_of(tag);
    if (!href) continue;
    auto raw_title = between(piece, ">", "</a>");
    if (!raw_title) continue;
    std::string title(trim(strip_tags(*raw_title)));
    if (title.empty()) continue;
    auto raw_snippet = between(piece, "class=\"result-snippet\">", "</td>");
    if (!raw_snippet) raw_snippet = between(piece, "class='result-snippet'>", "</td>");
    std::string snippet = raw_snippet ? std::string(trim(strip_tags(*raw_snippet))) : std::string();
    read.found.push_back({std::move(title), link_of(*href), std::move(snippet)});
  }
  // One snippet is enough to accept the page. With none, even if titles were found, the page
  // counts as unreadable, so that a block or changed markup is not passed off as a search without
  // results.
  bool any_snippet = false;
  for (const auto& f : read.found) any_snippet = any_snippet || !f.snippet.empty();
  if (any_snippet) return read;
  if (body.find("anomaly-modal") != std::string_view::npos)
    read.failure =
        "DuckDuckGo answered with a bot check instead of results — they are rate-limiting this "
        "machine, and searches from here will keep failing for a while";
  else
    read.failure = "DuckDuckGo answered with " + std::to_string(body.size()) +
                   " bytes this node could not read as results (found " + std::to_string(read.found.size()) +
                   " with a title, none with a snippet). Their lite page is scraped HTML rather than "
                   "a published API, so this is what a change to their markup looks like";
  return read;
}

}  // namespace kavor::tools
