/*
 * Writes the JSON bodies of the control page's polls by joining string pieces, with small helpers
 * turning numbers, optional values, lists and free text into JSON fragments. The status view
 * merges the configuration file, the machine profile, the live status and a metrics sample into
 * one object, and puts defaults or null where a source is absent. The other three views share one
 * path: a single coordinator request ends either in a body or in a reason, and each view turns
 * that outcome into its own answer. The configuration is loaded again on every call, so a changed
 * setting shows at the next poll.
 */
#include "web/views.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "allocation.h"
#include "config.h"
#include "engine/engine.h"
#include "fetch_progress.h"
#include "join.h"
#include "text/utf8.h"
#include "units.h"
#include "web/coordinator.h"
#include "web/http.h"
#include "web/text.h"

namespace kavor::web {

namespace {

// Holds at most 63 characters; longer output is cut. NaN and infinity would come out as words that
// JSON does not allow, so a caller whose value may be either tests it first, as or_null does.
std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

std::string gb1(std::uint64_t bytes) { return fixed(units::to_gib(bytes), 1); }

// Absent, NaN and infinite values all become null. The value is divided by `scale` before
// rounding, so 3 with a scale of 2 and one decimal gives 1.5.
template <typename T>
std::string or_null(const std::optional<T>& value, int decimals, std::uint64_t scale = 1) {
  if (!value) return "null";
  double v = static_cast<double>(*value) / static_cast<double>(scale);
  return std::isfinite(v) ? fixed(v, decimals) : "null";
}

// An absent text gives the bare word null, whereas an empty one is still quoted.
std::string quote_or_null(const std::optional<std::string>& text) { return text ? quote(*text) : "null"; }

std::string boolean(bool b) { return b ? "true" : "false"; }

// `render` must return a complete JSON value, because its result is inserted without quoting. The
// comma goes before each item but the first, so an empty vector gives [].
template <typename T, typename Fn>
std::string list(const std::vector<T>& items, Fn&& render) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",";
    out += render(items[i]);
  }
  return out + "]";
}

std::string machine_json(const profile::Profile& p) {
  bool unified = p.memory_kind == profile::MemoryKind::Unified;
  // With unified memory the accelerator draws on the machine's RAM, so the RAM size is reported as
  // its total.
  std::uint64_t vram_total = unified ? p.hardware.ram_bytes : p.accelerator_memory;
  return "{\"gpu\":" + quote(p.accelerator) + ",\"unified\":" + boolean(unified) +
         ",\"cores\":" + std::to_string(p.hardware.cpu_cores) + ",\"ram_gb\":" + gb1(p.hardware.ram_bytes) +
         ",\"disk_free_gb\":" + gb1(p.hardware.disk_free_bytes) + ",\"vram_total_gb\":" + gb1(vram_total) +
         ",\"cpu_only\":" + boolean(p.memory_kind == profile::MemoryKind::NoAccelerator) + "}";
}

// Gives bare members without the enclosing braces, so the caller can add its own members to the
// same object, as status_json does with the schedule.
std::string amounts_json(const proto::Allocation& a) {
  return "\"vram_gb\":" + gb1(a.vram_bytes) + ",\"ram_gb\":" + gb1(a.ram_bytes) + ",\"disk_gb\":" + gb1(a.disk_bytes) +
         ",\"threads\":" + std::to_string(a.threads);
}

std::string lower(std::string_view text) { return ascii_lower(text); }

// The weight download under way: its figures, and the line the page shows for them.
std::string fetch_json(const std::optional<fetch_progress::Figures>& figures) {
  if (!figures) return "null";
  std::optional<std::uint64_t> speed;
  // Halves round away from zero, so 1536.5 becomes 1537 before the conversion to an integer.
  if (figures->bytes_per_second) speed = units::saturating_u64(std::round(*figures->bytes_per_second));
  auto count = [](const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : std::string("null"); };
  return "{\"done_bytes\":" + std::to_string(figures->done) + ",\"total_bytes\":" + count(figures->total) +
         ",\"bytes_per_second\":" + count(speed) + ",\"seconds_left\":" + count(figures->seconds_left) +
         ",\"text\":" + quote(fetch_progress::describe(*figures)) + "}";
}

// One coordinator view: the body on success, or why not.
struct Fetched {
  // Exactly one of `body` and `why` is set by fetch_view; the views rely on this when they
  // dereference `why` after finding no body.
  std::optional<std::string> body;
  std::optional<std::string> why;
  // Set only when the answer had an acceptable status but reading its body failed.
  bool unreadable = false;
};

