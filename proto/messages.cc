#include "proto/messages.h"

#include <cmath>
#include <limits>
#include <type_traits>

namespace kavor::proto {
namespace {

template <typename E>
struct Names;

template <>
struct Names<Role> {
  static constexpr std::string_view text[] = {"whole", "head", "stage"};
  static constexpr Role values[] = {Role::Whole, Role::Head, Role::Stage};
};
template <>
struct Names<Health> {
  static constexpr std::string_view text[] = {"healthy", "degraded", "gone", "draining"};
  static constexpr Health values[] = {Health::Healthy, Health::Degraded, Health::Gone,
                                      Health::Draining};
};
template <>
struct Names<LoadingPhase> {
  static constexpr std::string_view text[] = {"fetching", "loading", "ready"};
  static constexpr LoadingPhase values[] = {LoadingPhase::Fetching, LoadingPhase::Loading,
                                            LoadingPhase::Ready};
};
template <>
struct Names<CapabilityClass> {
  static constexpr std::string_view text[] = {"coding", "small_instruct", "embeddings",
                                              "transcription"};
  static constexpr CapabilityClass values[] = {
      CapabilityClass::Coding, CapabilityClass::SmallInstruct, CapabilityClass::Embeddings,
      CapabilityClass::Transcription};
};
template <>
struct Names<EngineClass> {
  static constexpr std::string_view text[] = {"llamacpp", "vllm", "sglang", "mlx"};
  static constexpr EngineClass values[] = {EngineClass::LlamaCpp, EngineClass::Vllm,
                                           EngineClass::Sglang, EngineClass::Mlx};
};
template <>
struct Names<Os> {
  static constexpr std::string_view text[] = {"linux", "macos", "windows"};
  static constexpr Os values[] = {Os::Linux, Os::Macos, Os::Windows};
};
template <>
struct Names<Arch> {
  static constexpr std::string_view text[] = {"x86_64", "aarch64"};
  static constexpr Arch values[] = {Arch::X86_64, Arch::Aarch64};
};
template <>
struct Names<GpuBackend> {
  static constexpr std::string_view text[] = {"cuda", "metal", "rocm", "vulkan", "cpu"};
  static constexpr GpuBackend values[] = {GpuBackend::Cuda, GpuBackend::Metal, GpuBackend::Rocm,
                                          GpuBackend::Vulkan, GpuBackend::Cpu};
};
template <>
struct Names<ScheduleMode> {
  static constexpr std::string_view text[] = {"always", "idle_only", "window"};
  static constexpr ScheduleMode values[] = {ScheduleMode::Always, ScheduleMode::IdleOnly,
                                            ScheduleMode::Window};
};
template <>
struct Names<NetPath> {
  static constexpr std::string_view text[] = {"direct", "relayed"};
  static constexpr NetPath values[] = {NetPath::Direct, NetPath::Relayed};
};
template <>
struct Names<Kind> {
  static constexpr std::string_view text[] = {"register",    "heartbeat", "role_assignment",
                                              "group_state", "drain",     "receipt"};
  static constexpr Kind values[] = {Kind::Register,   Kind::Heartbeat, Kind::RoleAssignment,
                                    Kind::GroupState, Kind::Drain,     Kind::Receipt};
};

template <typename E>
std::string_view wire_name(E value) {
  auto index = static_cast<std::size_t>(value);
  return index < std::size(Names<E>::text) ? Names<E>::text[index] : std::string_view();
}

// Received JSON nested deeper than this is refused before parsing: copying or comparing a value
// recurses once per level, and no message of this vocabulary comes near it.
constexpr int kMaxDepth = 128;

bool nested_too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Decoding walks the value and throws this on the first problem; the public functions catch it.
struct Unreadable {
  std::string message;
};

[[noreturn]] void unreadable(const std::string& path, const std::string& problem) {
  throw Unreadable{path.empty() ? problem : problem + " at " + path};
}

[[noreturn]] void wrong_type(const Json& value, const std::string& path, std::string_view expected) {
  unreadable(path, "invalid type: " + std::string(value.type_name()) + ", expected " +
                       std::string(expected));
}

void read(const Json& value, const std::string& path, std::string& out) {
  if (!value.is_string()) wrong_type(value, path, "a string");
  out = value.get_ref<const std::string&>();
}

void read(const Json& value, const std::string& path, Secret& out) {
  std::string text;
  read(value, path, text);
  out = Secret(text);
}

void read(const Json& value, const std::string& path, bool& out) {
  if (!value.is_boolean()) wrong_type(value, path, "a boolean");
  out = value.get<bool>();
}

void read(const Json& value, const std::string& path, double& out) {
  if (!value.is_number()) wrong_type(value, path, "a number");
  out = value.get<double>();
}

std::uint64_t read_unsigned(const Json& value, const std::string& path, std::uint64_t max,
                            std::string_view expected) {
  std::uint64_t number = 0;
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    auto signed_number = value.get<std::int64_t>();
    if (signed_number < 0) {
      unreadable(path, "invalid value: integer `" + std::to_string(signed_number) +
                           "`, expected " + std::string(expected));
    }
    number = static_cast<std::uint64_t>(signed_number);
  } else {
    wrong_type(value, path, expected);
  }
  if (number > max) {
    unreadable(path, "invalid value: integer `" + std::to_string(number) + "`, expected " +
                         std::string(expected));
  }
  return number;
}

void read(const Json& value, const std::string& path, std::uint32_t& out) {
  out = static_cast<std::uint32_t>(
      read_unsigned(value, path, std::numeric_limits<std::uint32_t>::max(), "u32"));
}

void read(const Json& value, const std::string& path, std::uint64_t& out) {
  out = read_unsigned(value, path, std::numeric_limits<std::uint64_t>::max(), "u64");
}

template <typename E>
std::string expected_names() {
  std::string list;
  for (auto text : Names<E>::text) {
    if (!list.empty()) list += ", ";
    list += "`" + std::string(text) + "`";
  }
  return list;
}

// `single_key_form` also accepts {"<name>": null}, which some senders write for unit variants.
template <typename E>
E read_enum(const Json& value, const std::string& path, bool single_key_form) {
  const Json* text = &value;
  if (single_key_form && value.is_object() && value.size() == 1 && value.begin()->is_null()) {
    auto name = from_name<E>(value.begin().key());
    if (name) return *name;
    unreadable(path, "unknown variant `" + value.begin().key() + "`, expected one of " +
                         expected_names<E>());
  }
  if (!text->is_string()) wrong_type(value, path, "a string");
  const auto& name = text->get_ref<const std::string&>();
  if (auto known = from_name<E>(name)) return *known;
  unreadable(path, "unknown variant `" + name + "`, expected one of " + expected_names<E>());
}

template <typename E>
  requires std::is_enum_v<E>
void read(const Json& value, const std::string& path, E& out) {
  out = read_enum<E>(value, path, std::is_same_v<E, Role> || std::is_same_v<E, Kind>);
}

template <typename T>
void read(const Json& value, const std::string& path, std::vector<T>& out);
void read(const Json& value, const std::string& path, LayerRange& out);
void read(const Json& value, const std::string& path, Peer& out);
void read(const Json& value, const std::string& path, RoleAssignment& out);
void read(const Json& value, const std::string& path, ScheduleWindow& out);
void read(const Json& value, const std::string& path, Schedule& out);
void read(const Json& value, const std::string& path, Allocation& out);
void read(const Json& value, const std::string& path, Location& out);
void read(const Json& value, const std::string& path, Gpu& out);
void read(const Json& value, const std::string& path, HardwareProfile& out);
void read(const Json& value, const std::string& path, Residency& out);
void read(const Json& value, const std::string& path, Load& out);
void read(const Json& value, const std::string& path, RoundTrip& out);
void read(const Json& value, const std::string& path, Loading& out);
void read(const Json& value, const std::string& path, Register& out);
void read(const Json& value, const std::string& path, Heartbeat& out);

// Field access inside one JSON object being read.
class Fields {
 public:
  Fields(const Json& value, std::string path) : value_(value), path_(std::move(path)) {
    if (!value.is_object()) wrong_type(value, path_, "an object");
  }

