// The console's texts, byte for byte, with and without styles.
#include <gtest/gtest.h>

#include "console.h"
#include "units.h"

namespace kavor {
namespace {

using profile::MemoryKind;
using units::kGiB;

// Compares the console's text builders against whole expected strings, so a changed space, symbol
// or style code fails a test. machine() fills in a Profile, and the constants built from it cover
// a dedicated card, no accelerator and unified memory. Some tests print what allocation::suggest()
// makes of such a profile, while others fill a Suggestion by hand to reach shapes such as an empty
// table. The last argument of the builders turns styling on. The constants are never modified, so
// the tests do not depend on their order.
profile::Profile machine(MemoryKind kind, std::string name, std::uint64_t accel, std::uint64_t ram, std::uint32_t cores,
                         std::uint64_t free) {
  profile::Profile p;
  p.memory_kind = kind;
  p.accelerator = std::move(name);
  p.accelerator_memory = accel;
  p.hardware.ram_bytes = ram;
  p.hardware.cpu_cores = cores;
  p.hardware.disk_free_bytes = free;
  return p;
}

const auto kCard = machine(MemoryKind::Dedicated, "NVIDIA GeForce RTX 4090", 24 * kGiB, 64 * kGiB, 16, 1024 * kGiB);
const auto kNoCard = machine(MemoryKind::NoAccelerator, "no accelerator detected", 0, 0, 2, 0);
// Both memory figures are the same 32 GiB. The detected line then gives the amount once, as RAM,
// and adds a note that the pool is shared.
const auto kUnified = machine(MemoryKind::Unified, "Apple M2", 32 * kGiB, 32 * kGiB, 8, 500 * kGiB);

TEST(Console, DetectedLine) {
  EXPECT_EQ(
      console::detected_text(kCard, false),
      "\nDetected   NVIDIA GeForce RTX 4090 \u00b7 24.0 GB \u00b7 64.0 GB RAM \u00b7 16 cores \u00b7 1024.0 GB free\n");
  EXPECT_EQ(console::detected_text(kNoCard, false),
            "\nDetected   no accelerator detected \u00b7 0 RAM \u00b7 2 cores \u00b7 0 free\n");
  EXPECT_EQ(console::detected_text(kUnified, false),
            "\nDetected   Apple M2 \u00b7 32.0 GB RAM \u00b7 8 cores \u00b7 500.0 GB free\n"
            "            one memory pool: the GPU and the rest of the machine share it\n");
  // The dim span takes in the second line's indent but ends before the newline, so no style runs
  // on into later output.
  EXPECT_EQ(console::detected_text(kUnified, true),
            "\n\x1b[1mDetected\x1b[0m   Apple M2 \u00b7 32.0 GB RAM \u00b7 8 cores \u00b7 500.0 GB free\n"
            "\x1b[2m            one memory pool: the GPU and the rest of the machine share it\x1b[0m\n");
}

TEST(Console, TextFromOutsideIsEscapedAndOnlyTheConsoleStyles) {
  // The name mixes an escape byte, a newline, the control character U+009B in valid UTF-8 and a
  // lone 0xff, which is not valid UTF-8. The literal is split after \x9b because a hex escape
  // swallows every hex digit that follows it, including the 31.
  const auto forged = machine(MemoryKind::Dedicated,
                              "Evil\x1b[2J\nDetected   \xc2\x9b"
                              "31mGPU\xff",
                              24 * kGiB, 64 * kGiB, 16, 1024 * kGiB);
  EXPECT_EQ(console::detected_text(forged, true),
            "\n\x1b[1mDetected\x1b[0m   Evil\\x1b[2J\\nDetected   \\u{9b}31mGPU\\xff \u00b7 24.0 GB \u00b7 64.0 GB RAM "
            "\u00b7 16 cores \u00b7 1024.0 GB free\n");
  allocation::Suggestion odd;
  // The amount, the explanation and the rejection text below each carry a control character, and
  // each must come out escaped.
  odd.reasons.push_back({"threads", "2\r", "of 4", "why\x1b[0m not"});
  odd.qualified.push_back(proto::CapabilityClass::Coding);
  odd.rejected.emplace_back(proto::CapabilityClass::Coding, "needs\n16.0 GB");
  EXPECT_EQ(console::suggestion_text(odd, false),
            "\nSuggested allocationwhy\n"
            "  threads 2\\r of 4  why\\x1b[0m not\n"
            "\n"
            "Serves whole: coding\n"
            "  not whole: coding           needs\\n16.0 GB\n");
  // The echo prints the text it is given, not the number, so that text needs escaping too.
  EXPECT_EQ(console::override_text(kCard, "ram", 1, "1\x1b[0m", false), "  ram 1\\x1b[0m\n");
}

TEST(Console, SuggestionTableForTheLargeCard) {
  // Amounts are right-aligned to end at column 31. The widest total, " of 1024.0 GB", adds 13
  // characters and two spaces follow, so explanations start at 31 + 13 + 2 = 46. The en dash in
  // the schedule counts as one character although UTF-8 stores it in three bytes.
  const std::string expected =
      "\n"
      "Suggested allocation                          why\n"
      "  vram                  22.0 GB of 24.0 GB    leaves 2.0 GB for your display and apps\n"
      "  ram                   32.0 GB of 64.0 GB    half; keeps the machine responsive\n"
      "  threads                     8 of 16         half; background load stays invisible\n"
      "  disk                  60.0 GB of 1024.0 GB  room for three catalogue entries\n"
      "  upload                  unset               not measured in v0; set a cap if you share this connection\n"
      "  schedule   idle + 22:00\u201307:00               recorded, not yet enforced \u2014 this machine may serve at "
      "any hour\n"
      "\n"
      "Serves whole: embeddings, transcription, small instruct, coding\n"
      "Can also be a stage: holds part of a model too large for ANY single machine \u2014 every token passes through "
      "you\n";
  EXPECT_EQ(console::suggestion_text(allocation::suggest(kCard), false), expected);
  // Every reason starts 46 characters into its row, under "why".
  EXPECT_EQ(expected.find("why") - expected.find("Suggested"), 46u);
}

TEST(Console, SuggestionWithoutACardListsEveryRejection) {
  // Cuts off the table so that only the verdict is compared. If the sentence were absent, substr()
  // would throw on npos and the test would still fail.
  EXPECT_EQ(console::suggestion_text(allocation::suggest(kNoCard), false)
                .substr(console::suggestion_text(allocation::suggest(kNoCard), false).find("\n\nThis")),
            "\n\nThis machine cannot serve any model whole.\n"
            "  not whole: embeddings       needs 2.0 GB \u2014 an embedding model is ~1.2GB at 4-bit\n"
            "  not whole: transcription    needs 4.0 GB \u2014 a transcription model is ~3GB\n"
            "  not whole: small instruct   needs 6.0 GB \u2014 a small instruct model is ~5GB at 4-bit\n"
            "  not whole: coding           needs 16.0 GB \u2014 a coding model served whole needs 16GB+\n");
}

TEST(Console, SuggestionStyledAndEdgeShapes) {
  // With no reasons the heading still appears, padded from its 20 characters to column 34.
  allocation::Suggestion bare;
  bare.stage_capable = true;
  bare.rejected.emplace_back(proto::CapabilityClass::Coding, "needs 16.0 GB");
  EXPECT_EQ(
      console::suggestion_text(bare, true),
      "\n\x1b[1mSuggested allocation\x1b[0m" + std::string(14, ' ') +
          "\x1b[2mwhy\x1b[0m\n"
          "\n"
          "\x1b[33mThis machine cannot serve any model whole.\x1b[0m\n"
          "\x1b[36mCan also be a stage:\x1b[0m holds part of a model too large for ANY single machine \u2014 every "
          "token passes through you\n"
          "  \x1b[2mnot whole: coding           needs 16.0 GB\x1b[0m\n");
  allocation::Suggestion one;
  // This row's explanation starts at column 2 + 7 + 1 + 1 + 5 + 2 = 18, inside the heading's 20
  // characters. The padding bottoms out at zero, so "why" directly follows the heading.
  one.reasons.push_back({"threads", "2", "of 4", "why not"});
  one.qualified.push_back(proto::CapabilityClass::SmallInstruct);
  EXPECT_EQ(console::suggestion_text(one, true),
            "\n\x1b[1mSuggested allocation\x1b[0m\x1b[2mwhy\x1b[0m\n"
            "  threads 2 of 4  \x1b[2mwhy not\x1b[0m\n"
            "\n"
            "\x1b[32mServes whole:\x1b[0m small instruct\n");
}

TEST(Console, OverrideEchoAndWarning) {
  EXPECT_EQ(console::override_text(kCard, "threads", 16, "16", false),
            "  threads 16\n  warning: all your cores; the machine will feel slow while serving\n");
  EXPECT_EQ(console::override_text(kCard, "threads", 16, "16", true),
            "  threads 16\n  \x1b[33mwarning: all your cores; the machine will feel slow while serving\x1b[0m\n");
  // One thread below the profile's 16 cores is enough to avoid the warning.
  EXPECT_EQ(console::override_text(kCard, "threads", 15, "15", true), "  threads 15\n");
  EXPECT_EQ(console::override_text(kCard, "ram", 1000 * kGiB, "1000.0 GB", false), "  ram 1000.0 GB\n");
}

TEST(Console, NextSteps) {
  EXPECT_EQ(console::next_steps_text(false),
            "\nNext:  kavor-node run      join the network and start serving\n"
            "       kavor-node set ...  change any ceiling first\n\n");
  EXPECT_EQ(console::next_steps_text(true),
            "\nNext:  \x1b[1mkavor-node run\x1b[0m      join the network and start serving\n"
            "       \x1b[1mkavor-node set\x1b[0m ...  change any ceiling first\n\n");
}

TEST(Console, AnswersToTheQuestion) {
  using console::Choice;
  // Surrounding blanks and letter case are ignored, but the whole answer must match, so "yess" and
  // "0 0" give nullopt. An empty answer accepts.
  struct Case {
    const char* answer;
    std::optional<Choice> choice;
  } cases[] = {
      {"", Choice::Accept},      {" Y ", Choice::Accept},       {"YES", Choice::Accept}, {"\ty\r", Choice::Accept},
      {"0", Choice::StartEmpty}, {"Empty", Choice::StartEmpty}, {"Q", Choice::Quit},     {"quit", Choice::Quit},
      {"n", std::nullopt},       {"yess", std::nullopt},        {"0 0", std::nullopt},   {"exit", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(console::interpret(c.answer), c.choice) << c.answer;
}

}  // namespace
}  // namespace kavor
