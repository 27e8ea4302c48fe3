/*
 * Exercises the config file from text to wire record: parsing with its error messages, rendering
 * in a fixed layout, saving and updating on disk, finding the paths, and converting allocation and
 * location to what the coordinator receives. kMinimal is the smallest text used as valid input,
 * and full_config() sets the optional values as well, so the two bracket the cases between. File
 * tests work in a temporary directory, and path tests pin the environment variables they depend
 * on. Secrets get checks of their own, because a parse error must not repeat them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "config.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"

namespace kavor {
namespace {

using testing::TempDir;

constexpr std::string_view kMinimal = R"(coordinator_url = "ws://127.0.0.1:8080/internal/node"
serve_url = "http://127.0.0.1:18080"
[allocation]
vram_gb = 8
ram_gb = 16.5
threads = 4
disk_gb = 100
schedule = "idle_only"
)";

using testing::ScopedEnv;

// Every key set, so a round trip can lose nothing unnoticed.
Config full_config() {
  Config c;
  c.node_id = "node-7";
  c.coordinator_url = "wss://coordinator.example.net/internal/node";
  c.serve_url = "http://127.0.0.1:18081";
  c.allocation.vram_gb = 7.5;
  // 0.1 has no exact binary form, so it comes back equal only if enough digits are written.
  c.allocation.ram_gb = 0.1;
  // The largest 32-bit value, which would be lost if it passed through a signed 32-bit integer.
  c.allocation.threads = 4294967295u;
  c.allocation.disk_gb = 1e30;
  c.allocation.upload_mbps = 94.4;
  c.allocation.schedule = "window";
  c.allocation.window_start = "22:00";
  c.allocation.window_end = "06:00";
  c.allocation.accept_interactive = true;
  c.allocation.auto_rejoin_after_sleep = false;
  c.allocation.refuse = {"coding", "chat \"quoted\""};
  c.allocation.tariff_per_kwh = 0.31;
  c.allocation.tariff_currency = "EUR";
  c.search_enabled = false;
  c.search_url = "http://127.0.0.1:8888/search";
  // The label mixes a non-ASCII letter, a newline and a control character, so the string escaping
  // is tested in both directions.
  c.location = LocationFile{52.52, -13.4049, "Z\u00fcrich\nMitte\x01"};
  c.engine = {"/opt/engine", "/var/cache/kavor"};
  c.access.client_id = "id.access";
  c.access.client_secret = proto::Secret("s3cret-half");
  c.join_token = proto::Secret("join-token-of-some-length");
  return c;
}

TEST(ConfigHeader, IsTheSeventeenLineComment) {
  // The size is in bytes, so the em dash counts as three. A change to the header text has to be
  // matched here.
  EXPECT_EQ(config::header.size(), 841u);
  EXPECT_EQ(std::count(config::header.begin(), config::header.end(), '\n'), 17);
  EXPECT_TRUE(config::header.starts_with("# kavor.toml \xE2\x80\x94 what this machine contributes.\n#\n"));
  EXPECT_TRUE(config::header.ends_with("# docs/review/open-questions.md.\n\n"));
}

TEST(ConfigLoad, AMinimalFileTakesEveryDefault) {
  auto c = config::parse(kMinimal);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE(c->node_id);
  // The file says 8 without a decimal point, so an integer is accepted where a fractional amount
  // is expected.
  EXPECT_EQ(c->allocation.vram_gb, 8.0);
  EXPECT_EQ(c->allocation.ram_gb, 16.5);
  EXPECT_EQ(c->allocation.threads, 4u);
  EXPECT_TRUE(c->search_enabled);
  EXPECT_EQ(c->search_url, "");
  EXPECT_EQ(c->engine, EngineFile{});
  EXPECT_FALSE(c->location);
  EXPECT_EQ(c->access, AccessFile{});
  EXPECT_TRUE(c->join_token.empty());
  EXPECT_FALSE(c->allocation.accept_interactive);
  EXPECT_TRUE(c->allocation.auto_rejoin_after_sleep);
  EXPECT_TRUE(c->allocation.refuse.empty());
}

TEST(ConfigLoad, BadFilesAreRefusedWithTheKeyAndPosition) {
  std::string base(kMinimal);
  // Cuts a line together with its newline, hence the size plus one. The line must occur in the
  // text exactly as given, since the result of find is used unchecked.
  auto without = [&](std::string_view line) {
    std::string text = base;
    text.erase(text.find(line), line.size() + 1);
    return text;
  };
  struct Case {
    std::string text;
    std::vector<std::string> expected;  // each must appear in the message
  } cases[] = {
      {without("schedule = \"idle_only\""), {"`allocation.schedule`", "line 3"}},
      {without("serve_url = \"http://127.0.0.1:18080\""), {"`serve_url`"}},
      {"coordinator_url = \"x\"\nserve_url = \"y\"\n", {"`allocation`"}},
      {base + "accept_interactive = 1\n", {"`allocation.accept_interactive`", "boolean", "line 9"}},
      {"search_enabled = \"yes\"\n" + base, {"`search_enabled`", "boolean", "line 1, column 18"}},
      {base + "threads = 5\n", {"redefine", "'threads'", "line 9"}},
      {base + "[engine]\ncache_dir = 3\n", {"`engine.cache_dir`", "string", "line 10"}},
      {base + "refuse = [\"coding\", 4]\n", {"`allocation.refuse`", "line 9"}},
      {std::string(kMinimal).replace(base.find("threads = 4"), 11, "threads = -1"),
       {"`allocation.threads`", "-1", "unsigned 32-bit"}},
      {std::string(kMinimal).replace(base.find("threads = 4"), 11, "threads = 4.0"), {"`allocation.threads`", "float"}},
      {base + "[location]\nlat = 1.0\n", {"`location.lon`"}},
      {base + "[allocation]\n", {"redefine", "allocation"}},
      {"this is not toml", {"line 1"}},
  };
  for (const auto& c : cases) {
    auto loaded = config::parse(c.text);
    ASSERT_FALSE(loaded) << c.text;
    for (const auto& part : c.expected)
      EXPECT_NE(loaded.error().message().find(part), std::string::npos)
          << loaded.error().message() << "\nmissing: " << part;
  }
}

TEST(ConfigLoad, SecretsAreTrimmedAndNeverEchoedInErrors) {
  // The tab and spaces around the secret are stripped while the file is loaded, so code that uses
  // the value sees "half".
  auto c = config::parse(std::string(kMinimal) + "[access]\nclient_secret = \"\\t half \"\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->access.client_secret.expose(), "half");
  // join_token is a top-level key and has to stand before [allocation], or TOML would read it as
  // part of that table.
  auto d = config::parse("join_token = \"  abc  \"\n" + std::string(kMinimal));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->join_token.expose(), "abc");

  // The four rows break the line in different ways: an unknown escape, a missing closing quote,
  // text after the value and a value without quotes. Parser messages often quote the offending
  // source, which here would be the token.
  for (std::string broken : {"join_token = \"tok-zq9\\q\"\n", "join_token = \"tok-zq9\n", "join_token = 'tok-zq9' x\n",
                             "join_token = tok-zq9\n"}) {
    auto e = config::parse(broken + std::string(kMinimal));
    ASSERT_FALSE(e) << broken;
    // Searching for a fragment of the token also catches a message that repeats just a part of it.
    EXPECT_EQ(e.error().message().find("zq9"), std::string::npos) << e.error().message();
  }
}

TEST(ConfigFile, AMissingFileSaysToRunInit) {
  TempDir dir;
  auto c = config::load(dir / "kavor.toml");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "no config at " + (dir / "kavor.toml").string() +
                                     ": No such file or directory. Run `kavor-node init` first");
}

TEST(ConfigFile, AFifoInItsPlaceIsRefusedWithoutWaitingOnIt) {
  TempDir dir;
  // Opening a FIFO for reading normally blocks until a writer appears, and no writer comes here. A
  // load that simply opened the path would hang the test.
  ASSERT_EQ(::mkfifo((dir / "kavor.toml").c_str(), 0600), 0);
  auto c = config::load(dir / "kavor.toml");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "no config at " + (dir / "kavor.toml").string() + ": not a regular file. Run `kavor-node init` first");
}

TEST(ConfigFile, SaveThenLoadKeepsEveryValue) {
  TempDir dir;
  // Neither "a" nor "b" exists yet, so save has to create the missing parent directories.
  auto path = dir / "a" / "b" / "kavor.toml";
  Config original = full_config();
  ASSERT_TRUE(config::save(path, original));
  auto loaded = config::load(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, original);

  Config sparse;
  sparse.coordinator_url = "ws://localhost/x";
  sparse.serve_url = "http://127.0.0.1:18080";
  sparse.allocation = AllocationFile::empty();
  // The coordinates are kept in full on disk; rounding to a tenth of a degree happens later, in
  // to_wire().
  sparse.location = LocationFile{-0.05, 179.96, std::nullopt};
  // Saving over the full file shows that optional values from the earlier save do not linger when
  // the new config lacks them.
  ASSERT_TRUE(config::save(path, sparse));
  loaded = config::load(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, sparse);
}

// Compares the text byte for byte. The top-level keys come before the first table because TOML
// would assign a key written after a header to that table, join_token included.
TEST(ConfigFile, WritesKeysAndTablesInTheFixedOrder) {
  auto text = config::render(full_config());
  ASSERT_TRUE(text);
  ASSERT_TRUE(text->starts_with(config::header));
  EXPECT_EQ(text->substr(config::header.size()),
            R"(node_id = "node-7"
coordinator_url = "wss://coordinator.example.net/internal/node"
serve_url = "http://127.0.0.1:18081"
search_enabled = false
search_url = "http://127.0.0.1:8888/search"
join_token = "join-token-of-some-length"

[allocation]
vram_gb = 7.5
ram_gb = 0.1
threads = 4294967295
disk_gb = 1e+30
upload_mbps = 94.4
schedule = "window"
window_start = "22:00"
window_end = "06:00"
accept_interactive = true
auto_rejoin_after_sleep = false
refuse = ["coding", "chat \"quoted\""]
tariff_per_kwh = 0.31
tariff_currency = "EUR"

[location]
lat = 52.52
lon = -13.4049
label = "Zürich\nMitte\u0001"

[engine]
bin_dir = "/opt/engine"
cache_dir = "/var/cache/kavor"

[access]
client_id = "id.access"
client_secret = "s3cret-half"
)");
}

// Absence and emptiness are treated differently by key. An unset location, an empty join token and
// a blank access pair vanish from the text, while search_url, refuse and the [engine] paths are
// written even when empty. Whole amounts gain a decimal point, so 8 comes back as 8.0.
TEST(ConfigFile, LeavesOutWhatIsAbsentOrEmpty) {
  auto c = config::parse(std::string(kMinimal) + "[access]\nclient_id = \"   \"\n");
  ASSERT_TRUE(c);
  auto text = config::render(*c);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(config::header.size()),
            R"(coordinator_url = "ws://127.0.0.1:8080/internal/node"
serve_url = "http://127.0.0.1:18080"
search_enabled = true
search_url = ""

[allocation]
vram_gb = 8.0
ram_gb = 16.5
threads = 4
disk_gb = 100.0
schedule = "idle_only"
accept_interactive = false
auto_rejoin_after_sleep = true
refuse = []

[engine]
bin_dir = ""
cache_dir = ""
)");
  c->access.client_id = "";
  // One half of the pair is enough to bring the [access] table back, and the empty half is still
  // left out.
  c->access.client_secret = proto::Secret("only-the-secret");
  text = config::render(*c);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("[access]\nclient_secret = \"only-the-secret\"\n")) << *text;
}

TEST(ConfigFile, SaveNarrowsTheModeAndDropsUnknownKeysAndComments) {
  TempDir dir;
  auto path = dir / "kavor.toml";
  testing::write_file(path, "# my notes\nflavour = \"mint\"\n" + std::string(kMinimal));
  // Starts from a file that others can read, to show that saving over it tightens the mode instead
  // of keeping the old one. The file can hold a join token and a client secret.
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  auto c = config::load(path);
  ASSERT_TRUE(c);
  ASSERT_TRUE(config::save(path, *c));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // st_mode also carries the file type, so the mask leaves just the permission bits.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string text = testing::read_file(path);
  EXPECT_TRUE(text.starts_with(config::header));
  EXPECT_EQ(text.find("mint"), std::string::npos);
  EXPECT_EQ(text.find("my notes"), std::string::npos);
  // The config must be the single entry in the directory, so a save may not leave a temporary or
  // lock file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ConfigFile, TextThatIsNotUtf8IsNotWritten) {
  TempDir dir;
  auto path = dir / "kavor.toml";
  ASSERT_TRUE(config::save(path, full_config()));
  std::string before = testing::read_file(path);
  Config c = full_config();
  c.engine.cache_dir = "/tmp/\xff";
  auto saved = config::save(path, c);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find("cache_dir"), std::string::npos);
  // The refusal must come before the existing file is touched, or a bad value would cost the user
  // a good config.
  EXPECT_EQ(testing::read_file(path), before);
}

TEST(ConfigUpdate, AMalformedFileIsNeverRewritten) {
  TempDir dir;
  auto path = dir / "kavor.toml";
  // The second threads key makes the text invalid TOML, although the part before it would load.
  std::string broken = std::string(kMinimal) + "threads = 9\n";
  testing::write_file(path, broken);
  bool called = false;
  auto result = config::update(path, [&](Config&) -> Result<void> {
    called = true;
    return {};
  });
  EXPECT_FALSE(result);
  // The change is not even attempted, because there is no parsed config to hand to it.
  EXPECT_FALSE(called);
  EXPECT_EQ(testing::read_file(path), broken);
}

TEST(ConfigUpdate, ARefusedChangeLeavesTheFileAlone) {
  TempDir dir;
  auto path = dir / "kavor.toml";
  testing::write_file(path, std::string(kMinimal));
  auto result = config::update(path, [](Config& c) -> Result<void> {
    // The config is altered before the refusal, which shows that the callback works on a copy in
    // memory that is dropped when it fails.
    c.allocation.threads = 99;
    return fail("an allocation cannot be negative");
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "an allocation cannot be negative");
  // Equality with the original text also rules out a rewrite with the same values, since that
  // would add the header.
  EXPECT_EQ(testing::read_file(path), kMinimal);
}

TEST(ConfigUpdate, ConcurrentWritersLoseNoChange) {
  TempDir dir;
  auto path = dir / "kavor.toml";
  auto c = config::parse(kMinimal);
  ASSERT_TRUE(c);
  // Starting from zero makes the final number equal to the count of updates that survived.
  c->allocation.threads = 0;
  c->allocation.refuse.clear();
  ASSERT_TRUE(config::save(path, *c));

  constexpr int kWriters = 4, kEach = 10;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is captured by value, since the loop changes w while the threads run.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // Each update reads the file, changes it and writes it back. If two writers could overlap
        // between the read and the write, the later save would wipe out the earlier one and the
        // total would fall short.
        auto r = config::update(path, [&](Config& c) -> Result<void> {
          c.allocation.threads += 1;
          c.allocation.refuse.push_back(std::to_string(w));
          return {};
        });
        // A fatal assertion returns from the enclosing function, which here is the lambda, so it
        // ends this one writer and leaves the others running.
        ASSERT_TRUE(r) << r.error().message();
      }
    });
  }
  for (auto& t : writers) t.join();
  auto final = config::load(path);
  ASSERT_TRUE(final);
  // Four writers with ten updates each must give 40 threads and 40 refuse entries.
  EXPECT_EQ(final->allocation.threads, unsigned(kWriters * kEach));
  EXPECT_EQ(final->allocation.refuse.size(), std::size_t(kWriters * kEach));
}

// A variable that is set but empty is used as it stands, which gives an empty path or a relative
// "kavor/kavor.toml". One with bytes outside UTF-8 is passed over for the next choice. Without any
// of the three the path starts at the current directory, with no .config part.
TEST(ConfigPath, FollowsTheVariablesUnchanged) {
  struct Case {
    const char* config;
    const char* xdg;
    const char* home;
    const char* expected;
  } cases[] = {
      {"/etc/my.toml", "/x", "/home/a", "/etc/my.toml"},
      {"", "/x", "/home/a", ""},
      {nullptr, "/x", "/home/a", "/x/kavor/kavor.toml"},
      {nullptr, "", "/home/a", "kavor/kavor.toml"},
      {nullptr, nullptr, "/home/a", "/home/a/.config/kavor/kavor.toml"},
      {nullptr, nullptr, nullptr, "./kavor/kavor.toml"},
      {"/etc/\xff.toml", "/x", "/home/a", "/x/kavor/kavor.toml"},
  };
  for (const auto& c : cases) {
    ScopedEnv a("KAVOR_CONFIG", c.config);
    ScopedEnv b("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv d("HOME", c.home);
    EXPECT_EQ(config::default_path().string(), c.expected);
  }
}

TEST(ConfigPath, TheNodeKeyFollowsItsVariableElseSitsBesideTheConfig) {
  struct Case {
    const char* node_key;
    const char* config;
    const char* expected;
  } cases[] = {
      {"/tmp/k", "/elsewhere/kavor.toml", "/tmp/k"},
      {"", "/elsewhere/kavor.toml", ""},
      {nullptr, "/etc/x/kavor.toml", "/etc/x/node.key"},
      {nullptr, "kavor.toml", "node.key"},
      {"/tmp/\xff", "/etc/x/kavor.toml", "/etc/x/node.key"},
      {nullptr, "/tmp/\xff/kavor.toml", "/home/a/.config/kavor/node.key"},
  };
  // Fixes the fallback for the rows that need one: with XDG_CONFIG_HOME unset, an unusable
  // KAVOR_CONFIG leads to the directory under /home/a, and the key goes there too.
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", "/home/a");
  for (const auto& c : cases) {
    ScopedEnv key("KAVOR_NODE_KEY", c.node_key);
    ScopedEnv config("KAVOR_CONFIG", c.config);
    // A config path with no directory part yields a bare "node.key", with no "./" in front.
    EXPECT_EQ(config::node_key_path().string(), c.expected);
  }
  ScopedEnv key("KAVOR_NODE_KEY", nullptr);
  ScopedEnv config("KAVOR_CONFIG", nullptr);
  EXPECT_EQ(config::node_key_path().string(), "/home/a/.config/kavor/node.key");
}

TEST(AllocationFile, ConvertsToTheWireRecord) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The gb keys count units of 2^30 bytes, so 8 becomes 8589934592. Negative amounts and NaN give
  // 0, and anything from 2^64 bytes upwards is held at the maximum.
  struct Case {
    double gb;
    std::uint64_t bytes;
  } amounts[] = {
      {8, 8589934592ull},
      {0.5, 536870912ull},
      {1e30, kMax},
      {17179869184.0, kMax},
      {-4, 0},
      {0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& a : amounts) {
    AllocationFile f = AllocationFile::empty();
    f.vram_gb = f.ram_gb = f.disk_gb = a.gb;
    auto wire = f.to_allocation();
    EXPECT_EQ(wire.vram_bytes, a.bytes) << a.gb;
    EXPECT_EQ(wire.ram_bytes, a.bytes) << a.gb;
    EXPECT_EQ(wire.disk_bytes, a.bytes) << a.gb;
  }

  AllocationFile f = full_config().allocation;
  // Names must match exactly, so "Coding" and "chat" are dropped without an error. The rest keep
  // their order, and the repeated "coding" stays twice.
  f.refuse = {"coding", "Coding", "chat", "embeddings", "coding"};
  auto wire = f.to_allocation();
  EXPECT_EQ(wire.threads, 4294967295u);
  // Upload speed uses decimal units, unlike the amounts above: 94.4 becomes 94,400,000 bits per
  // second.
  EXPECT_EQ(wire.upload_bits_per_sec, 94400000u);
  using proto::CapabilityClass;
  EXPECT_EQ(wire.classes_opted_out, (std::vector<CapabilityClass>{CapabilityClass::Coding, CapabilityClass::Embeddings,
                                                                  CapabilityClass::Coding}));
  EXPECT_TRUE(wire.accept_interactive);
  EXPECT_FALSE(wire.auto_rejoin_after_sleep);
  EXPECT_EQ(wire.tariff_per_kwh, 0.31);
  EXPECT_EQ(wire.tariff_currency, "EUR");
  // An absent limit has to stay absent, as a zero would mean something else to a reader of the
  // wire record.
  EXPECT_FALSE(AllocationFile::empty().to_allocation().upload_bits_per_sec);
}

// Text other than "always" and "idle_only" becomes Window mode, a misspelt "Always" included. A
// window is passed on just when both ends are present, its times are not checked, and the first
// two modes ignore it.
TEST(AllocationFile, ScheduleTextBecomesTheWireSchedule) {
  using proto::ScheduleMode;
  using Window = std::optional<proto::ScheduleWindow>;
  struct Case {
    const char* schedule;
    const char* start;
    const char* end;
    proto::Schedule expected;
  } cases[] = {
      {"always", "1", "2", {ScheduleMode::Always, std::nullopt, std::nullopt}},
      {"idle_only", "1", "2", {ScheduleMode::IdleOnly, std::nullopt, 300}},
      {"window", "22:00", "06:00", {ScheduleMode::Window, Window({"22:00", "06:00"}), 300}},
      {"window", "22:00", nullptr, {ScheduleMode::Window, std::nullopt, 300}},
      {"weekends", nullptr, nullptr, {ScheduleMode::Window, std::nullopt, 300}},
      {"weekends", "8", "9", {ScheduleMode::Window, Window({"8", "9"}), 300}},
      {"Always", nullptr, nullptr, {ScheduleMode::Window, std::nullopt, 300}},
  };
  for (const auto& c : cases) {
    AllocationFile f = AllocationFile::empty();
    f.schedule = c.schedule;
    if (c.start) f.window_start = c.start;
    if (c.end) f.window_end = c.end;
    EXPECT_EQ(f.to_allocation().schedule, c.expected) << c.schedule;
  }
}

// Halves round up, so 0.25 GiB becomes 0.3. One byte above 12 GiB disappears in the rounding. The
// largest 64-bit count turns into 2^64 as a double, which is exactly 17179869184 GiB.
TEST(AllocationFile, FromASuggestionRoundsToOneDecimal) {
  struct Case {
    std::uint64_t bytes;
    double gb;
  } cases[] = {
      {8589934592ull, 8.0},
      {12884901888ull + 1, 12.0},
      {1073741824ull / 4, 0.3},
      {1073741824ull * 3 / 4, 0.8},
      {0, 0.0},
      {std::numeric_limits<std::uint64_t>::max(), 17179869184.0},
  };
  for (const auto& c : cases) {
    proto::Allocation wire;
    wire.vram_bytes = wire.ram_bytes = wire.disk_bytes = c.bytes;
    auto f = AllocationFile::from_allocation(wire);
    EXPECT_EQ(f.vram_gb, c.gb) << c.bytes;
    EXPECT_EQ(f.ram_gb, c.gb) << c.bytes;
    EXPECT_EQ(f.disk_gb, c.gb) << c.bytes;
  }

  proto::Allocation wire;
  wire.threads = 12;
  // 94,372,000 bits per second is 94.372 Mbps, which is kept as 94.4.
  wire.upload_bits_per_sec = 94372000;
  // The mode is IdleOnly, yet the window still reaches the file fields, although converting back
  // would leave it out.
  wire.schedule = {proto::ScheduleMode::IdleOnly, proto::ScheduleWindow{"1", "2"}, 300};
  wire.classes_opted_out = {proto::CapabilityClass::SmallInstruct, proto::CapabilityClass::Coding};
  wire.accept_interactive = true;
  wire.auto_rejoin_after_sleep = false;
  wire.tariff_per_kwh = 0.25;
  wire.tariff_currency = "USD";
  auto f = AllocationFile::from_allocation(wire);
  EXPECT_EQ(f.threads, 12u);
  EXPECT_EQ(f.upload_mbps, 94.4);
  EXPECT_EQ(f.schedule, "idle_only");
  EXPECT_EQ(f.window_start, "1");
  EXPECT_EQ(f.window_end, "2");
  EXPECT_EQ(f.refuse, (std::vector<std::string>{"small_instruct", "coding"}));
  EXPECT_TRUE(f.accept_interactive);
  EXPECT_FALSE(f.auto_rejoin_after_sleep);
  EXPECT_EQ(f.tariff_per_kwh, 0.25);
  EXPECT_EQ(f.tariff_currency, "USD");
}

TEST(AllocationFile, EmptyOffersNothing) {
  AllocationFile f = AllocationFile::empty();
  EXPECT_EQ(f.vram_gb, 0);
  EXPECT_EQ(f.threads, 0u);
  EXPECT_EQ(f.schedule, "idle_only");
  // The optionals are joined with "or", so a single one that is set fails the check, even if it
  // holds zero.
  EXPECT_FALSE(f.window_start || f.window_end || f.upload_mbps || f.tariff_per_kwh);
  EXPECT_FALSE(f.accept_interactive);
  EXPECT_TRUE(f.auto_rejoin_after_sleep);
}

// Limits how closely the position is revealed: 52.5219 is sent as 52.5. Halves move away from
// zero, so 151.25 gives 151.3 and -0.05 gives -0.1. The label goes out unchanged.
TEST(LocationFile, TheCoordinatorSeesATenthOfADegree) {
  struct Case {
    double lat, lon, wire_lat, wire_lon;
  } cases[] = {{52.5219, 13.4132, 52.5, 13.4}, {-33.86, 151.25, -33.9, 151.3}, {0.04, -0.05, 0.0, -0.1}};
  for (const auto& c : cases) {
    auto wire = LocationFile{c.lat, c.lon, "here"}.to_wire();
    // Rounding to tenths can leave a tiny binary error, so the comparison allows a few units in
    // the last place.
    EXPECT_DOUBLE_EQ(wire.lat, c.wire_lat);
    EXPECT_DOUBLE_EQ(wire.lon, c.wire_lon);
    EXPECT_EQ(wire.label, "here");
  }
}

}  // namespace
}  // namespace kavor