  template <typename T>
  void required(const char* key, T& out) const {
    auto found = value_.find(key);
    if (found == value_.end()) unreadable(path_, "missing field `" + std::string(key) + "`");
    read(*found, at(key), out);
  }

  // A missing key and null both leave `out` empty.
  template <typename T>
  void optional(const char* key, std::optional<T>& out) const {
    out.reset();
    auto found = value_.find(key);
    if (found == value_.end() || found->is_null()) return;
    T value{};
    read(*found, at(key), value);
    out = std::move(value);
  }

  // A missing key leaves `out` empty; null is refused.
  template <typename T>
  void defaulted(const char* key, std::vector<T>& out) const {
    out.clear();
    auto found = value_.find(key);
    if (found != value_.end()) read(*found, at(key), out);
  }

 private:
  std::string at(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

  const Json& value_;
  std::string path_;  // owned: callers may pass a temporary
};

void read(const Json& value, const std::string& path, LayerRange& out) {
  Fields fields(value, path);
  fields.required("start", out.start);
  fields.required("end", out.end);
}

void read(const Json& value, const std::string& path, Peer& out) {
  Fields fields(value, path);
  fields.required("node_id", out.node_id);
  fields.required("iroh_id", out.iroh_id);
  fields.required("role", out.role);
  fields.optional("layers", out.layers);
}

void read(const Json& value, const std::string& path, RoleAssignment& out) {
  Fields fields(value, path);
  fields.required("role", out.role);
  fields.required("entry_hash", out.entry_hash);
  fields.optional("layers", out.layers);
  fields.optional("group_id", out.group_id);
  fields.defaulted("peers", out.peers);
  fields.defaulted("sources", out.sources);
  fields.optional("origin_url", out.origin_url);
}

void read(const Json& value, const std::string& path, ScheduleWindow& out) {
  Fields fields(value, path);
  fields.required("start", out.start);
  fields.required("end", out.end);
}

void read(const Json& value, const std::string& path, Schedule& out) {
  Fields fields(value, path);
  fields.required("mode", out.mode);
  fields.optional("window", out.window);
  fields.optional("idle_threshold_seconds", out.idle_threshold_seconds);
}

void read(const Json& value, const std::string& path, Allocation& out) {
  Fields fields(value, path);
  fields.required("vram_bytes", out.vram_bytes);
  fields.required("ram_bytes", out.ram_bytes);
  fields.required("threads", out.threads);
  fields.required("disk_bytes", out.disk_bytes);
  fields.optional("upload_bits_per_sec", out.upload_bits_per_sec);
  fields.required("schedule", out.schedule);
  fields.required("classes_opted_out", out.classes_opted_out);
  fields.required("accept_interactive", out.accept_interactive);
  fields.optional("tariff_per_kwh", out.tariff_per_kwh);
  fields.optional("tariff_currency", out.tariff_currency);
  fields.required("auto_rejoin_after_sleep", out.auto_rejoin_after_sleep);
}

void read(const Json& value, const std::string& path, Location& out) {
  Fields fields(value, path);
  fields.required("lat", out.lat);
  fields.required("lon", out.lon);
  fields.optional("label", out.label);
}

void read(const Json& value, const std::string& path, Gpu& out) {
  Fields fields(value, path);
  fields.required("model", out.model);
  fields.required("vram_bytes", out.vram_bytes);
  fields.optional("backend", out.backend);
}

void read(const Json& value, const std::string& path, HardwareProfile& out) {
  Fields fields(value, path);
  fields.required("os", out.os);
  fields.optional("arch", out.arch);
  fields.required("cpu_cores", out.cpu_cores);
  fields.required("ram_bytes", out.ram_bytes);
  fields.required("disk_free_bytes", out.disk_free_bytes);
  fields.required("gpus", out.gpus);
  fields.optional("uplink_bits_per_sec", out.uplink_bits_per_sec);
}

void read(const Json& value, const std::string& path, Residency& out) {
  Fields fields(value, path);
  fields.required("entry_hash", out.entry_hash);
  fields.optional("layers", out.layers);
  fields.optional("vram_bytes", out.vram_bytes);
}

void read(const Json& value, const std::string& path, Load& out) {
  Fields fields(value, path);
  fields.optional("in_flight", out.in_flight);
  fields.optional("vram_used_bytes", out.vram_used_bytes);
  fields.optional("queue_depth", out.queue_depth);
}

void read(const Json& value, const std::string& path, RoundTrip& out) {
  Fields fields(value, path);
  fields.required("peer", out.peer);
  fields.required("millis", out.millis);
  fields.required("path", out.path);
  fields.optional("measured_at", out.measured_at);
}

void read(const Json& value, const std::string& path, Loading& out) {
  Fields fields(value, path);
  fields.required("phase", out.phase);
  fields.optional("entry_hash", out.entry_hash);
  fields.optional("done_bytes", out.done_bytes);
  fields.optional("total_bytes", out.total_bytes);
}

void read(const Json& value, const std::string& path, Register& out) {
  Fields fields(value, path);
  fields.required("iroh_id", out.iroh_id);
  fields.optional("node_id", out.node_id);
  fields.required("profile", out.profile);
  fields.required("allocation", out.allocation);
  fields.required("classes", out.classes);
  fields.optional("join_token", out.join_token);
  fields.required("engine_class", out.engine_class);
  fields.required("engine_build", out.engine_build);
  fields.optional("serve_url", out.serve_url);
  fields.optional("location", out.location);
  fields.optional("agent_version", out.agent_version);
}

void read(const Json& value, const std::string& path, Heartbeat& out) {
  Fields fields(value, path);
  fields.required("node_id", out.node_id);
  fields.required("health", out.health);
  fields.required("residency", out.residency);
  fields.required("load", out.load);
  fields.required("round_trips", out.round_trips);
  fields.optional("loading", out.loading);
}

template <typename T>
void read(const Json& value, const std::string& path, std::vector<T>& out) {
  if (!value.is_array()) wrong_type(value, path, "an array");
  out.clear();
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    T item{};
    read(value[i], path + "[" + std::to_string(i) + "]", item);
    out.push_back(std::move(item));
  }
}

// Writing: optional fields are only set when present, so nothing absent ever becomes null.
Json to_value(const std::string& value) { return value; }
Json to_value(const Secret& value) { return value.expose(); }
Json to_value(bool value) { return value; }
Json to_value(double value) { return value; }
Json to_value(std::uint32_t value) { return value; }
Json to_value(std::uint64_t value) { return value; }
template <typename E>
  requires std::is_enum_v<E>
Json to_value(E value) {
  return std::string(name(value));
}
template <typename T>
  requires std::is_class_v<T> && requires(const T& v) { encode(v); }
Json to_value(const T& value) {
  return encode(value);
}
template <typename T>
Json to_value(const std::vector<T>& values) {
  Json array = Json::array();
  for (const auto& value : values) array.push_back(to_value(value));
  return array;
}

template <typename T>
void put(Json& object, const char* key, const T& value) {
  object[key] = to_value(value);
}

template <typename T>
void put(Json& object, const char* key, const std::optional<T>& value) {
  if (!value) return;
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(*value)) return;
  }
  object[key] = to_value(*value);
}

