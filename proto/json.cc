/*
 * Turns the coordinator protocol's records and envelopes into JSON and back. Each record has one
 * field list, and a walker passed over it does the work: Writer fills a JSON object,
 * Reader::Fields checks and reads one strictly, LenientFields keeps whatever reads, and Probe only
 * tests that a list exists. Decoding stops at the first problem and returns its text with the path
 * of the value, while encoding cannot report a failure. Incoming envelope text passes a nesting
 * check, then the parser, then the field reads; its body stays plain JSON until a record decoder
 * is run on it. No state is shared between calls.
 */
#include "proto/json.h"

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace kavor::proto {
namespace {

// A record type R, const or not: the field lists below serve writing (const) and reading alike.
template <typename R, typename T>
concept Like = std::same_as<std::remove_const_t<R>, T>;

// The one list of each record's fields: its key, and whether it is required, optional (absent
// or null reads as empty; empty is left out) or a list that may be missing (read as empty, null
// refused, always written). Reading and writing both walk these lists, so a key is named once.
template <typename Walk, Like<LayerRange> R>
void fields(Walk& w, R& v) {
  // Nothing here compares start with end. The lists settle which keys are present and what type
  // they have, not how values relate to each other.
  w.required("start", v.start);
  w.required("end", v.end);
}

template <typename Walk, Like<Peer> R>
void fields(Walk& w, R& v) {
  w.required("node_id", v.node_id);
  w.required("iroh_id", v.iroh_id);
  w.required("role", v.role);
  w.optional("layers", v.layers);
}

// The order of the calls is the order of reading, so when several fields are bad the earliest one
// listed is the one reported. A missing peers list and an empty one decode alike, and both are
// written back as [].
template <typename Walk, Like<RoleAssignment> R>
void fields(Walk& w, R& v) {
  w.required("role", v.role);
  w.required("entry_hash", v.entry_hash);
  w.optional("layers", v.layers);
  w.optional("group_id", v.group_id);
  w.defaulted("peers", v.peers);
  w.defaulted("sources", v.sources);
  w.optional("origin_url", v.origin_url);
  w.optional("model", v.model);
}

template <typename Walk, Like<ScheduleWindow> R>
void fields(Walk& w, R& v) {
  w.required("start", v.start);
  w.required("end", v.end);
}

template <typename Walk, Like<Schedule> R>
void fields(Walk& w, R& v) {
  w.required("mode", v.mode);
  w.optional("window", v.window);
  w.optional("idle_threshold_seconds", v.idle_threshold_seconds);
}

template <typename Walk, Like<Allocation> R>
void fields(Walk& w, R& v) {
  w.required("vram_bytes", v.vram_bytes);
  w.required("ram_bytes", v.ram_bytes);
  w.required("threads", v.threads);
  w.required("disk_bytes", v.disk_bytes);
  w.optional("upload_bits_per_sec", v.upload_bits_per_sec);
  w.required("schedule", v.schedule);
  w.required("classes_opted_out", v.classes_opted_out);
  w.required("accept_interactive", v.accept_interactive);
  w.optional("tariff_per_kwh", v.tariff_per_kwh);
  w.optional("tariff_currency", v.tariff_currency);
  w.required("auto_rejoin_after_sleep", v.auto_rejoin_after_sleep);
}

template <typename Walk, Like<Location> R>
void fields(Walk& w, R& v) {
  w.required("lat", v.lat);
  w.required("lon", v.lon);
  w.optional("label", v.label);
}

template <typename Walk, Like<Gpu> R>
void fields(Walk& w, R& v) {
  w.required("model", v.model);
  w.required("vram_bytes", v.vram_bytes);
  w.optional("backend", v.backend);
}

template <typename Walk, Like<HardwareProfile> R>
void fields(Walk& w, R& v) {
  w.required("os", v.os);
  w.optional("arch", v.arch);
  w.required("cpu_cores", v.cpu_cores);
  w.required("ram_bytes", v.ram_bytes);
  w.required("disk_free_bytes", v.disk_free_bytes);
  w.required("gpus", v.gpus);
  w.optional("uplink_bits_per_sec", v.uplink_bits_per_sec);
}

template <typename Walk, Like<Residency> R>
void fields(Walk& w, R& v) {
  w.required("entry_hash", v.entry_hash);
  w.optional("layers", v.layers);
  w.optional("vram_bytes", v.vram_bytes);
}

template <typename Walk, Like<Load> R>
void fields(Walk& w, R& v) {
  w.optional("in_flight", v.in_flight);
  w.optional("vram_used_bytes", v.vram_used_bytes);
  w.optional("queue_depth", v.queue_depth);
}

template <typename Walk, Like<RoundTrip> R>
void fields(Walk& w, R& v) {
  w.required("peer", v.peer);
  w.required("millis", v.millis);
  w.required("path", v.path);
  w.optional("measured_at", v.measured_at);
}

template <typename Walk, Like<Loading> R>
void fields(Walk& w, R& v) {
  w.required("phase", v.phase);
  w.optional("entry_hash", v.entry_hash);
  w.optional("done_bytes", v.done_bytes);
  w.optional("total_bytes", v.total_bytes);
}

template <typename Walk, Like<Register> R>
void fields(Walk& w, R& v) {
  w.required("iroh_id", v.iroh_id);
  w.optional("node_id", v.node_id);
  w.required("profile", v.profile);
  w.required("allocation", v.allocation);
  w.required("classes", v.classes);
  w.optional("join_token", v.join_token);
  w.required("engine_class", v.engine_class);
  w.required("engine_build", v.engine_build);
  w.optional("serve_url", v.serve_url);
  w.optional("location", v.location);
  w.optional("agent_version", v.agent_version);
}

template <typename Walk, Like<Heartbeat> R>
void fields(Walk& w, R& v) {
  w.required("node_id", v.node_id);
  w.required("health", v.health);
  w.required("residency", v.residency);
  w.required("load", v.load);
  w.required("round_trips", v.round_trips);
  w.optional("loading", v.loading);
}

// Keep every field here optional: read_register_reply walks this list with LenientFields, which
// has no required or defaulted, so any other kind of field would not compile.
template <typename Walk, Like<RegisterReply> R>
void fields(Walk& w, R& v) {
  w.optional("node_id", v.node_id);
  w.optional("api_key", v.api_key);
  w.optional("coordinator_iroh_id", v.coordinator_iroh_id);
}

// A walk that does nothing, to ask whether a type has a field list.
struct Probe {
  // The member signatures must match what the field lists call, as the Record concept only asks
  // whether such a call compiles; the bodies never matter.
  template <typename T>
  void required(const char*, T&) {}
  template <typename T>
  void optional(const char*, T&) {}
  template <typename T>
  void defaulted(const char*, T&) {}
};

// A type with a field list above.
template <typename T>
concept Record = requires(T& value, Probe& walk) {
  // A type without a list fails this test quietly and drops out of the record overloads of read
  // and to_value, so a forgotten list shows up as a missing overload.
  fields(walk, value);
};

// Received JSON nested deeper than this is refused before parsing: copying or comparing a value
// recurses once per level, and no message of this vocabulary comes near it.
constexpr int kMaxDepth = 128;

// Scans the raw text once without building anything. Brackets inside strings are skipped, and an
// escaped quote does not end a string, so "\"[" adds no depth. Malformed text may push depth below
// zero, which is harmless because the parser refuses such text afterwards.
bool nested_too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The count goes up before the comparison, so 128 open levels pass and the 129th is refused.
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Builds the list for the unknown-variant message from all_values, so a new enum value that
// all_values yields appears there without a change here.
template <typename E>
std::string expected_names() {
  std::string list;
  for (E value : all_values<E>()) {
    if (!list.empty()) list += ", ";
    list += "`" + std::string(name(value)) + "`";
  }
  return list;
}

// Reads JSON values into records. Reading stops at the first problem, which is kept with the
// path of the value it was met at ("peers[0].role"); every read returns false from then on.
class Reader {
 public:
  const std::string& problem() const { return problem_; }

  bool read(const Json& value, const std::string& path, std::string& out) {
    if (!value.is_string()) return wrong_type(value, path, "a string");
    out = value.get_ref<const std::string&>();
    return true;
  }

  bool read(const Json& value, const std::string& path, Secret& out) {
    if (!value.is_string()) return wrong_type(value, path, "a string");
    out = Secret(value.get_ref<const std::string&>());
    return true;
  }

  // No conversion is made between types: 0, 1 and "true" are all refused.
  bool read(const Json& value, const std::string& path, bool& out) {
    if (!value.is_boolean()) return wrong_type(value, path, "a boolean");
    out = value.get<bool>();
    return true;
  }

  // Integers are accepted too, so 3 reads as 3.0.
  bool read(const Json& value, const std::string& path, double& out) {
    if (!value.is_number()) return wrong_type(value, path, "a number");
    out = value.get<double>();
    return true;
  }

  // Reads through 64 bits and checks the limit before narrowing, so 4294967296 is reported as out
  // of range for u32 and does not wrap to 0.
  bool read(const Json& value, const std::string& path, std::uint32_t& out) {
    std::uint64_t wide = 0;
    if (!read_unsigned(value, path, std::numeric_limits<std::uint32_t>::max(), "u32", wide)) return false;
    out = static_cast<std::uint32_t>(wide);
    return true;
  }

  bool read(const Json& value, const std::string& path, std::uint64_t& out) {
    return read_unsigned(value, path, std::numeric_limits<std::uint64_t>::max(), "u64", out);
  }

  // Role and Kind also accept {"<name>": null}, which some senders write for unit variants.
  template <typename E>
  requires std::is_enum_v<E>
  bool read(const Json& value, const std::string& path, E& out) {
    // The size test comes before begin() is dereferenced, so an empty object is never looked into.
    // An object of any other shape, or one given for another enum, falls through to the "expected
    // a string" error.
    constexpr bool single_key_form = std::is_same_v<E, Role> || std::is_same_v<E, Kind>;
    if (single_key_form && value.is_object() && value.size() == 1 && value.begin()->is_null()) {
      return read_name(value.begin().key(), path, out);
    }
    if (!value.is_string()) return wrong_type(value, path, "a string");
    return read_name(value.get_ref<const std::string&>(), path, out);
  }

  // Each item goes back through the read overloads with its index added to the path, so lists of
  // strings, enums and records all work. On a bad item, out keeps the items read before it;
  // decode_value and Fields::optional drop their partial results.
  template <typename T>
  bool read(const Json& value, const std::string& path, std::vector<T>& out) {
    if (!value.is_array()) return wrong_type(value, path, "an array");
    out.clear();
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      T item{};
      if (!read(value[i], path + "[" + std::to_string(i) + "]", item)) return false;
      out.push_back(std::move(item));
    }
    return true;
  }

  // Keys that the field list does not name are ignored, so a sender may add fields without
  // breaking this reader. On failure out may be partly filled and must not be used.
  template <Record T>
  bool read(const Json& value, const std::string& path, T& out) {
    if (!object(value, path)) return false;
    Fields walk{*this, value, path};
    fields(walk, out);
    return walk.ok;
  }

  bool object(const Json& value, const std::string& path) {
    return value.is_object() || wrong_type(value, path, "an object");
  }

  // Returns false so that a caller can record the problem and fail in one statement. It overwrites
  // any earlier problem; the first one survives because Fields skips its remaining keys once ok is
  // false and the list read returns at its first bad item.
  bool unreadable(const std::string& path, const std::string& problem) {
    problem_ = path.empty() ? problem : problem + " at " + path;
    return false;
  }

  // Field access inside one JSON object being read; after the first failure the rest is skipped.
  struct Fields {
    // These are references, so a Fields must not outlive the reader, the JSON value or the path
    // string it was made from.
    Reader& reader;
    const Json& object;
    const std::string& path;
    bool ok = true;

    // A null counts as present here and is then refused by its type, since none of the read
    // overloads takes null as a value.
    template <typename T>
    void required(const char* key, T& out) {
      if (!ok) return;
      auto found = object.find(key);
      if (found == object.end()) {
        ok = reader.unreadable(path, "missing field `" + std::string(key) + "`");
        return;
      }
      ok = reader.read(*found, at(key), out);
    }

    // Any earlier content is cleared first. A value that is present but of the wrong type fails
    // the whole record; only absence and null are forgiven.
    template <typename T>
    void optional(const char* key, std::optional<T>& out) {
      if (!ok) return;
      out.reset();
      auto found = object.find(key);
      if (found == object.end() || found->is_null()) return;
      T value{};
      ok = reader.read(*found, at(key), value);
      if (ok) out = std::move(value);
    }

    template <typename T>
    void defaulted(const char* key, std::vector<T>& out) {
      if (!ok) return;
      out.clear();
      auto found = object.find(key);
      if (found != object.end()) ok = reader.read(*found, at(key), out);
    }

    // Key "role" under path "peers[0]" gives "peers[0].role"; at the top level the path is empty
    // and the key stands alone, without a leading dot.
    std::string at(const char* key) const { return path.empty() ? key : path + "." + key; }
  };

 private:
  bool wrong_type(const Json& value, const std::string& path, std::string_view expected) {
    return unreadable(path, "invalid type: " + std::string(value.type_name()) + ", expected " + std::string(expected));
  }

  bool read_unsigned(const Json& value, const std::string& path, std::uint64_t max, std::string_view expected,
                     std::uint64_t& out) {
    std::uint64_t number = 0;
    // The unsigned test must come first, because is_number_integer is also true for unsigned
    // values, and reading a large one as int64 would turn it negative. The signed branch serves
    // negative numbers and values built in code from signed integers. A float such as 3.0 is
    // refused by type, even though it is whole.
    if (value.is_number_unsigned()) {
      number = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
      auto signed_number = value.get<std::int64_t>();
      if (signed_number < 0) {
        return unreadable(
            path, "invalid value: integer `" + std::to_string(signed_number) + "`, expected " + std::string(expected));
      }
      number = static_cast<std::uint64_t>(signed_number);
    } else {
      return wrong_type(value, path, expected);
    }
    if (number > max) {
      return unreadable(path,
                        "invalid value: integer `" + std::to_string(number) + "`, expected " + std::string(expected));
    }
    out = number;
    return true;
  }

  template <typename E>
  bool read_name(const std::string& text, const std::string& path, E& out) {
    if (auto known = from_name<E>(text)) {
      out = *known;
      return true;
    }
    return unreadable(path, "unknown variant `" + text + "`, expected one of " + expected_names<E>());
  }

  std::string problem_;
};

// Reads the optional fields of a record leniently: a value that does not read is left out.
struct LenientFields {
  const Json& object;

  // Each field gets a Reader of its own, whose problem text is thrown away, so one bad value
  // leaves the others untouched.
  template <typename T>
  void optional(const char* key, std::optional<T>& out) {
    out.reset();
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return;
    Reader reader;
    T value{};
    if (reader.read(*found, key, value)) out = std::move(value);
  }
};

// Writes records: optional fields only when present, so nothing absent ever becomes null.
Json to_value(const std::string& value) { return value; }
// The secret goes out in plain text, so JSON made from a record that holds one must be handled as
// a secret itself.
Json to_value(const Secret& value) { return value.expose(); }
Json to_value(bool value) { return value; }
Json to_value(double value) { return value; }
Json to_value(std::uint32_t value) { return value; }
Json to_value(std::uint64_t value) { return value; }
template <typename E>
requires std::is_enum_v<E> Json to_value(E value) { return std::string(name(value)); }
// Declared ahead of its body because the list overload below calls it for lists of records.
template <Record T>
Json to_value(const T& value);
template <typename T>
Json to_value(const std::vector<T>& values) {
  // Starting from array() matters: a default Json is null, so an empty list would otherwise be
  // written as null, which the reader refuses for a list.
  Json array = Json::array();
  for (const auto& value : values) array.push_back(to_value(value));
  return array;
}

struct Writer {
  Json out = Json::object();

  template <typename T>
  void required(const char* key, const T& value) {
    out[key] = to_value(value);
  }

  template <typename T>
  void optional(const char* key, const std::optional<T>& value) {
    if (!value) return;
    // JSON has no NaN or infinity and nlohmann writes them as null, so such a value is treated as
    // absent.
    if constexpr (std::is_floating_point_v<T>) {
      if (!std::isfinite(*value)) return;
    }
    out[key] = to_value(*value);
  }

  template <typename T>
  void defaulted(const char* key, const std::vector<T>& value) {
    out[key] = to_value(value);
  }
};

template <Record T>
Json to_value(const T& value) {
  Writer writer;
  fields(writer, value);
  // The move is needed because out is a member of writer, and returning it plainly would copy the
  // whole object.
  return std::move(writer.out);
}

// The empty path marks the top level. A partly read record is dropped here, so callers get either
// a complete one or the problem.
template <typename T>
Decoded<T> decode_value(const Json& value) {
  Reader reader;
  T out{};
  if (!reader.read(value, "", out)) return DecodeError(reader.problem());
  return out;
}

// Builds the value as nlohmann's own parser does, but keeps the parse error's text instead of
// throwing it.
class TextParser : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  // The false turns off exceptions in the base class. That base lives in nlohmann's internal
  // detail namespace, so check this class when the library is updated.
  explicit TextParser(Json& root) : json_sax_dom_parser(root, false) {}

  // Hides the base's function and does not override a virtual one; it is reached because sax_parse
  // is given a TextParser pointer. It is a template because the parser reports syntax errors and
  // number overflow with different exception types. Returning false ends the parse.
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& failure) {
    problem = failure.what();
    return false;
  }

  std::string problem;
};

}  // namespace

