/*
 * Carries the node's settings between TOML text, the Config record and the wire types. Loading
 * checks the encoding, parses the text and pulls out keys table by table through TableReader,
 * stopping at the first error. Saving spells the record through Writer in a fixed order and then
 * replaces the file. `save` and `update` share one process-wide lock, and `update` holds it from
 * load to write so that edits made in this process do not overwrite each other. The allocation and
 * location records also convert to their wire forms, with changes of unit and rounding.
 */
#include "config.h"

#include <toml++/toml.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <sstream>

#include "env.h"
#include "private_file.h"
#include "text/utf8.h"
#include "units.h"

namespace kavor {
namespace {

// The file has no key for this, so a different threshold in an allocation is lost once it has
// passed through AllocationFile.
constexpr std::uint32_t kIdleThresholdSeconds = 300;

// One decimal place, half away from zero.
double round_tenth(double value) { return std::round(value * 10.0) / 10.0; }

// The library prints a position as a line and a column, which the error texts embed.
std::string position(const toml::source_region& where) {
  std::ostringstream out;
  out << where.begin;
  return out.str();
}

std::string type_name(toml::node_type type) {
  switch (type) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    default:
      return "nothing";
  }
}

// Maps one TOML table onto a record, naming keys by their dotted path in every error.
class TableReader {
 public:
  // Keeps a reference, so the table must outlive the reader. The prefix carries its own trailing
  // dot: "allocation." and "vram_gb" give `allocation.vram_gb`.
  TableReader(const toml::table& table, std::string prefix) : table_(table), prefix_(std::move(prefix)) {}

  std::string key_name(std::string_view key) const { return prefix_ + std::string(key); }

  // The root table has an empty prefix and gets no position, as its start would tell the user
  // nothing about where the key belongs.
  Error missing(std::string_view key) const {
    std::string text = "missing key `" + key_name(key) + "`";
    if (!prefix_.empty() && table_.source().begin) text += " in table starting at " + position(table_.source());
    return Error(text, ErrorKind::invalid_input);
  }

  Error wrong(const toml::node& node, std::string_view key, std::string_view expected) const {
    return Error("invalid type for `" + key_name(key) + "` at " + position(node.source()) + ": expected " +
                     std::string(expected) + ", found " + type_name(node.type()),
                 ErrorKind::invalid_input);
  }

  const toml::node* find(std::string_view key) const { return table_.get(key); }

  // The typed readers share one contract: an absent key is a success holding nullopt, and only a
  // value of the wrong type is an error. Whether absence matters is left to `required` or to a
  // default in the caller.
  Result<std::optional<std::string>> text(std::string_view key) const {
    const toml::node* node = find(key);
    if (!node) return std::nullopt;
    if (auto* s = node->as_string()) return s->get();
    return fail(wrong(*node, key, "a string"));
  }

  Result<std::optional<double>> number(std::string_view key) const {
    const toml::node* node = find(key);
    if (!node) return std::nullopt;
    if (auto* f = node->as_floating_point()) return f->get();
    // Whole numbers are accepted too, so `vram_gb = 8` reads as 8.0.
    if (auto* i = node->as_integer()) return static_cast<double>(i->get());
    return fail(wrong(*node, key, "a float"));
  }

  Result<std::optional<bool>> boolean(std::string_view key) const {
    const toml::node* node = find(key);
    if (!node) return std::nullopt;
    if (auto* b = node->as_boolean()) return b->get();
    return fail(wrong(*node, key, "a boolean"));
  }

  Result<std::optional<std::uint32_t>> u32(std::string_view key) const {
    const toml::node* node = find(key);
    if (!node) return std::nullopt;
    auto* i = node->as_integer();
    if (!i) return fail(wrong(*node, key, "an unsigned 32-bit integer"));
    std::int64_t value = i->get();
    // TOML integers arrive as signed 64-bit values, so the range is checked before the cast;
    // without it 4294967296 would wrap to 0 and -1 would become 4294967295.
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max())
      return fail("invalid value for `" + key_name(key) + "` at " + position(node->source()) + ": " +
                      std::to_string(value) + " is not an unsigned 32-bit integer",
                  ErrorKind::invalid_input);
    return static_cast<std::uint32_t>(value);
  }

