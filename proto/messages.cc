/*
 * Converts enumerations to and from wire names and supplies the trimming and wiping behind
 * `Secret`. Each enumeration has a `Names` specialisation with two parallel arrays: `name` indexes
 * the texts by numeric value, while `from_name` searches them and answers from the values.
 * `Secret` holds its text in one string, and its assignments and destructor go through `wipe` so
 * old bytes are cleared before the buffer is reused or released.
 */
#include "proto/messages.h"

#include <iterator>

namespace kavor::proto {
namespace {

// Declared but not defined, so an enumeration without a specialisation fails to compile. In each
// one `text[i]` must name `values[i]`, and both must follow the enumerator order, because
// `wire_name` indexes by number.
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
  static constexpr Health values[] = {Health::Healthy, Health::Degraded, Health::Gone, Health::Draining};
};
template <>
struct Names<LoadingPhase> {
  static constexpr std::string_view text[] = {"fetching", "loading", "ready"};
  static constexpr LoadingPhase values[] = {LoadingPhase::Fetching, LoadingPhase::Loading, LoadingPhase::Ready};
};
template <>
struct Names<CapabilityClass> {
  static constexpr std::string_view text[] = {"coding", "small_instruct", "embeddings", "transcription"};
  static constexpr CapabilityClass values[] = {CapabilityClass::Coding, CapabilityClass::SmallInstruct,
                                               CapabilityClass::Embeddings, CapabilityClass::Transcription};
};
template <>
struct Names<EngineClass> {
  static constexpr std::string_view text[] = {"llamacpp", "vllm", "sglang", "mlx"};
  static constexpr EngineClass values[] = {EngineClass::LlamaCpp, EngineClass::Vllm, EngineClass::Sglang,
                                           EngineClass::Mlx};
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
  static constexpr GpuBackend values[] = {GpuBackend::Cuda, GpuBackend::Metal, GpuBackend::Rocm, GpuBackend::Vulkan,
                                          GpuBackend::Cpu};
};
template <>
struct Names<ScheduleMode> {
  static constexpr std::string_view text[] = {"always", "idle_only", "window"};
  static constexpr ScheduleMode values[] = {ScheduleMode::Always, ScheduleMode::IdleOnly, ScheduleMode::Window};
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
  // `Kind::GroupState` is 3 and gives `text[3]`, "group_state". A number outside the enumeration
  // gives an empty view; a negative one becomes a huge unsigned index and fails the same bound
  // check.
  auto index = static_cast<std::size_t>(value);
  return index < std::size(Names<E>::text) ? Names<E>::text[index] : std::string_view();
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

// The match is exact and case-sensitive: "head" gives `Role::Head`, while "Head" or an empty text
// gives none.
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

// The header only declares these two templates, so an enumeration missing from this list fails at
// link time when another source uses them with it.
#define KAVOR_PROTO_ENUM(E)                                 \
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
    case Role::Whole:
      return "Whole";
    case Role::Head:
      return "Head";
    case Role::Stage:
      return "Stage";
  }
  return {};
}

Secret::Secret(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  // For " ab\n" `first` is 1 and `last` is 2, so two characters are kept. Text that is all blanks
  // leaves the secret empty.
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return;
  auto last = text.find_last_not_of(blanks);
  text_.assign(text.substr(first, last - first + 1));
}

Secret& Secret::operator=(const Secret& other) {
  // Without this check, assigning a secret to itself would wipe the text before copying it.
  if (this != &other) {
    // Must come before the copy: a longer text can make the string take a new buffer and free the
    // old one with its bytes intact.
    wipe();
    text_ = other.text_;
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    // Moving a short string usually copies its characters, so the source may still hold them; it
    // ends up empty.
    other.wipe();
  }
  return *this;
}

Secret::~Secret() { wipe(); }

// Resizing to the present capacity needs no allocation, so `noexcept` holds and the buffer cleared
// is the one that held the text. Going by capacity also reaches bytes left by a string that was
// merely cleared, as the move constructor does to its source.
void Secret::wipe() noexcept {
  // Growing to the capacity zero-fills the tail; the volatile writes clear the rest and are
  // not optimised away.
  text_.resize(text_.capacity());
  volatile char* bytes = text_.data();
  for (std::size_t i = 0; i < text_.size(); ++i) bytes[i] = 0;
  text_.clear();
}

}  // namespace kavor::proto