template <typename T>
Decoded<T> decode_value(const Json& value) {
  try {
    T out{};
    read(value, "", out);
    return out;
  } catch (const Unreadable& failure) {
    return DecodeError(failure.message);
  } catch (const std::exception& failure) {
    return DecodeError(failure.what());
  }
}

}  // namespace

std::string_view name(Role value) { return wire_name(value); }
std::string_view name(Health value) { return wire_name(value); }
std::string_view name(LoadingPhase value) { return wire_name(value); }
std::string_view name(CapabilityClass value) { return wire_name(value); }
std::string_view name(EngineClass value) { return wire_name(value); }
std::string_view name(Os value) { return wire_name(value); }
std::string_view name(Arch value) { return wire_name(value); }
std::string_view name(GpuBackend value) { return wire_name(value); }
std::string_view name(ScheduleMode value) { return wire_name(value); }
std::string_view name(NetPath value) { return wire_name(value); }
std::string_view name(Kind value) { return wire_name(value); }

template <typename E>
std::optional<E> from_name(std::string_view text) {
  for (std::size_t i = 0; i < std::size(Names<E>::text); ++i) {
    if (Names<E>::text[i] == text) return Names<E>::values[i];
  }
  return std::nullopt;
}

template <typename E>
std::span<const E> all_values() {
  return Names<E>::values;
}