Json encode(const LayerRange& value) { return to_value(value); }
Json encode(const Peer& value) { return to_value(value); }
Json encode(const RoleAssignment& value) { return to_value(value); }
Json encode(const ScheduleWindow& value) { return to_value(value); }
Json encode(const Schedule& value) { return to_value(value); }
Json encode(const Allocation& value) { return to_value(value); }
Json encode(const Location& value) { return to_value(value); }
Json encode(const Gpu& value) { return to_value(value); }
Json encode(const HardwareProfile& value) { return to_value(value); }
Json encode(const Residency& value) { return to_value(value); }
Json encode(const Load& value) { return to_value(value); }
Json encode(const RoundTrip& value) { return to_value(value); }
Json encode(const Loading& value) { return to_value(value); }
Json encode(const Register& value) { return to_value(value); }
Json encode(const Heartbeat& value) { return to_value(value); }
Json encode(const RegisterReply& value) { return to_value(value); }

template <typename T>
Decoded<T> decode(const Json& value) {
  return decode_value<T>(value);
}

// The body of decode is in this source file, so other sources can link only to the types
// instantiated here; a new record that they decode needs its own line.
template Decoded<LayerRange> decode<LayerRange>(const Json&);
template Decoded<Peer> decode<Peer>(const Json&);
template Decoded<RoleAssignment> decode<RoleAssignment>(const Json&);
template Decoded<ScheduleWindow> decode<ScheduleWindow>(const Json&);
template Decoded<Schedule> decode<Schedule>(const Json&);
template Decoded<Allocation> decode<Allocation>(const Json&);
template Decoded<Location> decode<Location>(const Json&);
template Decoded<Gpu> decode<Gpu>(const Json&);
template Decoded<HardwareProfile> decode<HardwareProfile>(const Json&);
template Decoded<Residency> decode<Residency>(const Json&);
template Decoded<Load> decode<Load>(const Json&);
template Decoded<RoundTrip> decode<RoundTrip>(const Json&);
template Decoded<Loading> decode<Loading>(const Json&);
template Decoded<Register> decode<Register>(const Json&);
template Decoded<Heartbeat> decode<Heartbeat>(const Json&);

