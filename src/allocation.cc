/*
 * Suggests how much of a machine to offer, explains each figure, and warns about figures an owner
 * picks instead. `suggest` derives the amounts from the hardware profile, records a reason beside
 * each, then passes the offered vram to `qualification` to learn which model classes fit.
 * `warn_for` stands apart and judges one field at a time against the same profile.
 */
#include "allocation.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "units.h"

namespace kavor::allocation {

namespace {

using proto::CapabilityClass;
using units::kGiB;

// `qualify` keeps this order in both of its lists, and the descriptions end up in the rejection
// text shown for a tier.
constexpr std::array<Tier, 4> kLadder{{
    {CapabilityClass::Embeddings, 2 * kGiB, "an embedding model is ~1.2GB at 4-bit"},
    {CapabilityClass::Transcription, 4 * kGiB, "a transcription model is ~3GB"},
    {CapabilityClass::SmallInstruct, 6 * kGiB, "a small instruct model is ~5GB at 4-bit"},
    {CapabilityClass::Coding, 16 * kGiB, "a coding model served whole needs 16GB+"},
}};

constexpr std::uint64_t kDisplayReserve = 2 * kGiB;
constexpr std::uint64_t kDiskCap = 60 * kGiB;

}  // namespace

std::span<const Tier> ladder() { return kLadder; }

std::string gb(std::uint64_t bytes) {
  // Plain "0" is kept for exactly nothing; a tiny amount still prints as "0.0 GB".
  if (bytes == 0) return "0";
  char text[64];
  std::snprintf(text, sizeof text, "%.1f GB", units::to_gib(bytes));
  return text;
}

std::pair<std::vector<CapabilityClass>, std::vector<Rejected>> qualify(std::uint64_t bytes) {
  std::pair<std::vector<CapabilityClass>, std::vector<Rejected>> out;
  for (const auto& tier : ladder()) {
    if (bytes >= tier.minimum)
      out.first.push_back(tier.cls);
    else
      out.second.emplace_back(tier.cls, "needs " + gb(tier.minimum) + " \u2014 " + std::string(tier.description));
  }
  return out;
}

Qualification qualification(std::uint64_t bytes) {
  auto [qualified, rejected] = qualify(bytes);
  return {std::move(qualified), std::move(rejected), bytes >= kStageMinimum};
}

Suggestion suggest(const profile::Profile& profile) {
  using profile::MemoryKind;
  const std::uint64_t accel = profile.accelerator_memory;
  const std::uint64_t ram = profile.hardware.ram_bytes;
  const std::uint32_t cores = profile.hardware.cpu_cores;
  const std::uint64_t free = profile.hardware.disk_free_bytes;
  const MemoryKind kind = profile.memory_kind;

  Suggestion s;
  std::uint64_t vram = 0;
  std::string vram_why;
  switch (kind) {
    case MemoryKind::Dedicated:
      // The amounts are unsigned, so a card smaller than the reserve must be caught before
      // subtracting or the offer would wrap to a huge number. A 24 GiB card offers 22 GiB. The
      // reason below spells the reserve as text and must change with it.
      vram = accel >= kDisplayReserve ? accel - kDisplayReserve : 0;
      vram_why = "leaves 2.0 GB for your display and apps";
      break;
    case MemoryKind::Unified:
      vram = ram / 2;
      vram_why = "half your unified memory; the GPU could take more, but your machine would stutter";
      break;
    case MemoryKind::NoAccelerator:
      vram_why =
          "no accelerator found \u2014 a CPU-only stage would set the pace for a whole group, so nothing "
          "is offered by default";
      break;
  }
  // With unified memory the offer was taken from system RAM, so the "of" figure must be RAM as
  // well.
  const std::uint64_t vram_of = kind == MemoryKind::Unified ? ram : accel;
  s.reasons.push_back({"vram", gb(vram), "of " + gb(vram_of), vram_why});

  std::uint64_t ram_offer = 0;
  std::string ram_why;
  if (kind == MemoryKind::Unified) {
    ram_offer = vram;
    ram_why = "same pool as vram on this machine \u2014 these do not add up";
  } else {
    ram_offer = std::max(ram / 2, 2 * kGiB);
    ram_why = "half; keeps the machine responsive";
  }
  s.reasons.push_back({"ram", gb(ram_offer), "of " + gb(ram), ram_why});

  // Rounds down but never reaches zero: 8 cores give 4, 7 give 3, and 1 gives 1.
  const std::uint32_t threads = cores / 2 + (cores < 2 ? 1 : 0);
  s.reasons.push_back(
      {"threads", std::to_string(threads), "of " + std::to_string(cores), "half; background load stays invisible"});

  // With 120 GiB free this offers 20 GiB; from 360 GiB up it stays at 60 GiB. The reason text
  // switches at that same point, six times the cap.
  const std::uint64_t disk = std::min(free / 6, kDiskCap);
  s.reasons.push_back({"disk", gb(disk), "of " + gb(free),
                       free < 6 * kDiskCap ? "a sixth of your free space; raise it to hold a large model"
                                           : "room for three catalogue entries"});

  s.reasons.push_back({"upload", "unset", "", "not measured in v0; set a cap if you share this connection"});
  s.reasons.push_back({"schedule", "idle + 22:00\u201307:00", "",
                       "recorded, not yet enforced \u2014 this machine may serve at any hour"});

  auto& a = s.allocation;
  a.vram_bytes = vram;
  a.ram_bytes = ram_offer;
  a.threads = threads;
  a.disk_bytes = disk;
  a.upload_bits_per_sec = std::nullopt;
  a.schedule.mode = proto::ScheduleMode::Window;
  // The schedule reason above repeats these times as text, so change both together.
  a.schedule.window = proto::ScheduleWindow{.start = "22:00", .end = "07:00"};
  a.schedule.idle_threshold_seconds = 300;
  a.classes_opted_out.clear();
  // Tests the card's full memory, not the offer: a 16 GiB card passes although only 14 GiB of it
  // is offered.
  a.accept_interactive = kind == MemoryKind::Dedicated && accel >= 16 * kGiB;
  a.tariff_per_kwh = std::nullopt;
  a.tariff_currency = std::nullopt;
  a.auto_rejoin_after_sleep = true;

  // Judged on the offer, so that same 16 GiB card does not qualify for coding. An offer of zero
  // rejects the whole ladder.
  auto q = qualification(vram);
  s.qualified = std::move(q.qualified);
  s.rejected = std::move(q.rejected);
  s.stage_capable = q.stage_capable;
  return s;
}

// Returns the first warning that applies. A field other than threads, vram or disk gets none.
std::optional<std::string> warn_for(const profile::Profile& profile, std::string_view field, std::uint64_t value) {
  if (field == "threads") {
    if (value >= profile.hardware.cpu_cores) return "all your cores; the machine will feel slow while serving";
    return std::nullopt;
  }
  if (field == "vram") {
    const std::uint64_t total =
        profile.memory_kind == profile::MemoryKind::Unified ? profile.hardware.ram_bytes : profile.accelerator_memory;
    // Has to come first, because it keeps the unsigned `total - value` below from wrapping. On a
    // 24 GiB card, 25 GiB is refused here, and 23.5 GiB draws the stutter warning with 0.5 GB
    // left.
    if (value > total)
      return gb(value) + " is more than this machine has (" + gb(total) + "); the engine will fail to load";
    if (total - value < kGiB)
      return gb(total - value) + " left for your display and apps; expect stutter while serving";
    // Zero is exempt, as it offers no vram rather than too little.
    if (value > 0 && value < kStageMinimum)
      return "below " + gb(kStageMinimum) +
             ", too small to be useful as a stage \u2014 every token still costs a full round trip to this "
             "machine";
    return std::nullopt;
  }
  if (field == "disk") {
    if (value > profile.hardware.disk_free_bytes)
      return gb(value) + " is more than the " + gb(profile.hardware.disk_free_bytes) +
             " free; fetches will fail part-way";
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kavor::allocation
