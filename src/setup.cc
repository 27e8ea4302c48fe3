/*
 * Creates, shows and changes the node's config file, and parses the numbers typed for it.
 * `ensure_config` and `cmd_init` both probe the hardware, combine an allocation with settings from
 * the environment, save the result and see to the node key; the first acts only when there is no
 * file, the second asks and then rewrites it. `cmd_set` loads the file, changes one allocation
 * field and saves the whole. `cmd_status` prints the settings and asks a node running on this
 * machine about its download. Whatever comes from the file or that node is escaped before it is
 * printed there.
 */
#include "setup.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>

#include "allocation.h"
#include "commands.h"
#include "config.h"
#include "console.h"
#include "engine/engine.h"
#include "env.h"
#include "identity.h"
#include "join.h"
#include "log.h"
#include "profile.h"
#include "quote.h"
#include "text/decimal.h"
#include "trim.h"
#include "units.h"
#include "web/http.h"

namespace kavor {

namespace setup {

namespace {

// Removes the suffix as often as it occurs at the end, so "12GBGB" gives "12". `suffix` must not
// be empty, or the loop would never end.
std::string_view strip_all_suffixes(std::string_view text, std::string_view suffix) {
  while (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return text;
}

// from_chars refuses a number beyond a double's range without saying which end it passed. The
// decimal exponent of its first significant digit tells: reading 1e400 gives what the nearest
// double would be, infinity, and 1e-400 gives zero. `number` is text from_chars matched whole.
double beyond_range(std::string_view number) {
  // The sign is set aside and put back on the result, so the digits below are looked at without
  // it.
  const bool negative = number.starts_with('-');
  if (negative) number.remove_prefix(1);
  const auto e = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, e);
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = number.substr(e + 1);
    const bool down = digits.starts_with('-');
    if (down || digits.starts_with('+')) digits.remove_prefix(1);
    // Capped at 1,000,000,000 in each step, so that a long run of exponent digits cannot overflow.
    // The cap still outweighs the digits before the exponent in anything a person types.
    for (char c : digits) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (down) exponent = -exponent;
  }
  const auto point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? "" : mantissa.substr(point + 1);
  std::int64_t order;  // of the first significant digit, before the exponent
  if (auto first = whole.find_first_not_of('0'); first != std::string_view::npos) {
    // For "00123" the first significant digit is at index 2 of 5, so the order is 5 - 2 - 1 = 2,
    // as in 1.23e2.
    order = static_cast<std::int64_t>(whole.size() - first) - 1;
  } else if (auto first = fraction.find_first_not_of('0'); first != std::string_view::npos) {
    // For ".0045" the first significant digit is at index 2 of the fraction, so the order is -3,
    // as in 4.5e-3.
    order = -static_cast<std::int64_t>(first) - 1;
  } else {
    // With no significant digit the number is zero, whatever its exponent says.
    return 0;
  }
  // The number is known to be out of range, and a double's limits lie near 1e308 and 1e-308, so
  // the sign of the sum is enough. "123e400" gives 2 + 400, infinity; "0.001e-400" gives -3 - 400,
  // zero.
  const double magnitude = order + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

}  // namespace

std::string default_cache_dir() {
  std::string text = config::default_path().string();
  // A trailing separator names no further component, so it does not move the parent.
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  std::filesystem::path path(text);
  // An empty path or the root itself has no parent to put the cache beside, so a directory under
  // the working directory is used. Otherwise "/a/b/config" gives "/a/cache" with its last two
  // parts replaced by none but the parent's: "/a/b/cache".
  if (path.empty() || path == path.root_path()) return "./kavor-cache";
  return (path.parent_path() / "cache").string();
}

std::optional<double> parse_gigabytes(std::string_view text) {
  // The suffix comes off before the spaces, so "16 GB" leaves "16". Only "GB" and "gb" are known;
  // "16Gb" keeps its letters and is refused below.
  text = trim_ascii(strip_all_suffixes(strip_all_suffixes(text, "GB"), "gb"));
  // from_chars takes no leading plus, so it is removed here. A second sign has to be refused by
  // hand, or "+-5" would be read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  }
  // from_chars would also take "nan(...)", which is not a number anyone types.
  if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "12x" stops at the "x" and is refused. This comes before
  // the range check because `beyond_range` relies on a full match.
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return beyond_range(text);
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> parse_threads(std::string_view digits) {
  return text::parse_decimal<std::uint32_t>(digits, text::Plus::allowed);
}

}  // namespace setup

namespace {

// The fields every new config takes from the environment rather than from an older file.
struct FreshFields {
  std::string coordinator_url;
  std::string serve_url;
  EngineFile engine;
};

Result<FreshFields> fresh_fields() {
  // The one field that can fail; the others fall back to a default when their variable is not set.
  auto coordinator = join::initial_coordinator_url();
  if (!coordinator) return fail(Error::from(coordinator.error()));
  FreshFields fresh;
  fresh.coordinator_url = *coordinator;
  fresh.serve_url = env_or("KAVOR_SERVE_URL", "http://127.0.0.1:18080");
  // Empty stands for no directory named. `cmd_run` resolves it and records the directory it found
  // in the file.
  fresh.engine.bin_dir = env_var("KAVOR_ENGINE_BIN").value_or("");
  fresh.engine.cache_dir = env_or("KAVOR_CACHE_DIR", setup::default_cache_dir());
  return fresh;
}

// What is missing from the engine directory `bin_dir` resolves to; empty when nothing is.
std::string engine_hint(const std::string& resolved) { return engine::binaries_present(resolved).advice(resolved); }

}  // namespace

Result<void> ensure_config() {
  const auto path = config::default_path();
  auto loaded = config::load(path);
  if (loaded) return {};
  // symlink_status does not follow links, so a link whose target is gone still counts as a file
  // and is kept. An error such as a refused permission does not give `not_found` either, and the
  // load error is returned.
  std::error_code ec;
  // Only a file that is not there is a first run; one that cannot be read or parsed is never replaced.
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found)
    return fail(loaded.error());