  Result<std::optional<std::vector<std::string>>> texts(std::string_view key) const {
    const toml::node* node = find(key);
    if (!node) return std::nullopt;
    auto* array = node->as_array();
    if (!array) return fail(wrong(*node, key, "an array of strings"));
    std::vector<std::string> out;
    for (const toml::node& item : *array) {
      auto* s = item.as_string();
      // One wrong item rejects the whole array. The error names the array's key but gives the
      // position of the item.
      if (!s) return fail(wrong(item, key, "a string"));
      out.push_back(s->get());
    }
    return out;
  }

  // An absent table is a success holding a null pointer, which callers must test before use. The
  // pointer leads into the parsed document and is valid only as long as that is.
  Result<const toml::table*> table(std::string_view key) const {
    const toml::node* node = find(key);
    if (!node) return nullptr;
    if (auto* t = node->as_table()) return t;
    return fail(wrong(*node, key, "a table"));
  }

 private:
  const toml::table& table_;
  std::string prefix_;
};

// Unwraps a Result<optional<T>> into `out`, or makes the caller return the error.
#define KAVOR_READ(out, expr)                                     \
  do {                                                            \
    auto read_ = (expr);                                          \
    if (!read_) return std::unexpected(std::move(read_).error()); \
    out = std::move(*read_);                                      \
  } while (0)

// Second half of reading a mandatory key: the typed reader has already rejected a wrong type, and
// this turns nullopt into the missing-key error.
template <typename T>
Result<T> required(std::optional<T> value, const TableReader& reader, std::string_view key) {
  if (!value) return fail(reader.missing(key));
  return std::move(*value);
}

Result<AllocationFile> read_allocation(const toml::table& table) {
  TableReader r(table, "allocation.");
  AllocationFile a;
  std::optional<double> number;
  std::optional<std::uint32_t> count;
  std::optional<std::string> text;
  std::optional<bool> flag;
  std::optional<std::vector<std::string>> list;

  // The scratch optionals are reused from key to key. Each read overwrites them, with nullopt when
  // the key is absent, so a value cannot leak into the next field.
  KAVOR_READ(number, r.number("vram_gb"));
  KAVOR_READ(a.vram_gb, required(number, r, "vram_gb"));
  KAVOR_READ(number, r.number("ram_gb"));
  KAVOR_READ(a.ram_gb, required(number, r, "ram_gb"));
  KAVOR_READ(count, r.u32("threads"));
  KAVOR_READ(a.threads, required(count, r, "threads"));
  KAVOR_READ(number, r.number("disk_gb"));
  KAVOR_READ(a.disk_gb, required(number, r, "disk_gb"));
  // Optional fields are assigned directly, so an absent key stays unset instead of becoming zero.
  KAVOR_READ(a.upload_mbps, r.number("upload_mbps"));
  KAVOR_READ(text, r.text("schedule"));
  KAVOR_READ(a.schedule, required(text, r, "schedule"));
  KAVOR_READ(a.window_start, r.text("window_start"));
  KAVOR_READ(a.window_end, r.text("window_end"));
  KAVOR_READ(flag, r.boolean("accept_interactive"));
  // The two switches have opposite defaults: without their keys, interactive work is off and
  // rejoining after sleep is on.
  a.accept_interactive = flag.value_or(false);
  KAVOR_READ(flag, r.boolean("auto_rejoin_after_sleep"));
  a.auto_rejoin_after_sleep = flag.value_or(true);
  KAVOR_READ(list, r.texts("refuse"));
  // Without the key the record keeps its initial `refuse` list.
  if (list) a.refuse = std::move(*list);
  KAVOR_READ(a.tariff_per_kwh, r.number("tariff_per_kwh"));
  KAVOR_READ(a.tariff_currency, r.text("tariff_currency"));
  return a;
}

