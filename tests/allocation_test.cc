// The advisor's proposals, tier ladder and warnings on the documented machines.
#include <gtest/gtest.h>

#include "allocation.h"
#include "units.h"

namespace kavor {
namespace {

using allocation::gb;
using profile::MemoryKind;
using proto::CapabilityClass;
using units::kGiB;

// Builds a profile by hand, so the expected numbers do not depend on the hardware the test runs
// on. Fields not set here keep their defaults.
profile::Profile machine(MemoryKind kind, std::uint64_t accel, std::uint64_t ram, std::uint32_t cores,
                         std::uint64_t free) {
  profile::Profile p;
  p.memory_kind = kind;
  p.accelerator = kind == MemoryKind::NoAccelerator ? "no accelerator detected" : "Test GPU";
  p.accelerator_memory = accel;
  p.hardware.ram_bytes = ram;
  p.hardware.cpu_cores = cores;
  p.hardware.disk_free_bytes = free;
  return p;
}

// In order of rising need, which is the order `qualify` must return.
const std::vector<CapabilityClass> kAll{CapabilityClass::Embeddings, CapabilityClass::Transcription,
                                        CapabilityClass::SmallInstruct, CapabilityClass::Coding};

// The unit is 2^30 bytes although the text says GB: 1610612736 / 1073741824 = 1.5. Only an exact 0
// loses the unit; a single byte still gives "0.0 GB". 359 GiB / 6 is 59.83 and shows as 59.8.
TEST(Gb, OneDecimalOrZero) {
  EXPECT_EQ(gb(0), "0");
  EXPECT_EQ(gb(8589934592ull), "8.0 GB");
  EXPECT_EQ(gb(1610612736ull), "1.5 GB");
  EXPECT_EQ(gb(1), "0.0 GB");
  EXPECT_EQ(gb(1024 * kGiB), "1024.0 GB");
  EXPECT_EQ(gb(359 * kGiB / 6), "59.8 GB");
}

TEST(Qualify, FollowsTheTierLadder) {
  // One byte below 2 GiB, the lowest need, so all four classes are rejected, lowest need first.
  auto [none, all_rejected] = allocation::qualify(2147483647ull);
  EXPECT_TRUE(none.empty());
  ASSERT_EQ(all_rejected.size(), 4u);
  EXPECT_EQ(all_rejected[0], (allocation::Rejected{CapabilityClass::Embeddings,
                                                   "needs 2.0 GB \u2014 an embedding model is ~1.2GB at 4-bit"}));
  EXPECT_EQ(all_rejected[1], (allocation::Rejected{CapabilityClass::Transcription,
                                                   "needs 4.0 GB \u2014 a transcription model is ~3GB"}));
  EXPECT_EQ(all_rejected[2], (allocation::Rejected{CapabilityClass::SmallInstruct,
                                                   "needs 6.0 GB \u2014 a small instruct model is ~5GB at 4-bit"}));
  EXPECT_EQ(all_rejected[3], (allocation::Rejected{CapabilityClass::Coding,
                                                   "needs 16.0 GB \u2014 a coding model served whole needs 16GB+"}));

  // Exactly 2 GiB: a need is met when the memory equals it, so embeddings qualifies and three stay
  // rejected. The same holds for coding at 17179869184 bytes, which is 16 GiB.
  auto [one, three] = allocation::qualify(2147483648ull);
  EXPECT_EQ(one, std::vector<CapabilityClass>{CapabilityClass::Embeddings});
  EXPECT_EQ(three.size(), 3u);
  EXPECT_EQ(allocation::qualify(17179869184ull).first, kAll);
  EXPECT_TRUE(allocation::qualify(17179869184ull).second.empty());

  // Stage capability turns at the same 2 GiB as the lowest class.
  EXPECT_FALSE(allocation::qualification(2147483647ull).stage_capable);
  EXPECT_TRUE(allocation::qualification(2147483648ull).stage_capable);
  EXPECT_FALSE(allocation::qualification(0).stage_capable);
}

// Expected reason rows, as (value, of, why); empty `why` means: not checked in this row.
struct Row {
  std::string value, of, why;
};

// A dedicated card offers its memory less 2 GiB: 24 gives 22, while 2 and 1 both give 0 instead of
// wrapping below zero. Unified memory offers half. Classes are judged on the offer, not on the
// card: a 16 GiB card offers 14 and misses coding, which needs 16, while the unified machine's
// offer of exactly 16 reaches all four.
TEST(Suggest, WorkedExamples) {
  const std::string dedicated_why = "leaves 2.0 GB for your display and apps";
  const std::string half = "half; keeps the machine responsive";
  const std::string sixth = "a sixth of your free space; raise it to hold a large model";
  const std::string three = "room for three catalogue entries";
  // RAM is half with a floor of 2 GiB, even when 0 is reported. Threads are half rounded down but
  // at least 1, so 3 cores give 1. Disk is a sixth of the free space up to 60 GiB, and the reason
  // changes with it: 360 / 6 = 60 gives the catalogue text, 359 / 6 = 59.8 the text about a sixth.
  struct Case {
    const char* what;
    profile::Profile profile;
    Row vram, ram, threads, disk;
    // Does not follow from the class count: the unified machine qualifies for four and expects
    // false, the 16 GiB card for three and expects true.
    bool interactive;
    std::size_t qualified;
    bool stage;
  } cases[] = {
      {"24 GiB card",
       machine(MemoryKind::Dedicated, 24 * kGiB, 64 * kGiB, 16, 1024 * kGiB),
       {"22.0 GB", "of 24.0 GB", dedicated_why},
       {"32.0 GB", "of 64.0 GB", half},
       {"8", "of 16", ""},
       {"60.0 GB", "of 1024.0 GB", three},
       true,
       4,
       true},
      {"2 GiB card",
       machine(MemoryKind::Dedicated, 2 * kGiB, 8 * kGiB, 4, 100 * kGiB),
       {"0", "of 2.0 GB", dedicated_why},
       {"4.0 GB", "of 8.0 GB", half},
       {"2", "of 4", ""},
       {"16.7 GB", "of 100.0 GB", sixth},
       false,
       0,
       false},
      {"1 GiB card",
       machine(MemoryKind::Dedicated, kGiB, 8 * kGiB, 4, 100 * kGiB),
       {"0", "of 1.0 GB", dedicated_why},
       {"4.0 GB", "of 8.0 GB", half},
       {"2", "of 4", ""},
       {"16.7 GB", "of 100.0 GB", sixth},
       false,
       0,
       false},
      {"16 GiB card",
       machine(MemoryKind::Dedicated, 16 * kGiB, 32 * kGiB, 8, 0),
       {"14.0 GB", "of 16.0 GB", dedicated_why},
       {"16.0 GB", "of 32.0 GB", half},
       {"4", "of 8", ""},
       {"0", "of 0", sixth},
       true,
       3,
       true},
      {"no card",
       machine(MemoryKind::NoAccelerator, 0, 256 * kGiB, 64, 2048 * kGiB),
       {"0", "of 0",
        "no accelerator found \u2014 a CPU-only stage would set the pace for a whole group, so nothing is "
        "offered by default"},
       {"128.0 GB", "of 256.0 GB", half},
       {"32", "of 64", ""},
       {"60.0 GB", "of 2048.0 GB", three},
       false,
       0,
       false},
      {"unified 32 GiB",
       machine(MemoryKind::Unified, 32 * kGiB, 32 * kGiB, 10, 500 * kGiB),
       {"16.0 GB", "of 32.0 GB", "half your unified memory; the GPU could take more, but your machine would stutter"},
       {"16.0 GB", "of 32.0 GB", "same pool as vram on this machine \u2014 these do not add up"},
       {"5", "of 10", ""},
       {"60.0 GB", "of 500.0 GB", three},
       false,
       4,
       true},
      {"1 GiB of memory, 1 core",
       machine(MemoryKind::NoAccelerator, 0, kGiB, 1, 360 * kGiB),
       {"0", "of 0", ""},
       {"2.0 GB", "of 1.0 GB", half},
       {"1", "of 1", ""},
       {"60.0 GB", "of 360.0 GB", three},
       false,
       0,
       false},
      {"4 GiB of memory, 3 cores",
       machine(MemoryKind::NoAccelerator, 0, 4 * kGiB, 3, 359 * kGiB),
       {"0", "of 0", ""},
       {"2.0 GB", "of 4.0 GB", half},
       {"1", "of 3", ""},
       {"59.8 GB", "of 359.0 GB", sixth},
       false,
       0,
       false},
      {"no cores reported",
       machine(MemoryKind::NoAccelerator, 0, 0, 0, 0),
       {"0", "of 0", ""},
       {"2.0 GB", "of 0", half},
       {"1", "of 0", ""},
       {"0", "of 0", sixth},
       false,
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = allocation::suggest(c.profile);
    // An assertion, because the checks below index up to 5; a shorter list ends the test here
    // instead of being read past its end.
    ASSERT_EQ(s.reasons.size(), 6u);
    const char* fields[] = {"vram", "ram", "threads", "disk", "upload", "schedule"};
    // The order is fixed, and the checks below rely on it by pairing positions 0 to 3 with `rows`.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(s.reasons[i].field, fields[i]);
    const Row* rows[] = {&c.vram, &c.ram, &c.threads, &c.disk};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(s.reasons[i].value, rows[i]->value) << fields[i];
      EXPECT_EQ(s.reasons[i].of, rows[i]->of) << fields[i];
      if (!rows[i]->why.empty()) {
        EXPECT_EQ(s.reasons[i].why, rows[i]->why) << fields[i];
      }
    }
    // The same for each machine, which is why the table leaves the threads reason blank.
    EXPECT_EQ(s.reasons[2].why, "half; background load stays invisible");
    EXPECT_EQ(s.reasons[4].value, "unset");
    EXPECT_EQ(s.reasons[4].of, "");
    EXPECT_EQ(s.reasons[4].why, "not measured in v0; set a cap if you share this connection");
    // This text has to agree with the window checked in `schedule` below, which runs over
    // midnight.
    EXPECT_EQ(s.reasons[5].value, "idle + 22:00\u201307:00");
    EXPECT_EQ(s.reasons[5].why, "recorded, not yet enforced \u2014 this machine may serve at any hour");

    EXPECT_EQ(s.allocation.accept_interactive, c.interactive);
    EXPECT_EQ(s.qualified.size(), c.qualified);
    // A class missing from both lists would break this sum.
    EXPECT_EQ(s.qualified.size() + s.rejected.size(), 4u);
    EXPECT_EQ(s.stage_capable, c.stage);
    // The allocation is compared as printed, so a difference too small to change the first decimal
    // passes.
    EXPECT_EQ(gb(s.allocation.vram_bytes), c.vram.value);
    EXPECT_EQ(gb(s.allocation.ram_bytes), c.ram.value);
    EXPECT_EQ(std::to_string(s.allocation.threads), c.threads.value);
    EXPECT_EQ(gb(s.allocation.disk_bytes), c.disk.value);
    // No cap is an absent value, not 0, matching the "unset" shown above.
    EXPECT_FALSE(s.allocation.upload_bits_per_sec.has_value());
    EXPECT_EQ(s.allocation.schedule,
              (proto::Schedule{proto::ScheduleMode::Window, proto::ScheduleWindow{"22:00", "07:00"}, 300}));
    EXPECT_TRUE(s.allocation.classes_opted_out.empty());
    EXPECT_TRUE(s.allocation.auto_rejoin_after_sleep);
    EXPECT_FALSE(s.allocation.tariff_per_kwh.has_value());
    EXPECT_FALSE(s.allocation.tariff_currency.has_value());
  }
}

// Asking for more vram than there is takes precedence: 1 GiB on the CPU-only machine gets that
// text although it is also below a stage's 2 GiB. On the card, 23.5 of 24 GiB leaves 0.5 and
// warns, while 22 leaves 2 and does not. The stage warning needs a value above 0, so 0 on the card
// is silent.
TEST(WarnFor, RiskyValuesOnly) {
  const auto card = machine(MemoryKind::Dedicated, 24 * kGiB, 64 * kGiB, 16, 100 * kGiB);
  // Accelerator memory is 0 here, so the expected 32.0 GB can only come from main memory.
  const auto unified = machine(MemoryKind::Unified, 0, 32 * kGiB, 8, 100 * kGiB);
  // Even a vram value of 0 warns on this machine, since 0 of 0 leaves 0.
  const auto cpu_only = machine(MemoryKind::NoAccelerator, 0, 8 * kGiB, 4, 100 * kGiB);
  const std::string stage_warning =
      "below 2.0 GB, too small to be useful as a stage \u2014 every token still costs a full round trip to this "
      "machine";
  // Equality differs by field: threads warn from the full core count, 16 of 16, while disk warns
  // only above the free space, so 100 of 100 GiB is silent and 101 is not.
  struct Case {
    const char* what;
    // Refers to one of the three machines above, which must outlive the table.
    const profile::Profile& profile;
    const char* field;
    std::uint64_t value;
    std::string warning;  // empty: none
  } cases[] = {
      {"vram nearly all", card, "vram", 23 * kGiB + kGiB / 2,
       "0.5 GB left for your display and apps; expect stutter while serving"},
      {"vram all", card, "vram", 24 * kGiB, "0 left for your display and apps; expect stutter while serving"},
      {"vram tiny", card, "vram", kGiB, stage_warning},
      {"vram just under a stage", card, "vram", 2 * kGiB - 1, stage_warning},
      {"vram a stage", card, "vram", 2 * kGiB, ""},
      {"vram zero", card, "vram", 0, ""},
      {"vram too much", card, "vram", 25 * kGiB,
       "25.0 GB is more than this machine has (24.0 GB); the engine will fail to load"},
      {"vram fine", card, "vram", 22 * kGiB, ""},
      {"vram unified uses main memory", unified, "vram", 30 * kGiB, ""},
      {"vram unified too much", unified, "vram", 33 * kGiB,
       "33.0 GB is more than this machine has (32.0 GB); the engine will fail to load"},
      {"vram without a card", cpu_only, "vram", 0, "0 left for your display and apps; expect stutter while serving"},
      {"vram without a card, some", cpu_only, "vram", kGiB,
       "1.0 GB is more than this machine has (0); the engine will fail to load"},
      {"threads all", card, "threads", 16, "all your cores; the machine will feel slow while serving"},
      {"threads more", card, "threads", 64, "all your cores; the machine will feel slow while serving"},
      {"threads one less", card, "threads", 15, ""},
      {"disk too much", card, "disk", 101 * kGiB,
       "101.0 GB is more than the 100.0 GB free; fetches will fail part-way"},
      {"disk all", card, "disk", 100 * kGiB, ""},
      {"ram never", card, "ram", 1000 * kGiB, ""},
      {"unknown field", card, "upload", 1, ""},
  };
  for (const auto& c : cases) {
    auto warning = allocation::warn_for(c.profile, c.field, c.value);
    EXPECT_EQ(warning.value_or(""), c.warning) << c.what;
    // Needed beside the line above, where `value_or` makes an absent warning and an empty one look
    // alike.
    EXPECT_EQ(warning.has_value(), !c.warning.empty()) << c.what;
  }
}

}  // namespace
}  // namespace kavor