  const auto profile = profile::detect();
  const auto suggestion = allocation::suggest(profile);
  auto fresh = fresh_fields();
  if (!fresh) return fail(fresh.error());
  Config config;
  config.coordinator_url = fresh->coordinator_url;
  config.serve_url = fresh->serve_url;
  config.allocation = AllocationFile::from_allocation(suggestion.allocation);
  config.engine = fresh->engine;
  // The config is saved before the key is made, so a failed save leaves no new key behind.
  if (auto saved = config::save(path, config); !saved) return saved;
  if (auto key = Identity::load_or_create(config::node_key_path()); !key) return fail(key.error());
  std::cout << "Wrote " << escape_controls(path.string()) << "\n" << std::flush;
  return {};
}

Result<void> cmd_init() {
  const auto profile = profile::detect();
  const auto suggestion = allocation::suggest(profile);
  console::render_detected(profile);
  console::render_suggestion(suggestion);
  // Nothing has been written up to here, so Quit, or a prompt that fails, leaves an existing
  // config as it was.
  auto choice = console::prompt();
  if (!choice) return fail(choice.error());

  AllocationFile allocation;
  switch (*choice) {
    case console::Choice::Accept:
      allocation = AllocationFile::from_allocation(suggestion.allocation);
      break;
    case console::Choice::StartEmpty:
      std::cout << "\nStarting empty. Raise each ceiling with `kavor-node set`.\n";
      allocation = AllocationFile::empty();
      break;
    case console::Choice::Quit:
      std::cout << "\nNothing written.\n" << std::flush;
      return {};
  }

  const auto path = config::default_path();
  // `init` is the command that rewrites the file: an unreadable one counts as none, and only
  // what the owner or the coordinator put there is carried over.
  Config config;
  // Starts from a default config and copies single fields, so a field added to Config is lost on
  // `init` unless it is copied here or set below.
  if (auto current = config::load(path)) {
    config.node_id = current->node_id;
    config.search_enabled = current->search_enabled;
    config.search_url = current->search_url;
    config.location = current->location;
    config.access = current->access;
    config.join_token = current->join_token;
  }
  // The coordinator address, serve address and engine settings come from the environment or the
  // defaults again; the old file's values for them are not kept.
  auto fresh = fresh_fields();
  if (!fresh) return fail(fresh.error());
  config.coordinator_url = fresh->coordinator_url;
  config.serve_url = fresh->serve_url;
  config.engine = fresh->engine;
  config.allocation = allocation;

  if (auto saved = config::save(path, config); !saved) return saved;
  auto key = Identity::load_or_create(config::node_key_path());
  if (!key) return fail(key.error());
  std::cout << "\nWrote " << escape_controls(path.string()) << "\n"
            << "Node identity: " << key->iroh_id().substr(0, 16) << "\n";

  // Resolved the same way as in `cmd_run`, so the hint speaks of the directory a run would use.
  // The resolved path is only shown, not saved.
  const std::string hint = engine_hint(engine::resolve_bin_dir(config.engine.bin_dir));
  if (!hint.empty())
    std::cout << "\nnext: " << escape_controls(hint) << "\nOr edit " << escape_controls(path.string()) << ".\n";
  console::render_next_steps();
  std::cout << std::flush;
  return {};
}

namespace {

// What a node running on this machine shows of a download under way, asked of its page.
std::optional<std::string> running_download() {
  web::http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(ui_port()) + "/api/status";
  // Short limits, because `status` must still answer soon when no node is running or the port does
  // not reply.
  request.connect_timeout = std::chrono::milliseconds(500);
  request.timeout = std::chrono::seconds(2);
  auto answer = web::http::send(request);
  if (!answer || answer->head.status != 200 || answer->read_error) return std::nullopt;
  // With exceptions turned off, a body that is not JSON gives a discarded value. That is not an
  // object, so the loop below ends on its first key.
  const nlohmann::json status = nlohmann::json::parse(answer->body, nullptr, false);
  const nlohmann::json* at = &status;
  // Walks down to live.fetch.text and checks each level before indexing it: on a const value,
  // operator[] with a missing key is undefined behaviour. A null on the way also ends the walk.
  for (const char* key : {"live", "fetch", "text"}) {
    if (!at->is_object() || !at->contains(key)) return std::nullopt;
    at = &(*at)[key];
  }
  if (!at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

}  // namespace

Result<void> cmd_status() {
  auto config = config::load(config::default_path());
  if (!config) return fail(config.error());
  const auto profile = profile::detect();
  console::render_detected(profile);

  // Every text below came from the file, which the coordinator (the node id) and hand edits
  // fill: escaped, so none of it can add a line or restyle the terminal.
  const auto offer = config->allocation.to_allocation();
  using allocation::gb;
  std::cout << "\n"
            << "Contributing\n"
            << "  vram       " << gb(offer.vram_bytes) << "\n"
            << "  ram        " << gb(offer.ram_bytes) << "\n"
            << "  threads    " << offer.threads << "\n"
            << "  disk       " << gb(offer.disk_bytes) << "\n"
            << "  schedule   " << escape_controls(config->allocation.schedule) << "\n"
            << "\n"
            << "  node id    " << escape_controls(config->node_id.value_or("not registered yet")) << "\n"
            << "  coordinator " << escape_controls(config->coordinator_url) << "\n";
  // The engine directory in use may differ from the one in the file, so the resolved one is shown.
  const std::string resolved = engine::resolve_bin_dir(config->engine.bin_dir);
  const std::string hint = engine_hint(resolved);
  std::cout << "  engine     "
            << escape_controls(hint.empty() ? resolved + " (build " + std::string(engine::kBuild) + ")" : hint) << "\n";
  // The page's text, escaped like the file's: a node on that port may not be ours.
  if (auto download = running_download()) std::cout << "  download   " << escape_controls(*download) << "\n";
  std::cout << "\n"
            << "  (residency and load are reported by a running `kavor-node run`)\n"
            << std::flush;
  return {};
}

Result<void> cmd_set(const std::vector<std::string>& args) {
  if (args.size() != 2) return fail("usage: kavor-node set <vram|ram|threads|disk|schedule> <value>");
  const std::string& key = args[0];
  const std::string& value = args[1];
  const auto path = config::default_path();
  // The whole config is loaded and later saved back, so the other settings survive. Unlike in
  // `cmd_init`, a file that cannot be loaded is an error here, since there is nothing to change.
  auto config = config::load(path);
  if (!config) return fail(config.error());
  const auto profile = profile::detect();

  // A reference into `config`, so the assignments below land in what is saved. Each bad value
  // returns before the save and leaves the file as it was.
  auto& allocation = config->allocation;
  if (key == "vram" || key == "ram" || key == "disk") {
    auto number = setup::parse_gigabytes(value);
    if (!number) return fail(kavor::quoted(value) + " is not a number of gigabytes");
    (key == "vram" ? allocation.vram_gb : key == "ram" ? allocation.ram_gb : allocation.disk_gb) = *number;
    // The file keeps the number of gigabytes; the bytes are worked out only to show the override.
    const auto bytes = units::gib_to_bytes(*number);
    console::render_override(profile, key, bytes, allocation::gb(bytes));
  } else if (key == "threads") {
    auto threads = setup::parse_threads(value);
    if (!threads) return fail(kavor::quoted(value) + " is not a thread count");
    allocation.threads = *threads;
    console::render_override(profile, "threads", *threads, std::to_string(*threads));
  } else if (key == "schedule") {
    // The schedule is kept as text, so a misspelt word has to be stopped here, before it reaches
    // the file.
    if (value != "always" && value != "idle_only" && value != "window")
      return fail("schedule must be always, idle_only or window, not " + kavor::quoted(value));
    allocation.schedule = value;
    std::cout << "  schedule " << value << "\n";
    if (value == "always") std::cout << "  warning: this machine will serve while you use it\n";
  } else {
    return fail("unknown setting " + kavor::quoted(key));
  }
  std::cout << std::flush;

  if (auto saved = config::save(path, *config); !saved) return saved;

  // Taken through `to_allocation`, as `cmd_run` does, so the report rests on the same byte count.
  // It is printed whichever setting was changed.
  const auto vram = allocation.to_allocation().vram_bytes;
  const auto q = allocation::qualification(vram);
  std::string names;
  for (auto cls : q.qualified) {
    if (!names.empty()) names += ", ";
    names += proto::name(cls);
  }
  std::cout << "\n  now qualifies for: " << (names.empty() ? "nothing whole" : names) << "\n";
  // An offer of 0 bytes that is not stage capable prints neither line, as nothing was offered that
  // could be too small.
  if (q.stage_capable)
    std::cout << "  and can be a stage in a partitioned group\n";
  else if (vram > 0)
    std::cout << "  too small to be a useful stage\n";
  for (const auto& [cls, reason] : q.rejected) {
    std::string name(proto::name(cls));
    // Pads the name to 16 characters so that the reasons line up. The maximum keeps `resize` from
    // cutting a longer name.
    name.resize(std::max<std::size_t>(name.size(), 16), ' ');
    std::cout << "  not whole: " << name << " " << reason << "\n";
  }
  std::cout << "\nRestart the node for this to take effect.\n" << std::flush;
  return {};
}

}  // namespace kavor
