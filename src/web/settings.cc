/*
 * Turns the control page's settings posts into edits of the config file. Each endpoint checks that
 * the body is UTF-8, picks its fields out with the readers from web/text.h, and makes its change
 * inside the callback handed to `config::update`; a failure there becomes the error text of the
 * answer. Answers are JSON put together by hand, so text taken from a request or from the config
 * passes through `quote`. `set_network` differs in that it first probes the address and loads the
 * config, and saves only when the address has changed.
 */
#include "web/settings.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "allocation.h"
#include "config.h"
#include "join.h"
#include "quote.h"
#include "text/utf8.h"
#include "units.h"
#include "web/http.h"
#include "web/text.h"

namespace kavor::web {

namespace {

// The class names `set_class` accepts, compared exactly, so "Coding" is unknown.
constexpr std::string_view classes[] = {"coding", "small_instruct", "embeddings", "transcription"};

std::string boolean(bool b) { return b ? "true" : "false"; }

std::string fixed1(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

// The message of a failed load-change-save cycle.
std::unexpected<std::string> refused(const Error& error) { return std::unexpected(error.message()); }

// Copies what `json_str` finds, so the result owns its text instead of pointing into the request
// body.
std::optional<std::string> text_field(std::string_view body, std::string_view key) {
  auto value = json_str(body, key);
  return value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
}

// The coordinator's health address for a WebSocket address.
std::string probe_address(std::string url) {
  if (auto at = url.find("wss://"); at != std::string::npos) url.replace(at, 6, "https://");
  if (auto at = url.find("ws://"); at != std::string::npos) url.replace(at, 5, "http://");
  constexpr std::string_view suffix = "/internal/node";
  while (url.ends_with(suffix)) url.resize(url.size() - suffix.size());
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Trailing slashes are gone by now, so exactly one slash joins the two parts.
  return url + "/healthz";
}

}  // namespace

// Changes one field of the allocation offer, then describes the offer as a whole, working from the
// config that `config::update` returns.
Answer apply(const Ui& ui, std::string_view body) {
  if (!utf8::is_valid(body)) return std::unexpected("body is not UTF-8");
  auto field = text_field(body, "field");
  if (!field) return std::unexpected("missing field");
  // Bytes for vram, ram and disk, a plain count for threads. It stays empty for a schedule, which
  // therefore gets no warning.
  std::optional<std::uint64_t> amount;
  auto saved = config::update(ui.config_path, [&](Config& config) -> Result<void> {
    auto& offer = config.allocation;
    if (*field == "vram" || *field == "ram" || *field == "disk") {
      auto value = json_num(body, "value");
      if (!value) return fail("missing value");
      // Zero is allowed. `json_num` reads only digits, "-" and ".", so NaN cannot slip past this
      // comparison.
      if (*value < 0) return fail("an allocation cannot be negative");
      (*field == "vram" ? offer.vram_gb : *field == "ram" ? offer.ram_gb : offer.disk_gb) = *value;
      amount = units::gib_to_bytes(*value);
    } else if (*field == "threads") {
      auto value = json_num(body, "value");
      if (!value) return fail("missing value");
      if (*value < 0) return fail("a thread count cannot be negative");
      // Converting a double that does not fit in 32 bits is undefined behaviour, so large values
      // are capped first: 5000000000 is stored as 4294967295. Fractions are cut off, so 2.7
      // becomes 2.
      offer.threads = *value >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(*value);
      amount = offer.threads;
    } else if (*field == "schedule") {
      auto value = text_field(body, "value");
      if (!value) return fail("missing value");
      if (*value != "always" && *value != "window" && *value != "idle_only")
        return fail("unknown schedule " + kavor::quoted(*value));
      offer.schedule = *value;
    } else {
      return fail("unknown field " + kavor::quoted(*field));
    }
    return {};
  });
  if (!saved) return refused(saved.error());
  std::optional<std::string> warning;
  // The warning is advice only; the value has already been saved when it is worked out.
  if (amount) warning = allocation::warn_for(ui.profile, *field, *amount);
  // Taken from the saved config rather than from `amount`, because the field just changed may not
  // be vram while the answer reports the classes and staging every time.
  std::uint64_t vram = saved->allocation.to_allocation().vram_bytes;
  auto qualification = allocation::qualification(vram);
  std::string qualifies;
  for (auto c : qualification.qualified) {
    if (!qualifies.empty()) qualifies += ",";
    qualifies += quote(proto::name(c));
  }
  // `can_stage` starts at 2 GiB exactly: 2 × 1073741824 = 2147483648 is the first byte count above
  // the limit.
  return "{\"saved\":true,\"warning\":" + (warning ? quote(*warning) : std::string("null")) + ",\"qualifies\":[" +
         qualifies + "],\"can_stage\":" + boolean(vram > 2147483647ull) + ",\"restart_required\":true}";
}

// The config keeps the classes that are refused, so serving a class means taking it off that list.
Answer set_class(const Ui& ui, std::string_view body) {
  if (!utf8::is_valid(body)) return std::unexpected("body is not UTF-8");
  auto cls = text_field(body, "class");
  if (!cls) return std::unexpected("missing class");
  // Only the quoted string "true" means serve; any other value, or no `serve` field, puts the
  // class on the refused list.
  bool serve = json_str(body, "serve") == std::optional<std::string_view>("true");
  if (std::find(std::begin(classes), std::end(classes), *cls) == std::end(classes))
    return std::unexpected("unknown class " + kavor::quoted(*cls));
  auto saved = config::update(ui.config_path, [&](Config& config) -> Result<void> {
    auto& refuse = config.allocation.refuse;
    // Erasing first keeps a class from being listed twice when it is refused again. Sorting then
    // makes the stored order independent of the order of the clicks: refusing "coding" after
    // "transcription" stores coding, transcription.
    std::erase(refuse, *cls);
    if (!serve) refuse.push_back(*cls);
    std::sort(refuse.begin(), refuse.end());
    return {};
  });
  if (!saved) return refused(saved.error());
  return "{\"saved\":true,\"class\":" + quote(*cls) + ",\"serve\":" + boolean(serve) + ",\"restart_required\":true}";
}

Answer set_network(const Ui& ui, std::string_view body) {
  if (!utf8::is_valid(body)) return std::unexpected("body is not UTF-8");
  auto raw = json_str(body, "coordinator_url");
  if (!raw) return std::unexpected("missing coordinator_url");
  std::string url(trim(*raw));
  // Checked before the probe, so an address that fails the check is never contacted.
  if (auto checked = join::check_coordinator_url(url); !checked) return std::unexpected(checked.error().message());

  http::Request probe;
  probe.url = probe_address(url);
  probe.connect_timeout = std::chrono::seconds(4);
  probe.timeout = std::chrono::seconds(5);
  probe.max_redirects = 5;
  // Sent outside `config::update`, so the config lock is not held while the network is slow. The
  // outcome is only reported: an unreachable address is still saved.
  auto answer = http::send(probe);
  bool reachable = answer.has_value();
  std::string why = reachable ? std::string() : answer.error().message();
  // Ends with the closing brace of the answer, so it has to be the last thing appended.
  std::string probed = ",\"reachable\":" + boolean(reachable) + ",\"why\":" + quote(why) + "}";

  auto current = config::load(ui.config_path);
  if (!current) return refused(current.error());
  // Posting the address already in use must not wipe the identity and credentials below. The texts
  // are compared as they are, so one extra trailing slash makes it a different address.
  if (current->coordinator_url == url) return "{\"saved\":true,\"restart_required\":false" + probed;
  bool cleared = false;
  auto saved = config::update(ui.config_path, [&](Config& config) -> Result<void> {
    // A credential for one network is not one for another.
    cleared =
        !trim(config.access.client_id).empty() || !config.access.client_secret.empty() || !config.join_token.empty();
    // The node id, join token and access credentials belong to the old coordinator, so they go in
    // the same save as the new address.
    config.coordinator_url = url;
    config.node_id.reset();
    config.join_token = proto::Secret();
    config.access = AccessFile{};
    return {};
  });
  if (!saved) return refused(saved.error());
  return "{\"saved\":true,\"restart_required\":true,\"identity_reset\":true,\"credentials_cleared\":" +
         boolean(cleared) + probed;
}

Answer set_join_token(const Ui& ui, std::string_view body) {
  if (!utf8::is_valid(body)) return std::unexpected("body is not UTF-8");
  auto raw = json_str(body, "join_token");
  if (!raw) return std::unexpected("missing join_token");
  std::string token(trim(*raw));
  auto saved = config::update(ui.config_path, [&](Config& config) -> Result<void> {
    // An empty token skips the length check and is stored as an empty secret, which is how a token
    // is cleared.
    if (!token.empty()) {
      // Counts characters, not bytes: sixteen two-byte letters take 32 bytes but count as 16 and
      // are accepted.
      std::size_t n = utf8::char_count(token);
      if (n < 16 || n > 256)
        return fail("that invite code is " + std::to_string(n) +
                    " characters; this network's codes are 16 to 256. Check for a truncated paste.");
    }
    config.join_token = proto::Secret(token);
    return {};
  });
  if (!saved) return refused(saved.error());
  if (token.empty()) return "{\"saved\":true,\"cleared\":true,\"restart_required\":true}";
  return "{\"saved\":true,\"restart_required\":true}";
}

Answer set_location(const Ui& ui, std::string_view body) {
  if (!utf8::is_valid(body)) return std::unexpected("body is not UTF-8");
  auto lat = json_num(body, "lat");
  auto lon = json_num(body, "lon");
  // With neither coordinate readable the location is cleared; with just one, the callback reports
  // the other as missing.
  bool clear = json_str(body, "clear") == std::optional<std::string_view>("true") || (!lat && !lon);
  std::optional<LocationFile> stored;
  auto saved = config::update(ui.config_path, [&](Config& config) -> Result<void> {
    if (clear) {
      config.location.reset();
      return {};
    }
    if (!lat) return fail("missing lat");
    if (!lon) return fail("missing lon");
    // Written as a negated `<=` so that NaN, for which every ordered comparison is false, would be
    // refused along with infinity.
    if (!(std::fabs(*lat) <= 90)) return fail("latitude is between -90 and 90");
    if (!(std::fabs(*lon) <= 180)) return fail("longitude is between -180 and 180");
    LocationFile location{*lat, *lon, std::nullopt};
    // A blank label is dropped; any other is stored as sent, with its outer spaces.
    if (auto label = text_field(body, "label"); label && !trim(*label).empty()) location.label = *label;
    config.location = location;
    stored = location;
    return {};
  });
  if (!saved) return refused(saved.error());
  if (clear) return "{\"saved\":true,\"cleared\":true,\"restart_required\":true}";
  // `stored` is set here, since the clearing case has returned and a save that succeeded went
  // through the assignment. The answer shows the `to_wire` form to one decimal, not the
  // coordinates as typed.
  proto::Location shared = stored->to_wire();
  return "{\"saved\":true,\"restart_required\":true,\"shared\":{\"lat\":" + fixed1(shared.lat) +
         ",\"lon\":" + fixed1(shared.lon) + ",\"label\":" + (shared.label ? quote(*shared.label) : "null") + "}}";
}

Answer set_search(const Ui& ui, std::string_view body) {
  if (!utf8::is_valid(body)) return std::unexpected("body is not UTF-8");
  auto saved = config::update(ui.config_path, [&](Config& config) -> Result<void> {
    // Presence is tested apart from the value, so that a bare `true` without quotes gets an
    // explanation instead of passing for an absent field.
    bool has_url = after_key(body, "search_url").has_value();
    bool has_enabled = after_key(body, "search_enabled").has_value();
    if (!has_url && !has_enabled) return fail("send search_url, search_enabled, or both");
    if (auto raw = json_str(body, "search_url")) {
      std::string url(trim(*raw));
      while (!url.empty() && url.back() == '/') url.pop_back();
      if (!url.empty() && !url.starts_with("http://") && !url.starts_with("https://"))
        return fail("a search address starts with http:// or https://");
      config.search_url = url;
    }
    if (has_enabled) {
      auto enabled = json_str(body, "search_enabled");
      if (!enabled) return fail("search_enabled is the string \"true\" or \"false\"");
      if (*enabled != "true" && *enabled != "false")
        return fail("search_enabled is true or false, not " + kavor::quoted(*enabled));
      config.search_enabled = *enabled == "true";
    }
    return {};
  });
  if (!saved) return refused(saved.error());
  // Read from the saved config, so a request that sends one of the two fields still gets the state
  // of both.
  std::string backend = !saved->search_enabled ? "off" : trim(saved->search_url).empty() ? "duckduckgo" : "searxng";
  return "{\"saved\":true,\"enabled\":" + boolean(saved->search_enabled) + ",\"backend\":" + quote(backend) +
         ",\"restart_required\":false,\"url\":" + quote(saved->search_url) + "}";
}

}  // namespace kavor::web