// The table itself is optional, but once it is present both coordinates are mandatory and only the
// label may be left out.
Result<LocationFile> read_location(const toml::table& table) {
  TableReader r(table, "location.");
  LocationFile l;
  std::optional<double> number;
  KAVOR_READ(number, r.number("lat"));
  KAVOR_READ(l.lat, required(number, r, "lat"));
  KAVOR_READ(number, r.number("lon"));
  KAVOR_READ(l.lon, required(number, r, "lon"));
  KAVOR_READ(l.label, r.text("label"));
  return l;
}

// The order of the reads decides which problem is reported when a file has several. Keys that are
// not asked for here are ignored without an error.
Result<Config> read_config(const toml::table& root) {
  TableReader r(root, "");
  Config c;
  std::optional<std::string> text;
  std::optional<bool> flag;
  const toml::table* table = nullptr;

  KAVOR_READ(c.node_id, r.text("node_id"));
  KAVOR_READ(text, r.text("coordinator_url"));
  KAVOR_READ(c.coordinator_url, required(text, r, "coordinator_url"));
  KAVOR_READ(text, r.text("serve_url"));
  KAVOR_READ(c.serve_url, required(text, r, "serve_url"));

  KAVOR_READ(table, r.table("allocation"));
  // `read_allocation` takes a reference, so the null pointer of an absent table has to be turned
  // into an error first.
  if (!table) return fail(r.missing("allocation"));
  KAVOR_READ(c.allocation, read_allocation(*table));

  KAVOR_READ(flag, r.boolean("search_enabled"));
  c.search_enabled = flag.value_or(true);
  KAVOR_READ(text, r.text("search_url"));
  c.search_url = text.value_or("");

  KAVOR_READ(table, r.table("location"));
  // Without the table the location stays unset, whereas the engine and access settings below fall
  // back to empty strings.
  if (table) {
    KAVOR_READ(c.location, read_location(*table));
  }

  KAVOR_READ(table, r.table("engine"));
  if (table) {
    TableReader e(*table, "engine.");
    KAVOR_READ(text, e.text("bin_dir"));
    c.engine.bin_dir = text.value_or("");
    KAVOR_READ(text, e.text("cache_dir"));
    c.engine.cache_dir = text.value_or("");
  }

  KAVOR_READ(table, r.table("access"));
  if (table) {
    TableReader a(*table, "access.");
    KAVOR_READ(text, a.text("client_id"));
    c.access.client_id = text.value_or("");
    KAVOR_READ(text, a.text("client_secret"));
    c.access.client_secret = proto::Secret(text.value_or(""));
  }

  KAVOR_READ(text, r.text("join_token"));
  // An absent token and an empty one read the same, which lets `render` leave an empty one out.
  c.join_token = proto::Secret(text.value_or(""));
  return c;
}

#undef KAVOR_READ

// Empty text counts as blank, since the search finds nothing there either.
bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

// Basic strings on one line, letters as typed: a hand edit should find "Zürich", not escapes.
constexpr auto kStringFlags = toml::format_flags::allow_unicode_strings;

