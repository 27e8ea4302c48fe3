// The one tool the chat proxy offers a model: `web_search`. A call always yields text for the
// model that says what happened (results, no results, a refusal or a failure) plus three facts
// for the page; no failure escapes `run`.
//
// Searches block on the network (10 s limit each): call `run` from the chat worker on the
// blocking pool. Everything here shares nothing and is safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavor {
struct Config;
}

namespace kavor::tools {

// The DuckDuckGo Lite page searched when no service address is configured.
inline constexpr std::string_view lite_page_url = "https://lite.duckduckgo.com/lite/";
// The project's public site, named in the user agent.
inline constexpr std::string_view project_site = "https://github.com/kavor-node/kavor-node";

struct Search {
  std::string url;  // a SearXNG-style service; empty means the Lite page
  bool enabled = false;
  std::string lite_url = std::string(lite_page_url);

  // The config's `search_url` and `search_enabled`.
  static Search from_config(const Config& config);
};

struct Found {
  std::string title;
  std::string url;
  std::string snippet;
};

struct ToolOutcome {
  std::string query;    // as run; empty when the call was refused before a query was settled
  std::string content;  // the tool message for the model
  std::size_t results = 0;
  bool ok = false;
};

// The tool list for the model: the web_search definition when enabled, else an empty array.
nlohmann::json definitions(const Search& search);

// Runs one tool call the model made.
ToolOutcome run(const Search& search, std::string_view name, std::string_view arguments);

// "kavor-node/0.0.0 (+<project site>)".
std::string user_agent();

// White space collapsed; longer than `max` characters is cut to `max` and "…" appended.
std::string clip(std::string_view text, std::size_t max);
// The text between the first `start` and the first `end` after it.
std::optional<std::string> between(std::string_view text, std::string_view start, std::string_view end);
// Tags dropped, then `decode_entities`.
std::string strip_tags(std::string_view html);
// The seven entities the Lite page uses, each replaced once over the whole text.
std::string decode_entities(std::string_view text);
// ", which began: \"…\"" with the clipped text, or empty text.
std::string excerpt_suffix(std::string_view text);
// The first five results of a SearXNG answer (`results` must be an array).
std::vector<Found> parse_searxng(const nlohmann::json& results);
// The results of a Lite page, or why it could not be read.
struct LiteRead {
  std::vector<Found> found;
  std::optional<std::string> failure;
};
LiteRead parse_lite(std::string_view body);

}  // namespace kavor::tools