#define KAVOR_PROTO_ENUM(E)                                    \
  template std::optional<E> from_name<E>(std::string_view); \
  template std::span<const E> all_values<E>();
KAVOR_PROTO_ENUM(Role)
KAVOR_PROTO_ENUM(Health)
KAVOR_PROTO_ENUM(LoadingPhase)
KAVOR_PROTO_ENUM(CapabilityClass)
KAVOR_PROTO_ENUM(EngineClass)
KAVOR_PROTO_ENUM(Os)
KAVOR_PROTO_ENUM(Arch)
KAVOR_PROTO_ENUM(GpuBackend)
KAVOR_PROTO_ENUM(ScheduleMode)
KAVOR_PROTO_ENUM(NetPath)
KAVOR_PROTO_ENUM(Kind)
#undef KAVOR_PROTO_ENUM

std::string_view display(Role value) {
  switch (value) {
    case Role::Whole: return "Whole";
    case Role::Head: return "Head";
    case Role::Stage: return "Stage";
  }
  return {};
}

Secret::Secret(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return;
  auto last = text.find_last_not_of(blanks);
  text_.assign(text.substr(first, last - first + 1));
}

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    wipe();
    text_ = other.text_;
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

Secret::~Secret() { wipe(); }

void Secret::wipe() noexcept {
  // Growing to the capacity zero-fills the tail; the volatile writes clear the rest and are
  // not optimised away.
  text_.resize(text_.capacity());
  volatile char* bytes = text_.data();
  for (std::size_t i = 0; i < text_.size(); ++i) bytes[i] = 0;
  text_.clear();
}

