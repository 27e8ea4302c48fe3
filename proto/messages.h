// The coordinator vocabulary: every record the node and a coordinator exchange, with its JSON
// mapping. These are plain value types used throughout the node, not only on the wire.
//
// Mapping rules: an optional field that is absent is left out (never written as null); on input a
// missing key and null both read as absent. Unknown keys are ignored. A missing required field, a
// value of the wrong JSON type, an integer out of range or an unknown enumeration value makes the
// whole record unreadable. Output is compact; object keys come out in ascending byte order, except
// the envelope, whose keys are always v, kind, request_id, body.
//
// No I/O and no state: every function may be called from any thread. Decoding never throws;
// a failure is a `DecodeError` value naming the offending field.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavor::proto {

using Json = nlohmann::json;

// Enumerations, in wire order (which is also their numeric order).
enum class Role { Whole, Head, Stage };
enum class Health { Healthy, Degraded, Gone, Draining };
enum class LoadingPhase { Fetching, Loading, Ready };
enum class CapabilityClass { Coding, SmallInstruct, Embeddings, Transcription };
enum class EngineClass { LlamaCpp, Vllm, Sglang, Mlx };
enum class Os { Linux, Macos, Windows };
enum class Arch { X86_64, Aarch64 };
enum class GpuBackend { Cuda, Metal, Rocm, Vulkan, Cpu };
enum class ScheduleMode { Always, IdleOnly, Window };
enum class NetPath { Direct, Relayed };
enum class Kind { Register, Heartbeat, RoleAssignment, GroupState, Drain, Receipt };

// The wire name of a value: "whole", "small_instruct", "idle_only", "role_assignment", ...
std::string_view name(Role value);
std::string_view name(Health value);
std::string_view name(LoadingPhase value);
std::string_view name(CapabilityClass value);
std::string_view name(EngineClass value);
std::string_view name(Os value);
std::string_view name(Arch value);
std::string_view name(GpuBackend value);
std::string_view name(ScheduleMode value);
std::string_view name(NetPath value);
std::string_view name(Kind value);

// The value whose wire name is exactly `text`, if any. E is one of the enumerations above.
template <typename E>
std::optional<E> from_name(std::string_view text);

// Every value of E in wire order.
template <typename E>
std::span<const E> all_values();

// The role as log lines print it: "Whole", "Head", "Stage".
std::string_view display(Role value);

// A text that must never be shown: surrounding white space is trimmed when it is made. There is
// no stream operator and no conversion to text; `expose()` is for the one place that sends it.
// The bytes are wiped when the value is destroyed or overwritten.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text);
  Secret(const Secret& other) : text_(other.text_) {}
  Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.text_.clear(); }
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret();

  const std::string& expose() const { return text_; }
  bool empty() const { return text_.empty(); }
  friend bool operator==(const Secret& a, const Secret& b) { return a.text_ == b.text_; }

 private:
  void wipe() noexcept;
  std::string text_;
};

struct LayerRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const LayerRange&, const LayerRange&) = default;
};

// Another member of this node's group.
struct Peer {
  std::string node_id;
  std::string iroh_id;  // the peer's endpoint id
  Role role = Role::Whole;
  std::optional<LayerRange> layers;
  friend bool operator==(const Peer&, const Peer&) = default;
};

struct RoleAssignment {
  Role role = Role::Whole;
  std::string entry_hash;  // also names the cached weight file
  std::optional<LayerRange> layers;
  std::optional<std::string> group_id;
  std::vector<Peer> peers;           // null is refused on input
  std::vector<std::string> sources;  // endpoint ids of peers that hold the weights; null refused
  std::optional<std::string> origin_url;
  friend bool operator==(const RoleAssignment&, const RoleAssignment&) = default;
};

struct ScheduleWindow {
  std::string start;
  std::string end;
  friend bool operator==(const ScheduleWindow&, const ScheduleWindow&) = default;
};

struct Schedule {
  ScheduleMode mode = ScheduleMode::Always;
  std::optional<ScheduleWindow> window;                 // for mode Window
  std::optional<std::uint32_t> idle_threshold_seconds;  // for mode IdleOnly
  friend bool operator==(const Schedule&, const Schedule&) = default;
};

// What the operator contributes. Byte amounts are bytes.
struct Allocation {
  std::uint64_t vram_bytes = 0;
  std::uint64_t ram_bytes = 0;
  std::uint32_t threads = 0;
  std::uint64_t disk_bytes = 0;
  std::optional<std::uint64_t> upload_bits_per_sec;
  Schedule schedule;
  std::vector<CapabilityClass> classes_opted_out;
  bool accept_interactive = false;
  std::optional<double> tariff_per_kwh;  // left out when absent or not finite
  std::optional<std::string> tariff_currency;
  bool auto_rejoin_after_sleep = false;
  friend bool operator==(const Allocation&, const Allocation&) = default;
};

struct Location {
  double lat = 0;
  double lon = 0;
  std::optional<std::string> label;
  friend bool operator==(const Location&, const Location&) = default;
};

struct Gpu {
  std::string model;
  std::uint64_t vram_bytes = 0;
  std::optional<GpuBackend> backend;
  friend bool operator==(const Gpu&, const Gpu&) = default;
};

