/*
 * Table-driven tests for the UTF-8 helpers and the decimal parser. Each test walks its rows and
 * attaches the row's name or text to a failure, so one bad row is identifiable and the remaining
 * rows still run. The tests share no state beyond the constant for the replacement character.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "text/decimal.h"
#include "text/utf8.h"

namespace kavor {
namespace {

// U+FFFD, the replacement character, in UTF-8.
constexpr const char* kReplacement = "\xEF\xBF\xBD";

TEST(Utf8, ValidityAndRepairAgree) {
  const std::string r = kReplacement;
  // A truncated but so far valid prefix becomes one replacement: E2 82 gives one, and F0 9F 98
  // before "x" gives one and keeps the x. Where the second byte already cannot follow the lead,
  // every byte gets its own: E0 80 80 gives three.
  struct Case {
    std::string name;
    std::string bytes;
    bool valid;
    std::string lossy;
    std::size_t chars;  // counted for the well-formed cases only
  } cases[] = {
      {"empty", "", true, "", 0},
      {"ascii with a NUL", std::string("a\0b", 3), true, std::string("a\0b", 3), 3},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 3},
      {"a name from a device list", "CUDA0: caf\xC3\xA9", true, "CUDA0: caf\xC3\xA9", 11},
      {"largest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF", 1},
      {"stray byte",
       "a\xFF"
       "b",
       false, "a" + r + "b", 0},
      {"stray continuation", "\x80", false, r, 0},
      {"cut short at the end", "\xE2\x82", false, r, 0},
      {"cut short, then text",
       "a\xFF"
       "b\xE2\x82",
       false, "a" + r + "b" + r, 0},
      {"overlong two bytes", "\xC0\x80", false, r + r, 0},
      {"overlong three bytes", "\xE0\x80\x80", false, r + r + r, 0},
      {"overlong four bytes", "\xF0\x80\x80\x80", false, r + r + r + r, 0},
      {"surrogate", "\xED\xA0\x80", false, r + r + r, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, r + r + r + r, 0},
      {"lead byte past F4", "\xF5\x80\x80\x80", false, r + r + r + r, 0},
      {"four-byte prefix then ascii",
       "\xF0\x9F\x98"
       "x",
       false, r + "x", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::is_valid(c.bytes), c.valid) << c.name;
    EXPECT_EQ(utf8::lossy(c.bytes), c.lossy) << c.name;
    // Repaired text must itself be valid, whatever the input was.
    EXPECT_TRUE(utf8::is_valid(utf8::lossy(c.bytes))) << c.name;
    if (c.valid) {
      // Counts code points, not bytes: "CUDA0: caf\xC3\xA9" has 12 bytes and 11 characters.
      EXPECT_EQ(utf8::char_count(c.bytes), c.chars) << c.name;
    }
  }
}

TEST(Utf8, DecodeGivesTheCodePointAndLengthOrNothing) {
  // A length of 0 marks a failed decode. ED BF BF fails because it would encode the surrogate
  // U+DFFF.
  struct Case {
    std::string text;
    std::size_t at;
    char32_t code_point;
    std::size_t length;
  } cases[] = {
      {"x", 0, U'x', 1},
      {"a\xC3\xA9", 1, U'\u00e9', 2},
      {"\xE2\x82\xAC", 0, U'\u20ac', 3},
      {"\xF0\x9F\x98\x80", 0, U'\U0001F600', 4},
      {"\xC3\xA9", 1, 0, 0},  // a continuation byte
      {"\xE2\x82", 0, 0, 0},
      {"\xED\xBF\xBF", 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto decoded = utf8::decode(c.text, c.at);
    EXPECT_EQ(decoded.length, c.length) << c.text;
    // The code point is compared only after a successful decode; the 0 in the failing rows is a
    // filler.
    if (c.length != 0) {
      EXPECT_EQ(decoded.code_point, c.code_point) << c.text;
    }
  }
}

TEST(Decimal, DigitsOnlyThatFitTheType) {
  using text::Plus;
  // Each text is parsed at two widths, so a row can fit one and overflow the other: 65536 is
  // refused as 16 bits and accepted as 64. Leading zeros do not mean octal, and they do not count
  // towards overflow: "031096" is 31096.
  struct Case {
    const char* text;
    Plus plus;
    std::optional<std::uint64_t> as_u16, as_u64;
  } cases[] = {
      {"0", Plus::refused, 0, 0},
      {"65535", Plus::refused, 65535, 65535},
      {"65536", Plus::refused, std::nullopt, 65536},
      {"031096", Plus::refused, 31096, 31096},
      {"+0000000000065535", Plus::allowed, 65535, 65535},
      {"18446744073709551615", Plus::refused, std::nullopt, UINT64_MAX},
      {"18446744073709551616", Plus::refused, std::nullopt, std::nullopt},
      {"+8", Plus::allowed, 8, 8},
      {"+8", Plus::refused, std::nullopt, std::nullopt},
      {"+", Plus::allowed, std::nullopt, std::nullopt},
      {"++1", Plus::allowed, std::nullopt, std::nullopt},
      {"+-1", Plus::allowed, std::nullopt, std::nullopt},
      {"-0", Plus::allowed, std::nullopt, std::nullopt},
      {"", Plus::allowed, std::nullopt, std::nullopt},
      {" 80", Plus::allowed, std::nullopt, std::nullopt},
      {"80 ", Plus::allowed, std::nullopt, std::nullopt},
      {"80x", Plus::allowed, std::nullopt, std::nullopt},
      {"0x50", Plus::allowed, std::nullopt, std::nullopt},
      {"1e3", Plus::allowed, std::nullopt, std::nullopt},
  };
  // The expected value is 64 bits wide in both columns; comparing optionals compares the numbers,
  // or checks that both are empty.
  for (const auto& c : cases) {
    EXPECT_EQ(text::parse_decimal<std::uint16_t>(c.text, c.plus), c.as_u16) << c.text;
    EXPECT_EQ(text::parse_decimal<std::uint64_t>(c.text, c.plus), c.as_u64) << c.text;
  }
}

}  // namespace
}  // namespace kavor
