/*
 * Checks the small helpers for errors, environment lookups, unit conversion, log lines, quoting
 * and trimming against exact expected values. Several tests walk a table of inputs and print the
 * row's value when it fails, so a new edge case is usually one more row. Tests that read the
 * environment change the variables of the test process itself, set them before the call and unset
 * them at the end. The log limiter gets its times as arguments, so its windows pass without
 * waiting.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "env.h"
#include "error.h"
#include "log.h"
#include "quote.h"
#include "trim.h"
#include "units.h"

namespace kavor {
namespace {

TEST(Error, ChainPrintsOutermostFirstJoinedByColons) {
  Error e = Error("connection refused").context("dialing ws://127.0.0.1:8080/x").context("joining");
  EXPECT_EQ(e.message(), "joining: dialing ws://127.0.0.1:8080/x: connection refused");
  EXPECT_EQ(e.root(), "connection refused");
  EXPECT_EQ(e.chain().size(), 3u);
}

// A kind given at the source must come through later context calls unchanged, while the message
// grows at the front. The os_error rows also pin the system's own wording for each errno, so they
// depend on the C library's message texts.
TEST(Error, KindIsSetAtTheSourceAndSurvivesContext) {
  struct Case {
    Error error;
    ErrorKind kind;
    const char* text;
  } cases[] = {
      {Error("plain"), ErrorKind::other, "plain"},
      {Error("gone", ErrorKind::not_found).context("looking"), ErrorKind::not_found, "looking: gone"},
      {os_error(ENOENT).context("reading /x"), ErrorKind::not_found, "reading /x: No such file or directory"},
      {os_error(EACCES), ErrorKind::refused, "Permission denied"},
      {os_error(ETIMEDOUT), ErrorKind::timed_out, "Connection timed out"},
      {os_error(ECONNREFUSED), ErrorKind::unavailable, "Connection refused"},
      {os_error(EIO), ErrorKind::io, "Input/output error"},
      {fail("bad bytes", ErrorKind::invalid_input).error().context("reading"), ErrorKind::invalid_input,
       "reading: bad bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.message(), c.text);
  }
  EXPECT_TRUE(Error("x", ErrorKind::not_found).is_not_found());
  EXPECT_FALSE(Error("x", ErrorKind::not_found).is_io());
  EXPECT_TRUE(Error("x", ErrorKind::invalid_input).context("y").is_invalid_input());
}

// Anything but an optional single plus sign and decimal digits up to 65535 falls back to 18090.
// Leading zeros neither switch to octal nor count towards a length limit: "031096" gives 31096,
// and "0000000000065536" fails by its value, not its length.
TEST(UiPort, ParsesAsTheCommandLineDocuments) {
  struct Case {
    const char* value;  // nullptr: unset
    std::uint16_t port;
  } cases[] = {
      {nullptr, 18090},
      {"8000", 8000},
      {"+8000", 8000},
      {"0", 0},
      {"65535", 65535},
      {"65536", 18090},
      {"", 18090},
      {"-1", 18090},
      {" 80", 18090},
      {"80x", 18090},
      {"0x50", 18090},
      {"++1", 18090},
      {"00080", 80},
      {"999999", 18090},
      {"031096", 31096},
      {"+0000000000065535", 65535},
      {"0000000000065536", 18090},
      {"\xff", 18090},
  };
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("KAVOR_UI_PORT", c.value, 1);
    else
      ::unsetenv("KAVOR_UI_PORT");
    EXPECT_EQ(ui_port(), c.port) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("KAVOR_UI_PORT");
}

// Converting an out-of-range double to an integer is undefined in C++, so the bounds have to be
// tested before the cast. 17179869184 is 2^34, and times 2^30 it makes 2^64, one more than the
// type holds; one GiB less still converts exactly.
TEST(Units, GibToBytesSaturatesInsteadOfWrapping) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double gib;
    std::uint64_t bytes;
  } cases[] = {
      {kInf, UINT64_MAX},
      {-kInf, 0},
      {-1, 0},
      {std::nan(""), 0},
      {0, 0},
      {1.5, 1610612736u},
      {1e30, UINT64_MAX},
      {17179869184.0, UINT64_MAX},             // exactly 2^64 bytes
      {17179869183.0, 18446744072635809792u},  // the largest whole GiB below it
  };
  for (const auto& c : cases) EXPECT_EQ(units::gib_to_bytes(c.gib), c.bytes) << c.gib;
  EXPECT_EQ(units::to_gib(3 * units::kGiB / 2), 1.5);
}

// A variable set to the empty string is returned as it is, so a user can blank a value on purpose.
// Bytes that are not UTF-8 give the fallback, just as a missing variable does.
TEST(EnvOr, EmptyCountsAsSetAndInvalidUtf8AsUnset) {
  ::setenv("KAVOR_TEST_VAR", "", 1);
  EXPECT_EQ(env_or("KAVOR_TEST_VAR", "fallback"), "");
  ::setenv("KAVOR_TEST_VAR", "\xff\xfe", 1);
  EXPECT_EQ(env_or("KAVOR_TEST_VAR", "fallback"), "fallback");
  ::unsetenv("KAVOR_TEST_VAR");
  EXPECT_EQ(env_or("KAVOR_TEST_VAR", "fallback"), "fallback");
}

TEST(LogLine, PrefixesUnixSecondsAndClampsBeforeEpoch) {
  EXPECT_EQ(format_log_line(1700000000, "resident"), "[1700000000] resident");
  EXPECT_EQ(format_log_line(-5, "x"), "[0] x");
}

TEST(LogLine, TextFromOutsideStaysOneVisibleLine) {
  struct Case {
    // A string_view with an explicit length lets a row hold a NUL byte, which would end a plain C
    // string. The U+009B row is split into two literals because a hex escape takes in every hex
    // digit after it, and "31" would join "\x9b".
    std::string_view text;
    const char* shown;
  } cases[] = {
      // A register reply's node id that forged a second line and coloured the terminal.
      {"registered as n1\n[1700000000] resident\x1b[31m", R"(registered as n1\n[1700000000] resident\x1b[31m)"},
      {"a\r\tb", R"(a\r\tb)"},
      {std::string_view("\0\x01\x1f\x7f", 4), R"(\x00\x01\x1f\x7f)"},
      {"\x1b]0;title\x07", R"(\x1b]0;title\x07)"},
      // C1 controls, U+0080 to U+009F: U+009B alone opens a terminal command.
      {"\xc2\x80 \xc2\x9b"
       "31m \xc2\x9f",
       R"(\u{80} \u{9b}31m \u{9f})"},
      // Bytes that are not UTF-8: stray continuation, overlong, surrogate, past U+10FFFF, cut short.
      {"\x80 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x80",
       R"(\x80 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x80)"},
      {"\xff\xfe", R"(\xff\xfe)"},
      // Text as people write it stays as it is, the node's own em dash included.
      {"Z\u00fcrich \u00a0\u2014 \U0001F600 \u00bf", "Z\u00fcrich \u00a0\u2014 \U0001F600 \u00bf"},
      {"C:\\path \"quoted\"", "C:\\path \"quoted\""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_controls(c.text), c.shown) << quoted(c.text);
    // The same text goes through the whole formatter, which shows that format_log_line does the
    // escaping itself and callers need not.
    EXPECT_EQ(format_log_line(7, c.text), std::string("[7] ") + c.shown);
  }
}

// A flood of one kind is cut to its first lines, other kinds go on meanwhile, and the next
// window opens with how many were left out.
TEST(LogLimiter, WritesTenOfAKindPerWindowThenSaysHowManyWereLeftOut) {
  std::vector<std::string> written;
  LogLimiter limiter(10, std::chrono::seconds(10), [&](std::string_view line) { written.emplace_back(line); });
  // The times are offsets from a fixed point rather than readings of the clock, which makes the
  // window edges exact.
  const auto t0 = LogLimiter::Clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < 25; ++i)
    limiter.line("handshake", "failed " + std::to_string(i), t0 + std::chrono::milliseconds(i));
  limiter.line("malformed", "malformed 0", t0 + std::chrono::seconds(5));
  // Nine seconds in, the first window is still open, so this line joins the 15 dropped from the
  // burst of 25 and makes 16.
  limiter.line("handshake", "failed late", t0 + std::chrono::seconds(9));
  // Exactly ten seconds after the first line a new window opens: the summary comes out first, then
  // this line.
  limiter.line("handshake", "failed next", t0 + std::chrono::seconds(10));
  // Nothing was dropped in the window before, so no summary precedes this one.
  limiter.line("handshake", "failed after", t0 + std::chrono::seconds(30));

  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back("failed " + std::to_string(i));
  expected.push_back("malformed 0");
  expected.push_back("handshake: 16 more such lines left out in 10 s");
  expected.push_back("failed next");
  expected.push_back("failed after");
  EXPECT_EQ(written, expected);
}

TEST(Quoted, EscapesWhatWouldHideOrBreakTheValue) {
  struct Case {
    std::string_view text;
    const char* shown;
  } cases[] = {
      {"weekly", R"("weekly")"},
      {"we\"b\\\x01", R"("we\"b\\\u{1}")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string_view("\0\x1b\x7f", 3), R"("\0\u{1b}\u{7f}")"},
      {"", R"("")"},
      {"é", "\"é\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.text), c.shown) << c.shown;
}

TEST(TrimAscii, RemovesAsciiWhitespaceOnlyAtTheEnds) {
  EXPECT_EQ(trim_ascii(" \t\r\n a b \v\f"), "a b");
  EXPECT_EQ(trim_ascii(" \t "), "");
  // U+00A0 is a space to Unicode but not to ASCII, so it must stay.
  EXPECT_EQ(trim_ascii("\u00a0x\u00a0"), "\u00a0x\u00a0");
}

}  // namespace
}  // namespace kavor
