/*
 * Exercises how a coordinator address and a join token are checked and chosen from the
 * environment, the configured value or files packaged with the program. The earlier tests call the
 * join functions in this process and set each environment variable through a ScopedEnv, so one
 * case does not leak into the next. The later ones copy join_probe into a directory tree, plant
 * files around it, run it as a child process and compare its stdout and stderr. They need a
 * separate process because the packaged files are found relative to the running executable.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "join.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"

namespace kavor {
namespace {

using testing::TempDir;

using testing::ScopedEnv;

using Kind = CoordinatorUrlError::Kind;

TEST(CoordinatorUrl, AcceptsEncryptedAnywhereAndPlainOnlyOnThisMachine) {
  struct Case {
    const char* text;
    // Empty means the address must be accepted.
    std::optional<Kind> error;
  } cases[] = {
      {"wss://coordinator.example.net/internal/node", std::nullopt},
      {"wss://192.0.2.10:443/x", std::nullopt},
      {"WSS://Example.NET/x", std::nullopt},
      {"  ws://127.0.0.1:8080/internal/node\n", std::nullopt},
      {"ws://localhost:8080/x", std::nullopt},
      {"ws://LOCALHOST/x", std::nullopt},
      {"ws://127.5.6.7/x", std::nullopt},
      {"ws://[::1]:9/x", std::nullopt},
      {"ws://192.0.2.10/internal/node", Kind::PlaintextOffThisMachine},
      {"ws://128.0.0.1/x", Kind::PlaintextOffThisMachine},
      {"ws://[::2]/x", Kind::PlaintextOffThisMachine},
      {"ws://[::ffff:127.0.0.1]/x", Kind::PlaintextOffThisMachine},
      {"ws://localhost.example.net/x", Kind::PlaintextOffThisMachine},
      {"ws://my-laptop.local/x", Kind::PlaintextOffThisMachine},
      {"http://127.0.0.1:8080/internal/node", Kind::NotWebsocket},
      {"https://coordinator.example.net/", Kind::NotWebsocket},
      {"localhost:8080", Kind::NotWebsocket},
      {"not a url", Kind::Unreadable},
      {"", Kind::Unreadable},
      {"coordinator.example.net/internal/node", Kind::Unreadable},
  };
  for (const auto& c : cases) {
    auto checked = join::check_coordinator_url(c.text);
    if (c.error) {
      // An assertion that stops the test, since the next line reads error(), which exists only on
      // a failed result.
      ASSERT_FALSE(checked) << c.text;
      EXPECT_EQ(checked.error().kind, *c.error) << c.text;
    } else {
      // The streamed text is evaluated only when the expectation fails, so error() is not touched
      // on an accepted address.
      EXPECT_TRUE(checked) << c.text << ": " << checked.error().message();
    }
  }
}

TEST(CoordinatorUrl, ErrorMessagesNameTheAddressAndTheFix) {
  auto plain = join::check_coordinator_url("ws://192.0.2.10/internal/node");
  ASSERT_FALSE(plain);
  // For this kind of error `url` holds just the host, which the message repeats in its sentences;
  // the complete address, with its scheme swapped, is in `secure_form`.
  EXPECT_EQ(plain.error().url, "192.0.2.10");
  EXPECT_EQ(plain.error().secure_form, "wss://192.0.2.10/internal/node");
  EXPECT_EQ(plain.error().message(),
            "a coordinator on the internet has to use an encrypted connection, and 192.0.2.10 is "
            "not this machine. Written as ws://, everything between here and 192.0.2.10 travels "
            "in the clear, so anyone sharing the network on the way \u2014 a caf\u00e9, a shared "
            "office \u2014 can read what this machine is asked to serve AND can tell it to take "
            "its orders from them instead. Use wss://192.0.2.10/internal/node \u2014 the same "
            "address with one extra s \u2014 and it will connect. Plain ws:// is accepted only "
            "for a coordinator running on this same machine.");

  // With a single slash after the scheme there is no host part, so a stock phrase takes its place
  // and the message still reads as a sentence.
  auto no_host = join::check_coordinator_url("ws:/internal/node");
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().url, "that address");

  // The blanks around the address are gone from the quoted text, so trimming comes before the
  // message is built.
  auto http = join::check_coordinator_url(" http://x/y ");
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().message(),
            "\"http://x/y\" is not a coordinator address. One looks like "
            "wss://coordinator.example.net/internal/node \u2014 or "
            "ws://127.0.0.1:8080/internal/node when the coordinator is running on this same "
            "machine.");

  // Quotes inside the rejected text come out escaped with a backslash, which keeps the end of the
  // quotation recognisable; the trailing newline is trimmed, not escaped.
  auto garbage = join::check_coordinator_url("not a \"url\"\n");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(),
            "\"not a \\\"url\\\"\" cannot be read as an address. One looks like "
            "wss://coordinator.example.net/internal/node.");
}

TEST(JoinToken, LengthIsCountedInCharacters) {
  // A token in the surrounding environment would take precedence over the ones passed to resolve,
  // so the variable has to be out of the way here.
  ScopedEnv env("KAVOR_JOIN_TOKEN", nullptr);
  struct Case {
    std::string token;
    // The length the error must report, or empty for a token that is accepted. The rows of 15, 16,
    // 256 and 257 letters show that both limits are inclusive.
    std::optional<std::size_t> error_length;
  } cases[] = {
      {std::string(15, 'a'), 15},
      {std::string(16, 'a'), std::nullopt},
      {"  " + std::string(16, 'a') + "\n", std::nullopt},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       std::nullopt},
      {std::string(256, 'a'), std::nullopt},
      {std::string(257, 'a'), 257},
  };
  for (const auto& c : cases) {
    auto resolved = join::resolve(proto::Secret(c.token));
    if (c.error_length) {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().length, *c.error_length);
    } else {
      ASSERT_TRUE(resolved);
      // The result has two layers: the outer one says whether resolving failed, the inner one
      // whether there is a token. No token is a success with an empty inner layer, so both are
      // checked before the double dereference.
      ASSERT_TRUE(*resolved);
      EXPECT_EQ(**resolved, proto::Secret(c.token));
    }
  }
}

TEST(JoinToken, WrongLengthMessageShowsOnlyTheLength) {
  ScopedEnv env("KAVOR_JOIN_TOKEN", nullptr);
  // Fifteen characters, one below the minimum. Comparing the whole message below also proves that
  // no part of the token is in it.
  auto resolved = join::resolve(proto::Secret("fifteen-chars-x"));
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().message(),
            "the join token is 15 characters and has to be between 16 and 256. That is a "
            "transcription problem rather than a wrong token: check for a truncated paste in the "
            "join_token line of kavor.toml, or in KAVOR_JOIN_TOKEN. Its value is deliberately not "
            "shown here.");
}

TEST(JoinToken, TheEnvironmentOverridesTheConfigUnlessBlank) {
  proto::Secret configured("configured-token-valid");
  {
    // The blanks around the variable's value are dropped, leaving the 20 characters compared
    // below.
    ScopedEnv env("KAVOR_JOIN_TOKEN", "  environment-token-ok  ");
    auto resolved = join::resolve(configured);
    ASSERT_TRUE(resolved && *resolved);
    EXPECT_EQ(**resolved, proto::Secret("environment-token-ok"));
  }
  {
    // A variable that is set but too short is an error even though the configured token is valid:
    // resolve does not quietly fall back, and the length of 5 shows which of the two was judged.
    ScopedEnv env("KAVOR_JOIN_TOKEN", "short");
    auto resolved = join::resolve(configured);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().length, 5u);
  }
  {
    // Only blanks counts as not set, so the configured token is used and no error is raised.
    ScopedEnv env("KAVOR_JOIN_TOKEN", "   ");
    auto resolved = join::resolve(configured);
    ASSERT_TRUE(resolved && *resolved);
    EXPECT_EQ(**resolved, configured);
  }
}

TEST(InitialCoordinator, ValidatesTheVariableAndFallsBackToTheDefault) {
  {
    ScopedEnv env("KAVOR_COORDINATOR", "  wss://coordinator.example.net/internal/node ");
    EXPECT_EQ(join::initial_coordinator_url(), "wss://coordinator.example.net/internal/node");
  }
  {
    // A well-formed address that breaks the encryption rule is returned as an error; the default
    // is not put in its place.
    ScopedEnv env("KAVOR_COORDINATOR", "ws://192.0.2.10/internal/node");
    auto url = join::initial_coordinator_url();
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().kind, Kind::PlaintextOffThisMachine);
  }
  {
    ScopedEnv env("KAVOR_COORDINATOR", "   ");
    ::testing::internal::CaptureStdout();
    auto url = join::initial_coordinator_url();
    // Capturing ends before the expectations run, so a failure report is not swallowed. The log
    // line quotes the value untrimmed, with its three blanks, and the default is still returned.
    std::string logged = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(url, "ws://127.0.0.1:8080/internal/node");
    EXPECT_NE(logged.find("ignoring coordinator address \"   \": it must start with ws:// or wss://"),
              std::string::npos)
        << logged;
  }
  ScopedEnv env("KAVOR_COORDINATOR", nullptr);
  EXPECT_EQ(join::initial_coordinator_url(), "ws://127.0.0.1:8080/internal/node");
}

TEST(PackagedCoordinator, TakesTheVariableOnlyWithAWebsocketScheme) {
  {
    ScopedEnv env("KAVOR_COORDINATOR", "ws://192.0.2.10/x");
    EXPECT_EQ(join::packaged_coordinator(), "ws://192.0.2.10/x");
  }
  ScopedEnv env("KAVOR_COORDINATOR", "http://192.0.2.10/x");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(join::packaged_coordinator(), std::nullopt);
  std::string logged = ::testing::internal::GetCapturedStdout();
  // The leading bracket closes the log line's prefix and the newline ends it, so the message is
  // matched as the complete rest of the line.
  EXPECT_NE(logged.find("] ignoring coordinator address \"http://192.0.2.10/x\": it must start with "
                        "ws:// or wss://\n"),
            std::string::npos)
      << logged;
}

// A real executable copied into an application-bundle-shaped tree:
// <root>/outer/Kavor.app/Contents/MacOS/join_probe.
class PackagedFiles : public ::testing::Test {
 protected:
  // Resources is a sibling of MacOS and needs a call of its own. The probe is copied, not run from
  // the build directory, so that its own location lies inside this tree; a failed copy throws and
  // fails the test.
  void SetUp() override {
    macos_ = root_ / "outer" / "Kavor.app" / "Contents" / "MacOS";
    std::filesystem::create_directories(macos_);
    std::filesystem::create_directories(macos_.parent_path() / "Resources");
    std::filesystem::copy_file(std::string(KAVOR_BINARY_DIR) + "/join_probe", macos_ / "join_probe");
  }

  // Where a packaged file may lie: 0 is beside the executable, 1 is the bundle's Resources
  // directory, and any other number is the directory that holds the bundle.
  std::filesystem::path candidate(int n, const std::string& file) const {
    switch (n) {
      case 0:
        return macos_ / file;
      case 1:
        return macos_.parent_path() / "Resources" / file;
      default:
        return root_ / "outer" / file;
    }
  }

  // Both variables are named for every run, so values from the shell that started the tests cannot
  // decide the outcome. An argument gives the child a token; without one it gets none.
  testing::ProcessResult probe(std::optional<std::string> join_env = std::nullopt) const {
    testing::ProcessOptions options;
    options.env["KAVOR_COORDINATOR"] = std::nullopt;
    options.env["KAVOR_JOIN_TOKEN"] = join_env;
    return testing::run_process({(macos_ / "join_probe").string()}, options);
  }

  TempDir root_;
  std::filesystem::path macos_;
};

TEST_F(PackagedFiles, EachOfTheThreePlacesIsFound) {
  for (int n = 0; n < 3; ++n) {
    for (int k = 0; k < 3; ++k) {
      // Clears what the previous round left, so only place n has files. Removing a file that does
      // not exist is not an error, which covers the first round.
      std::filesystem::remove(candidate(k, "kavor-coordinator.url"));
      std::filesystem::remove(candidate(k, "kavor-join.token"));
    }
    // The address and the token length both depend on n, so the output tells which place was read:
    // for n = 1 it shows place1 and 21.
    std::string address = "wss://place" + std::to_string(n) + ".example.net/internal/node";
    testing::write_file(candidate(n, "kavor-coordinator.url"), address + "\n");
    // The file holds four characters more than the token, and the expected count is 20 + n, so the
    // surrounding whitespace must be trimmed before counting.
    testing::write_file(candidate(n, "kavor-join.token"), "\n " + std::string(20 + n, 't') + " \n");
    auto result = probe();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "seed_coordinator " + address + "\nseed_join_token " + std::to_string(20 + n) + "\ninitial " +
                              address + "\nresolve " + std::to_string(20 + n) + "\n");
    // Good files produce no warnings at all.
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(PackagedFiles, BadContentIsReportedAndTheSearchGoesOn) {
  testing::write_file(candidate(0, "kavor-coordinator.url"), "http://192.0.2.10/internal/node");
  testing::write_file(candidate(2, "kavor-coordinator.url"), "ws://localhost:9/x");
  testing::write_file(candidate(0, "kavor-join.token"), std::string(300, 't'));
  testing::write_file(candidate(1, "kavor-join.token"), "short");
  // A directory with the file's name is passed over without a warning, as the last check of this
  // test confirms, and the search reaches place 2.
  std::filesystem::create_directory(candidate(1, "kavor-coordinator.url"));
  auto result = probe();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.out.find("seed_coordinator ws://localhost:9/x\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("seed_join_token none\n"), std::string::npos);
  // An unusable packaged token is ignored and leaves no token, whereas a configured or environment
  // token of the wrong length makes resolve fail.
  EXPECT_NE(result.out.find("resolve none\n"), std::string::npos);
  std::string expected_warnings = "warning: ignoring the coordinator address packaged with this download (" +
                                  candidate(0, "kavor-coordinator.url").string() +
                                  "): \"http://192.0.2.10/internal/node\" is not a coordinator address.";
  EXPECT_NE(result.err.find(expected_warnings), std::string::npos) << result.err;
  EXPECT_NE(
      result.err.find("warning: ignoring the invite code packaged with this download (" +
                      candidate(0, "kavor-join.token").string() + "): it is 300 characters, and codes are 16 to 256\n"),
      std::string::npos)
      << result.err;
  // The path is joined by hand because the probe prints it with the ".." left in; candidate(1,
  // ...) names the same file with a different spelling.
  EXPECT_NE(result.err.find("warning: ignoring the invite code packaged with this download (" +
                            (macos_.string() + "/../Resources/kavor-join.token") +
                            "): it is 5 characters, and codes are 16 to 256\n"),
            std::string::npos)
      << result.err;
  // The rejected token consisted of 300 of these letters, so this shows that the warning does not
  // quote it.
  EXPECT_EQ(result.err.find("tttt"), std::string::npos);
  EXPECT_EQ(result.err.find("Resources/kavor-coordinator.url"), std::string::npos) << result.err;
}

TEST_F(PackagedFiles, TheEnvironmentTokenWinsAndNothingMeansNoToken) {
  auto nothing = probe();
  EXPECT_EQ(nothing.out,
            "seed_coordinator none\nseed_join_token none\ninitial "
            "ws://127.0.0.1:8080/internal/node\nresolve none\n");
  // The lengths differ, 40 packaged against 17 in the environment, so the number printed tells
  // which token won.
  testing::write_file(candidate(1, "kavor-join.token"), std::string(40, 'p'));
  auto env_wins = probe(std::string(17, 'e'));
  EXPECT_NE(env_wins.out.find("resolve 17\n"), std::string::npos) << env_wins.out;
}

}  // namespace
}  // namespace kavor
