#include <gtest/gtest.h>

#include <cstdlib>

#include "env.h"
#include "error.h"
#include "log.h"
#include "quote.h"
#include "trim.h"

namespace kavor {
namespace {

TEST(Error, ChainPrintsOutermostFirstJoinedByColons) {
  Error e = Error("connection refused").context("dialing ws://127.0.0.1:8080/x").context("joining");
  EXPECT_EQ(e.message(), "joining: dialing ws://127.0.0.1:8080/x: connection refused");
  EXPECT_EQ(e.root(), "connection refused");
  EXPECT_EQ(e.chain().size(), 3u);
}

TEST(UiPort, ParsesAsTheCommandLineDocuments) {
  struct Case {
    const char* value;  // nullptr: unset
    std::uint16_t port;
  } cases[] = {
      {nullptr, 18090}, {"8000", 8000}, {"+8000", 8000}, {"0", 0},        {"65535", 65535},
      {"65536", 18090}, {"", 18090},    {"-1", 18090},   {" 80", 18090},  {"80x", 18090},
      {"0x50", 18090},  {"++1", 18090}, {"00080", 80},   {"999999", 18090},
      {"031096", 31096}, {"+0000000000065535", 65535}, {"0000000000065536", 18090},
      {"\xff", 18090},
  };
  for (const auto& c : cases) {
    if (c.value) ::setenv("KAVOR_UI_PORT", c.value, 1);
    else ::unsetenv("KAVOR_UI_PORT");
    EXPECT_EQ(ui_port(), c.port) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("KAVOR_UI_PORT");
}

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
  EXPECT_EQ(trim_ascii("\u00a0x\u00a0"), "\u00a0x\u00a0");
}

}  // namespace
}  // namespace kavor