// Writes the document in its fixed order; the library only spells the values.
class Writer {
 public:
  void key(std::string_view name, std::string_view value) {
    // Only remembers the key and carries on; `finish` turns it into the error. `load` refuses a
    // file that is not valid UTF-8, so such a value must not reach the disk. With several bad
    // values the last one is named.
    if (!utf8::is_valid(value)) bad_ = std::string(name);
    out_ << name << " = " << toml::toml_formatter{toml::value<std::string>(std::string(value)), kStringFlags} << '\n';
  }
  void key(std::string_view name, double value) { out_ << name << " = " << spell(value) << '\n'; }
  // A `const char*` argument would choose this overload, because pointer to bool beats the
  // conversion to string_view. Pass a std::string or std::string_view for text.
  void key(std::string_view name, bool value) { out_ << name << " = " << (value ? "true" : "false") << '\n'; }
  void key(std::string_view name, std::uint32_t value) { out_ << name << " = " << value << '\n'; }
  void key(std::string_view name, const std::vector<std::string>& values) {
    out_ << name << " = [";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (!utf8::is_valid(values[i])) bad_ = std::string(name);
      if (i > 0) out_ << ", ";
      out_ << toml::toml_formatter{toml::value<std::string>(values[i]), kStringFlags};
    }
    out_ << "]\n";
  }
  // An unset value produces no line at all, which reads back as unset.
  template <typename T>
  void key_if(std::string_view name, const std::optional<T>& value) {
    if (value) key(name, *value);
  }
  // In TOML every key after this line belongs to the table, so the root keys have to be written
  // before the first call.
  void table(std::string_view name) { out_ << "\n[" << name << "]\n"; }

  // The one place a bad value surfaces, so the text must be taken from here.
  Result<std::string> finish() {
    if (bad_) return fail("cannot write " + *bad_ + ": the value is not valid UTF-8");
    return out_.str();
  }

 private:
  // The shortest text that reads back as the same double, always recognisably a float.
  static std::string spell(double value) {
    // Written by hand because TOML accepts exactly these words; the sign of a NaN is dropped.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    // Without a precision, to_chars gives the shortest text that reads back exactly; for a double
    // that fits well within 64 characters.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, end);
    // 8.0 comes out of to_chars as "8", which TOML would read as an integer, so it becomes "8.0".
    // "0.5" and "1e+20" are already floats and stay as they are.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
  }

  std::ostringstream out_;
  std::optional<std::string> bad_;
};

// A local static is built on first use, even when several threads arrive at once. The mutex is not
// recursive, so code that already holds it must call `save_unlocked` and not `config::save`.
std::mutex& config_lock() {
  static std::mutex lock;
  return lock;
}

// The caller must hold `config_lock`.
Result<void> save_unlocked(const std::filesystem::path& path, const Config& config) {
  std::filesystem::path parent = path.parent_path();
  // A bare file name has an empty parent, and create_directories reports an error for an empty
  // path.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(Error(ec.message()).context("creating " + parent.string()));
  }
  // Rendering comes before the replacement, so a value that cannot be written leaves the existing
  // file untouched.
  auto text = config::render(config);
  if (!text) return std::unexpected(text.error());
  return private_file::replace_private(path, *text);
}

}  // namespace

proto::Allocation AllocationFile::to_allocation() const {
  proto::Allocation a;
  a.vram_bytes = units::gib_to_bytes(vram_gb);
  a.ram_bytes = units::gib_to_bytes(ram_gb);
  a.threads = threads;
  a.disk_bytes = units::gib_to_bytes(disk_gb);
  // Megabits become bits: 20 turns into 20000000. An unset limit stays unset.
  if (upload_mbps) a.upload_bits_per_sec = units::saturating_u64(*upload_mbps * 1'000'000.0);
  if (schedule == "always") {
    a.schedule.mode = proto::ScheduleMode::Always;
  } else if (schedule == "idle_only") {
    a.schedule.mode = proto::ScheduleMode::IdleOnly;
    a.schedule.idle_threshold_seconds = kIdleThresholdSeconds;
  } else {
    // Any text other than the two above is treated as a window.
    a.schedule.mode = proto::ScheduleMode::Window;
    a.schedule.idle_threshold_seconds = kIdleThresholdSeconds;
    // A window needs both ends; with only one of them set, the mode is still Window but no times
    // are passed on.
    if (window_start && window_end) a.schedule.window = proto::ScheduleWindow{*window_start, *window_end};
  }
  for (const auto& entry : refuse) {
    // Names that match no capability class are skipped without an error, so they do not appear in
    // the wire form.
    if (auto cls = proto::from_name<proto::CapabilityClass>(entry)) a.classes_opted_out.push_back(*cls);
  }
  a.accept_interactive = accept_interactive;
  a.auto_rejoin_after_sleep = auto_rejoin_after_sleep;
  a.tariff_per_kwh = tariff_per_kwh;
  a.tariff_currency = tariff_currency;
  return a;
}