// Each step needs the one before it, and the first to fail ends the call with its reason.
Fetched fetch_view(const Ui& ui, std::string_view path) {
  auto config = config::load(ui.config_path);
  if (!config) return {std::nullopt, "no configuration yet"};
  auto base = coordinator_http(*config);
  if (!base) return {std::nullopt, base.error().message()};
  auto live = status::read(ui.status);
  std::optional<std::string> key;
  // The key comes from the live status, not the configuration; without one the request is still
  // built, with an empty key.
  if (live.api_key) key = live.api_key->expose();
  auto request = coordinator_get(*config, key, *base + std::string(path));
  if (!request) return {std::nullopt, request.error().message()};
  auto answer = http::send(*request);
  if (!answer) return {std::nullopt, "cannot reach the coordinator: " + answer.error().message()};
  long status = answer->head.status;
  // Tested before the redirect check so that the latter sees only 300 to 399: a 404 is reported by
  // number, a 302 through redirect_text. Both come before the read error, so a refusal is reported
  // as such even if its body broke off.
  if (status >= 400)
    return {std::nullopt, "cannot reach the coordinator: the coordinator answered HTTP " + std::to_string(status)};
  if (status >= 300) return {std::nullopt, redirect_text(status)};
  if (answer->read_error) return {std::nullopt, *answer->read_error, true};
  // Invalid UTF-8 is replaced here, since the views pass this text on without quoting it.
  return {utf8::lossy(answer->body), std::nullopt};
}

}  // namespace