Json encode(const LayerRange& value) {
  Json out = Json::object();
  put(out, "start", value.start);
  put(out, "end", value.end);
  return out;
}

Json encode(const Peer& value) {
  Json out = Json::object();
  put(out, "node_id", value.node_id);
  put(out, "iroh_id", value.iroh_id);
  put(out, "role", value.role);
  put(out, "layers", value.layers);
  return out;
}

Json encode(const RoleAssignment& value) {
  Json out = Json::object();
  put(out, "role", value.role);
  put(out, "entry_hash", value.entry_hash);
  put(out, "layers", value.layers);
  put(out, "group_id", value.group_id);
  put(out, "peers", value.peers);
  put(out, "sources", value.sources);
  put(out, "origin_url", value.origin_url);
  return out;
}

Json encode(const ScheduleWindow& value) {
  Json out = Json::object();
  put(out, "start", value.start);
  put(out, "end", value.end);
  return out;
}

Json encode(const Schedule& value) {
  Json out = Json::object();
  put(out, "mode", value.mode);
  put(out, "window", value.window);
  put(out, "idle_threshold_seconds", value.idle_threshold_seconds);
  return out;
}

Json encode(const Allocation& value) {
  Json out = Json::object();
  put(out, "vram_bytes", value.vram_bytes);
  put(out, "ram_bytes", value.ram_bytes);
  put(out, "threads", value.threads);
  put(out, "disk_bytes", value.disk_bytes);
  put(out, "upload_bits_per_sec", value.upload_bits_per_sec);
  put(out, "schedule", value.schedule);
  put(out, "classes_opted_out", value.classes_opted_out);
  put(out, "accept_interactive", value.accept_interactive);
  put(out, "tariff_per_kwh", value.tariff_per_kwh);
  put(out, "tariff_currency", value.tariff_currency);
  put(out, "auto_rejoin_after_sleep", value.auto_rejoin_after_sleep);
  return out;
}

Json encode(const Location& value) {
  Json out = Json::object();
  put(out, "lat", value.lat);
  put(out, "lon", value.lon);
  put(out, "label", value.label);
  return out;
}

Json encode(const Gpu& value) {
  Json out = Json::object();
  put(out, "model", value.model);
  put(out, "vram_bytes", value.vram_bytes);
  put(out, "backend", value.backend);
  return out;
}

Json encode(const HardwareProfile& value) {
  Json out = Json::object();
  put(out, "os", value.os);
  put(out, "arch", value.arch);
  put(out, "cpu_cores", value.cpu_cores);
  put(out, "ram_bytes", value.ram_bytes);
  put(out, "disk_free_bytes", value.disk_free_bytes);
  put(out, "gpus", value.gpus);
  put(out, "uplink_bits_per_sec", value.uplink_bits_per_sec);
  return out;
}

