// The coordinator vocabulary: every record the node and a coordinator exchange. These are plain
// value types used throughout the node, not only on the wire; their JSON form, and the envelope
// messages travel in, are in proto/json.h, which only code that reads or writes the wire needs.
//
// No I/O and no state: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavor::proto {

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
  // The entry's name for clients, from a coordinator that sends it; the engine answers under it.
  std::optional<std::string> model;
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
  // The coordinator's own peer-to-peer endpoint id (text form as `Register::iroh_id`): the one
  // key allowed to carry chats to this node's engine. Absent: no chats arrive that way.
  std::optional<std::string> coordinator_iroh_id;
  friend bool operator==(const RegisterReply&, const RegisterReply&) = default;
};

}  // namespace kavor::proto