std::string status_json(const Ui& ui) {
  auto loaded = config::load(ui.config_path);
  Config config;
  if (loaded) {
    config = *loaded;
  } else {
    // Without a loadable configuration the view still answers, with an empty offer and search off.
    config.allocation = AllocationFile::empty();
    config.search_enabled = false;
  }
  proto::Allocation offer = config.allocation.to_allocation();
  // Classes are judged by the memory offered, not by what the machine has; the suggestion below
  // starts from the machine's profile instead.
  auto qualification = allocation::qualification(offer.vram_bytes);
  auto suggestion = allocation::suggest(ui.profile);
  status::Live live = status::read(ui.status);
  metrics::Sample sample = ui.sampler ? ui.sampler->sample(config.engine.cache_dir) : metrics::Sample{};

  std::string out = "{\"machine\":" + machine_json(ui.profile);
  out += ",\"allocation\":{" + amounts_json(offer) + ",\"schedule\":" + quote(config.allocation.schedule) + "}";
  out += ",\"suggested\":{" + amounts_json(suggestion.allocation) + "}";
  out += ",\"reasons\":" + list(suggestion.reasons, [](const allocation::Reasoned& r) {
           return "{\"field\":" + quote(r.field) + ",\"value\":" + quote(r.value) + ",\"of\":" + quote(r.of) +
                  ",\"why\":" + quote(r.why) + "}";
         });
  out +=
      ",\"qualifies\":" + list(qualification.qualified, [](proto::CapabilityClass c) { return quote(proto::name(c)); });
  out += ",\"not_yet\":" + list(qualification.rejected, [](const allocation::Rejected& r) {
           return "{\"class\":" + quote(proto::name(r.first)) + ",\"why\":" + quote(r.second) + "}";
         });
  // This flag concerns offered memory alone; the one of the same name under "engine" concerns the
  // binaries.
  out += ",\"can_stage\":" + boolean(offer.vram_bytes >= allocation::kStageMinimum);
  out += ",\"min_stage_gb\":" + gb1(allocation::kStageMinimum);
  const auto& refuse = config.allocation.refuse;
  out += ",\"tiers\":[";
  bool first = true;
  for (const allocation::Tier& t : allocation::ladder()) {
    std::string name(proto::name(t.cls));
    // "serve" reflects the refuse list and "met" the offered memory. They are independent, so a
    // class can be served by choice yet not met.
    bool serve = std::find(refuse.begin(), refuse.end(), name) == refuse.end();
    if (!std::exchange(first, false)) out += ",";
    out += "{\"class\":" + quote(name) + ",\"needs_gb\":" + gb1(t.minimum) + ",\"why\":" + quote(t.description) +
           ",\"met\":" + boolean(offer.vram_bytes >= t.minimum) + ",\"serve\":" + boolean(serve) + "}";
  }
  out += "]";
  out += ",\"coordinator_url\":" + quote(config.coordinator_url);
  out += ",\"packaged_coordinator\":" + quote_or_null(join::packaged_coordinator());

  const auto& hw = ui.profile.hardware;
  // or_null deduces its type from a std::optional and accepts no conversion, hence the named
  // copies. The uplink figure is taken from the allocation settings, which is why
  // "uplink_measured" is a constant false.
  std::optional<double> uplink = config.allocation.upload_mbps;
  std::optional<double> rtt = live.coordinator_rtt_ms;
  out += ",\"system\":{\"os\":" + quote(lower(proto::name(hw.os))) +
         ",\"arch\":" + quote(hw.arch ? lower(proto::name(*hw.arch)) : std::string("unknown")) +
         ",\"cpu_percent\":" + or_null(sample.processor_use, 1) +
         ",\"memory_used_gb\":" + or_null(sample.memory_used, 1, units::kGiB) +
         ",\"memory_total_gb\":" + or_null(sample.memory_total, 1, units::kGiB) +
         ",\"cache_gb\":" + or_null(sample.cache_size, 2, units::kGiB) +
         ",\"uptime_seconds\":" + std::to_string(sample.uptime) + ",\"coordinator_rtt_ms\":" + or_null(rtt, 2) +
         ",\"in_flight\":" + std::to_string(live.in_flight) + ",\"engine_build\":" + quote(live.engine_build) +
         ",\"uplink_mbps\":" + or_null(uplink, 1) + ",\"uplink_measured\":false}";

  // Both coordinates must be finite, or fixed would write invalid JSON. The numbers come from the
  // to_wire form and are cut to one decimal, roughly 11 km of latitude; the label comes from the
  // configuration itself.
  if (config.location && std::isfinite(config.location->lat) && std::isfinite(config.location->lon)) {
    proto::Location shared = config.location->to_wire();
    out += ",\"location\":{\"lat\":" + fixed(shared.lat, 1) + ",\"lon\":" + fixed(shared.lon, 1) +
           ",\"label\":" + quote_or_null(config.location->label) + "}";
  } else {
    out += ",\"location\":null";
  }
  // Disabled search wins over a configured URL, and a URL of nothing but white space counts as
  // empty.
  std::string backend = !config.search_enabled ? "off" : trim(config.search_url).empty() ? "duckduckgo" : "searxng";
  out += ",\"search\":{\"url\":" + quote(config.search_url) + ",\"enabled\":" + boolean(config.search_enabled) +
         ",\"backend\":" + quote(backend) + "}";
  if (loaded) {
    const std::string& dir = config.engine.bin_dir;
    engine::BinaryCheck check = engine::binaries_present(dir);
    // An empty directory setting forces both flags to false, whatever the check found.
    out += ",\"engine\":{\"found\":" + boolean(check.found && !dir.empty()) +
           ",\"can_stage\":" + boolean(check.can_stage && !dir.empty()) + ",\"bin_dir\":" + quote(dir) +
           ",\"why\":" + quote(check.advice(dir)) + "}";
  } else {
    // Keeps the same keys as the branch above, so the page reads one shape in either case.
    out += ",\"engine\":{\"found\":false,\"can_stage\":false,\"bin_dir\":\"\",\"why\":\"no configuration yet\"}";
  }
  out +=
      ",\"live\":{\"connected\":" + boolean(live.connected) + ",\"node_id\":" + quote_or_null(live.node_id) +
      ",\"role\":" + quote_or_null(live.role) + ",\"group_id\":" + quote_or_null(live.group_id) +
      ",\"health\":" + quote(live.health) + ",\"resident\":" +
      list(live.resident,
           [](const status::Resident& r) {
             // A layer range becomes a two-element array: start 0 and end 16 give [0,16].
             std::string layers =
                 r.layers ? "[" + std::to_string(r.layers->start) + "," + std::to_string(r.layers->end) + "]" : "null";
             return "{\"entry_hash\":" + quote(r.entry_hash) + ",\"layers\":" + layers + "}";
           }) +
      ",\"last_event\":" + quote(live.last_event) + ",\"loading_phase\":" + quote_or_null(live.loading_phase) +
      ",\"fetch\":" + fetch_json(live.fetch) + ",\"paused\":" + boolean(live.paused) + "}}";
  return out;
}

// The coordinator's body is inserted unquoted as the value of "models"; on failure an empty array
// takes its place beside the reason.
std::string models_json(const Ui& ui) {
  Fetched f = fetch_view(ui, "/v1/models");
  if (f.body) return "{\"models\":" + *f.body + "}";
  return "{\"models\":[],\"why\":" + quote(*f.why) + "}";
}

std::string catalogue_json(const Ui& ui) {
  Fetched f = fetch_view(ui, "/internal/catalogue");
  if (f.body) return *f.body;
  // A body that could not be read gets this fixed phrase instead of the read error's own text,
  // which the other two network views pass on.
  if (f.unreadable) return "{\"entries\":[],\"why\":\"unreadable answer\"}";
  return "{\"entries\":[],\"why\":" + quote(*f.why) + "}";
}

// On failure "nodes" is an empty array, with the reason beside it.
std::string map_json(const Ui& ui) {
  Fetched f = fetch_view(ui, "/internal/capacity");
  if (f.body) return *f.body;
  return "{\"nodes\":[],\"why\":" + quote(*f.why) + "}";
}

}  // namespace kavor::web