Json encode(const Residency& value) {
  Json out = Json::object();
  put(out, "entry_hash", value.entry_hash);
  put(out, "layers", value.layers);
  put(out, "vram_bytes", value.vram_bytes);
  return out;
}

Json encode(const Load& value) {
  Json out = Json::object();
  put(out, "in_flight", value.in_flight);
  put(out, "vram_used_bytes", value.vram_used_bytes);
  put(out, "queue_depth", value.queue_depth);
  return out;
}

Json encode(const RoundTrip& value) {
  Json out = Json::object();
  put(out, "peer", value.peer);
  put(out, "millis", value.millis);
  put(out, "path", value.path);
  put(out, "measured_at", value.measured_at);
  return out;
}

Json encode(const Loading& value) {
  Json out = Json::object();
  put(out, "phase", value.phase);
  put(out, "entry_hash", value.entry_hash);
  put(out, "done_bytes", value.done_bytes);
  put(out, "total_bytes", value.total_bytes);
  return out;
}

Json encode(const Register& value) {
  Json out = Json::object();
  put(out, "iroh_id", value.iroh_id);
  put(out, "node_id", value.node_id);
  put(out, "profile", value.profile);
  put(out, "allocation", value.allocation);
  put(out, "classes", value.classes);
  put(out, "join_token", value.join_token);
  put(out, "engine_class", value.engine_class);
  put(out, "engine_build", value.engine_build);
  put(out, "serve_url", value.serve_url);
  put(out, "location", value.location);
  put(out, "agent_version", value.agent_version);
  return out;
}

Json encode(const Heartbeat& value) {
  Json out = Json::object();
  put(out, "node_id", value.node_id);
  put(out, "health", value.health);
  put(out, "residency", value.residency);
  put(out, "load", value.load);
  put(out, "round_trips", value.round_trips);
  put(out, "loading", value.loading);
  return out;
}

Json encode(const RegisterReply& value) {
  Json out = Json::object();
  put(out, "node_id", value.node_id);
  put(out, "api_key", value.api_key);
  return out;
}

template <typename T>
Decoded<T> decode(const Json& value) {
  return decode_value<T>(value);
}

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

Decoded<RoleAssignment> decode_role_assignment(const Json& body) {
  return decode_value<RoleAssignment>(body);
}

RegisterReply read_register_reply(const Json& body) {
  RegisterReply reply;
  if (!body.is_object()) return reply;
  if (auto id = body.find("node_id"); id != body.end() && id->is_string()) {
    reply.node_id = id->get<std::string>();
  }
  if (auto key = body.find("api_key"); key != body.end() && key->is_string()) {
    reply.api_key = Secret(key->get_ref<const std::string&>());
  }
  return reply;
}

bool group_dissolved(const Json& body) {
  if (!body.is_object()) return false;
  auto dissolved = body.find("dissolved_at");
  return dissolved != body.end() && !dissolved->is_null();
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string envelope(Kind kind, const Json& body) {
  Envelope message;
  message.kind = kind;
  message.body = body;
  return encode_envelope(message);
}

std::string encode_envelope(const Envelope& value) {
  std::string out = "{\"v\":" + dump(value.v) + ",\"kind\":\"" + std::string(name(value.kind)) + '"';
  if (value.request_id) out += ",\"request_id\":" + dump(*value.request_id);
  if (!value.body.is_null()) out += ",\"body\":" + dump(value.body);
  out += '}';
  return out;
}

Decoded<Envelope> decode_envelope(std::string_view text) {
  if (nested_too_deep(text)) {
    return DecodeError("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  try {
    Json value = Json::parse(text);
    Fields fields(value, "");
    Envelope out;
    fields.required("v", out.v);
    fields.required("kind", out.kind);
    fields.optional("request_id", out.request_id);
    if (auto body = value.find("body"); body != value.end()) out.body = std::move(*body);
    return out;
  } catch (const Unreadable& failure) {
    return DecodeError(failure.message);
  } catch (const std::exception& failure) {
    return DecodeError(failure.what());
  }
}

}  // namespace kavor::proto