struct HardwareProfile {
  Os os = Os::Linux;
  std::optional<Arch> arch;
  std::uint32_t cpu_cores = 0;
  std::uint64_t ram_bytes = 0;
  std::uint64_t disk_free_bytes = 0;
  std::vector<Gpu> gpus;
  std::optional<std::uint64_t> uplink_bits_per_sec;
  friend bool operator==(const HardwareProfile&, const HardwareProfile&) = default;
};

// One model the node holds.
struct Residency {
  std::string entry_hash;
  std::optional<LayerRange> layers;  // for a stage
  std::optional<std::uint64_t> vram_bytes;
  friend bool operator==(const Residency&, const Residency&) = default;
};

struct Load {
  std::optional<std::uint32_t> in_flight;
  std::optional<std::uint64_t> vram_used_bytes;
  std::optional<std::uint32_t> queue_depth;
  friend bool operator==(const Load&, const Load&) = default;
};

struct RoundTrip {
  std::string peer;
  double millis = 0;
  NetPath path = NetPath::Direct;
  std::optional<std::string> measured_at;
  friend bool operator==(const RoundTrip&, const RoundTrip&) = default;
};

// Progress of bringing a role up.
struct Loading {
  LoadingPhase phase = LoadingPhase::Fetching;
  std::optional<std::string> entry_hash;
  std::optional<std::uint64_t> done_bytes;
  std::optional<std::uint64_t> total_bytes;
  friend bool operator==(const Loading&, const Loading&) = default;
};

struct Register {
  std::string iroh_id;
  std::optional<std::string> node_id;
  HardwareProfile profile;
  Allocation allocation;
  std::vector<CapabilityClass> classes;
  std::optional<Secret> join_token;
  EngineClass engine_class = EngineClass::LlamaCpp;
  std::string engine_build;
  std::optional<std::string> serve_url;
  std::optional<Location> location;
  std::optional<std::string> agent_version;
  friend bool operator==(const Register&, const Register&) = default;
};

struct Heartbeat {
  std::string node_id;  // empty while the node has none
  Health health = Health::Healthy;
  std::vector<Residency> residency;
  Load load;
  std::vector<RoundTrip> round_trips;
  std::optional<Loading> loading;
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

// The coordinator's answer to a register message, read key by key: a key of any other type
// than text is ignored, so reading it never fails.
struct RegisterReply {
  std::optional<std::string> node_id;
  std::optional<Secret> api_key;  // the bearer credential for the coordinator's HTTP side
  friend bool operator==(const RegisterReply&, const RegisterReply&) = default;
};

// Every message, both directions.
struct Envelope {
  std::string v = "v0";  // the version; never checked on input
  Kind kind = Kind::Heartbeat;
  std::optional<std::string> request_id;
  Json body;  // null when absent (a null body on input counts as absent)
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// Why a text or value could not be read. The wording is for people, not a contract.
class DecodeError {
 public:
  explicit DecodeError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// A decoded T or the reason it could not be decoded; shaped like std::expected so callers can
// write `if (!x) ... x.error()` and `*x`.
template <typename T>
class Decoded {
 public:
  Decoded(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Decoded(DecodeError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() & { return std::get<0>(state_); }
  const T& operator*() const& { return std::get<0>(state_); }
  T&& operator*() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &std::get<0>(state_); }
  const T* operator->() const { return &std::get<0>(state_); }
  // Precondition: !has_value().
  const DecodeError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, DecodeError> state_;
};

// The JSON object value of a record, omission rules applied.
Json encode(const LayerRange& value);
Json encode(const Peer& value);
Json encode(const RoleAssignment& value);
Json encode(const ScheduleWindow& value);
Json encode(const Schedule& value);
Json encode(const Allocation& value);
Json encode(const Location& value);
Json encode(const Gpu& value);
Json encode(const HardwareProfile& value);
Json encode(const Residency& value);
Json encode(const Load& value);
Json encode(const RoundTrip& value);
Json encode(const Loading& value);
Json encode(const Register& value);
Json encode(const Heartbeat& value);
Json encode(const RegisterReply& value);

// The record held in a JSON value. T is any record type above except Envelope and RegisterReply.
template <typename T>
Decoded<T> decode(const Json& value);

// The role assignment in an envelope's body (a null body is not an object and fails).
Decoded<RoleAssignment> decode_role_assignment(const Json& body);

// The register reply in an envelope's body; anything unusable is left out.
RegisterReply read_register_reply(const Json& body);

// Whether a group_state body says the group has dissolved (`dissolved_at` present, not null).
bool group_dissolved(const Json& body);

// Compact JSON text of a value; never throws (invalid UTF-8 in strings is replaced by U+FFFD).
std::string dump(const Json& value);

// The text of an outgoing message: v "v0", `kind`, no request_id, and `body` (left out when null).
std::string envelope(Kind kind, const Json& body);

// The text of any envelope, request_id included when present.
std::string encode_envelope(const Envelope& value);

// The envelope in a received text; bad JSON, a missing v or kind, or an unknown kind fail.
Decoded<Envelope> decode_envelope(std::string_view text);

}  // namespace kavor::proto