// Sizes and the upload rate are rounded to one decimal, so a round trip is not exact: 7.96 is
// stored as 8.0 and converts back to more bytes than it came from.
AllocationFile AllocationFile::from_allocation(const proto::Allocation& a) {
  AllocationFile f;
  f.vram_gb = round_tenth(units::to_gib(a.vram_bytes));
  f.ram_gb = round_tenth(units::to_gib(a.ram_bytes));
  f.threads = a.threads;
  f.disk_gb = round_tenth(units::to_gib(a.disk_bytes));
  // For example, 12340000 bits per second is 12.34 megabits and is stored as 12.3.
  if (a.upload_bits_per_sec) f.upload_mbps = round_tenth(static_cast<double>(*a.upload_bits_per_sec) / 1'000'000.0);
  // `to_allocation` compares this text with "always" and "idle_only"; a mode spelled differently
  // here would come back as Window.
  f.schedule = std::string(proto::name(a.schedule.mode));
  if (a.schedule.window) {
    f.window_start = a.schedule.window->start;
    f.window_end = a.schedule.window->end;
  }
  f.accept_interactive = a.accept_interactive;
  f.auto_rejoin_after_sleep = a.auto_rejoin_after_sleep;
  for (auto cls : a.classes_opted_out) f.refuse.emplace_back(proto::name(cls));
  f.tariff_per_kwh = a.tariff_per_kwh;
  f.tariff_currency = a.tariff_currency;
  return f;
}

AllocationFile AllocationFile::empty() { return AllocationFile{}; }

// Only the wire form is coarsened: a latitude of 47.3769 is sent as 47.4, while the record keeps
// the full value.
proto::Location LocationFile::to_wire() const { return proto::Location{round_tenth(lat), round_tenth(lon), label}; }

namespace config {

// `render` puts this in front of the settings and `load` parses it with them, so each line must
// remain a TOML comment or blank.
const std::string_view header =
    "# kavor.toml \u2014 what this machine contributes.\n"
    "#\n"
    "# Edit these here or with `kavor-node set <key> <value>`, then restart the node.\n"
    "# `kavor-node init` will rewrite this file.\n"
    "#\n"
    "# What each one does TODAY:\n"
    "#   vram_gb, ram_gb   enforced. The coordinator will not ask this machine to hold more\n"
    "#                     than these, and plans around them when forming a group.\n"
    "#   threads           enforced. Passed to the serving engine.\n"
    "#   disk_gb           enforced per download. Weights larger than this are not\n"
    "#                     downloaded; the cache as a whole may still grow past it.\n"
    "#   schedule          RECORDED, NOT YET ENFORCED. This machine may serve at any hour,\n"
    "#                     whatever window is set here.\n"
    "#\n"
    "# The schedule is an honest gap, not an oversight we are hiding \u2014 see A15 in\n"
    "# docs/review/open-questions.md.\n"
    "\n";

// KAVOR_CONFIG names the file itself, while the other choices name a base directory. With only
// HOME=/home/me set, the result is /home/me/.config/kavor/kavor.toml; with nothing set, it is
// relative to the working directory.
std::filesystem::path default_path() {
  if (auto explicit_path = env_var("KAVOR_CONFIG")) return *explicit_path;
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME")) {
    base = std::filesystem::path(home) / ".config";
  } else {
    base = ".";
  }
  return base / "kavor" / "kavor.toml";
}

// The key follows the config file unless KAVOR_NODE_KEY is set: with KAVOR_CONFIG=/srv/a.toml it
// is /srv/node.key.
std::filesystem::path node_key_path() {
  if (auto explicit_path = env_var("KAVOR_NODE_KEY")) return *explicit_path;
  std::filesystem::path dir = default_path().parent_path();
  if (dir.empty()) return "node.key";
  return dir / "node.key";
}

