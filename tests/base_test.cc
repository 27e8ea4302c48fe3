#include <gtest/gtest.h>

#include <cstdlib>

#include "env.h"
#include "error.h"
#include "log.h"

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

}  // namespace
}  // namespace kavor