Decoded<RoleAssignment> decode_role_assignment(const Json& body) { return decode_value<RoleAssignment>(body); }

// Never fails: a body that is not an object gives an empty reply, and a field that does not read
// is left empty, so callers must check each field they need.
RegisterReply read_register_reply(const Json& body) {
  RegisterReply reply;
  if (!body.is_object()) return reply;
  LenientFields walk{body};
  fields(walk, reply);
  return reply;
}

// Only presence counts: any value other than null means dissolved, even false or an empty string.
bool group_dissolved(const Json& body) {
  if (!body.is_object()) return false;
  auto dissolved = body.find("dissolved_at");
  return dissolved != body.end() && !dissolved->is_null();
}

// Writes compact text and leaves non-ASCII characters as they are. With the replace handler,
// invalid UTF-8 in a string becomes U+FFFD, where the default handler would throw.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string envelope(Kind kind, const Json& body) {
  Envelope message;
  message.kind = kind;
  message.body = body;
  return encode_envelope(message);
}

// Assembled by hand, so the keys come out in a fixed order. The kind's name is inserted without
// escaping and must therefore hold no quotes or backslashes, while the other values go through
// dump. A null body is left out, and it decodes to null again.
std::string encode_envelope(const Envelope& value) {
  std::string out = "{\"v\":" + dump(value.v) + ",\"kind\":\"" + std::string(name(value.kind)) + '"';
  if (value.request_id) out += ",\"request_id\":" + dump(*value.request_id);
  if (!value.body.is_null()) out += ",\"body\":" + dump(value.body);
  out += '}';
  return out;
}

Decoded<Envelope> decode_envelope(std::string_view text) {
  // This must run before the parse, while the text is still flat. The envelope's own brace is the
  // first level, which leaves 127 for the body.
  if (nested_too_deep(text)) {
    return DecodeError("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  Json value;
  TextParser parser(value);
  if (!Json::sax_parse(text, &parser)) return DecodeError(parser.problem);
  Reader reader;
  const std::string top;
  if (!reader.object(value, top)) return DecodeError(reader.problem());
  Reader::Fields walk{reader, value, top};
  Envelope out;
  walk.required("v", out.v);
  walk.required("kind", out.kind);
  walk.optional("request_id", out.request_id);
  if (!walk.ok) return DecodeError(reader.problem());
  // Taken last, once the other fields have been read, because the move empties the value inside
  // the parsed object. The body's contents are not checked here, and a missing body leaves
  // out.body at its default.
  if (auto body = value.find("body"); body != value.end()) out.body = std::move(*body);
  return out;
}

}  // namespace kavor::proto