Result<Config> parse(std::string_view text) {
  toml::table root;
  try {
    // The library reports syntax errors by throwing; they are caught here so that callers only
    // ever see a Result for them.
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(std::string(e.description()) + " at " + position(e.source()), ErrorKind::invalid_input);
  }
  return read_config(root);
}

Result<Config> load(const std::filesystem::path& path) {
  // Wraps failures to read or decode the file and keeps their kind, so a caller can still tell
  // them apart. Errors from `parse` pass through without this text.
  auto missing = [&](const std::string& reason, ErrorKind kind) {
    return fail("no config at " + path.string() + ": " + reason + ". Run `kavor-node init` first", kind);
  };
  auto text = private_file::read_regular(path);
  if (!text) return missing(text.error().message(), text.error().kind());
  if (!utf8::is_valid(*text)) return missing("stream did not contain valid UTF-8", ErrorKind::invalid_input);
  return parse(*text);
}

// Root keys come first and tables after them, because a root key written later would fall into the
// table above it.
Result<std::string> render(const Config& c) {
  Writer w;
  w.key_if("node_id", c.node_id);
  w.key("coordinator_url", c.coordinator_url);
  w.key("serve_url", c.serve_url);
  w.key("search_enabled", c.search_enabled);
  w.key("search_url", c.search_url);
  // The token is written in plain text, which is why the result goes to disk through
  // `replace_private`.
  if (!c.join_token.empty()) w.key("join_token", c.join_token.expose());

  const AllocationFile& a = c.allocation;
  w.table("allocation");
  w.key("vram_gb", a.vram_gb);
  w.key("ram_gb", a.ram_gb);
  w.key("threads", a.threads);
  w.key("disk_gb", a.disk_gb);
  w.key_if("upload_mbps", a.upload_mbps);
  w.key("schedule", a.schedule);
  w.key_if("window_start", a.window_start);
  w.key_if("window_end", a.window_end);
  w.key("accept_interactive", a.accept_interactive);
  w.key("auto_rejoin_after_sleep", a.auto_rejoin_after_sleep);
  w.key("refuse", a.refuse);
  w.key_if("tariff_per_kwh", a.tariff_per_kwh);
  w.key_if("tariff_currency", a.tariff_currency);

  if (c.location) {
    w.table("location");
    w.key("lat", c.location->lat);
    w.key("lon", c.location->lon);
    w.key_if("label", c.location->label);
  }

  w.table("engine");
  w.key("bin_dir", c.engine.bin_dir);
  w.key("cache_dir", c.engine.cache_dir);

  // An id of nothing but spaces, with no secret, drops the whole table. Once the table is written,
  // each key still appears only when it is not empty.
  if (!is_blank(c.access.client_id) || !c.access.client_secret.empty()) {
    w.table("access");
    if (!c.access.client_id.empty()) w.key("client_id", c.access.client_id);
    if (!c.access.client_secret.empty()) w.key("client_secret", c.access.client_secret.expose());
  }

  auto body = w.finish();
  if (!body) return std::unexpected(body.error());
  return std::string(header) + *body;
}

Result<void> save(const std::filesystem::path& path, const Config& config) {
  std::lock_guard guard(config_lock());
  return save_unlocked(path, config);
}

// The lock is held while `change` runs, so the callback must not call `save` or `update`, which
// would lock the same mutex again. The file is written afresh from the record, so comments and
// unknown keys added by hand are not carried over.
Result<Config> update(const std::filesystem::path& path, const std::function<Result<void>(Config&)>& change) {
  std::lock_guard guard(config_lock());
  auto config = load(path);
  if (!config) return config;
  // When the change is refused nothing is written, and the file stays as it was.
  if (auto ok = change(*config); !ok) return std::unexpected(ok.error());
  if (auto ok = save_unlocked(path, *config); !ok) return std::unexpected(ok.error());
  return config;
}

}  // namespace config
}  // namespace kavor
