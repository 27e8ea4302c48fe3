/*
 * Checks the JSON form of the protocol records from four sides: values that survive a trip through
 * text, the exact text written, the input that decoding accepts or refuses, and the white space
 * trimmed from a Secret. Three fixture builders supply well-filled records; tests take copies or
 * parts of them and reset, replace or null single fields. round_trip() joins encode, dump, parse
 * and decode for the record tests, while envelopes go through their own text functions. The decode
 * tests are mostly tables whose rows carry the input and the expected outcome. Nothing is shared
 * between tests, so they can run in any order.
 */
#include "proto/json.h"

#include <cmath>
#include <concepts>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kavor::proto {
namespace {

// A secret must not reach a log line or a page by accident.
template <typename T>
concept Streamable = requires(std::ostream& out, const T& value) {
  // A requires-expression only asks whether this would compile; nothing is streamed.
  out << value;
};
// These checks fail the build rather than a test run, so adding a stream operator or an implicit
// conversion to Secret stops compilation here.
static_assert(!Streamable<Secret>);
static_assert(!std::convertible_to<Secret, std::string>);
static_assert(!std::convertible_to<Secret, std::string_view>);
// The other direction is closed too: a string becomes a Secret only where the code says so, as in
// Secret("token").
static_assert(!std::convertible_to<std::string, Secret>);

LayerRange layers(std::uint32_t start, std::uint32_t end) { return {start, end}; }

// Several tests depend on what is filled in here: they dereference the schedule window and the
// location, and address the first GPU and the first opted-out class by index. Removing one of
// these breaks tests far from this function.
Register full_register() {
  Register r;
  r.iroh_id = std::string(64, 'a');
  r.node_id = "node-7";
  // Positional, so the order must follow the struct: 16 cores, 64 GiB of RAM (68719476736 bytes),
  // 500 GiB of free disk (536870912000), the GPUs, then the uplink. The ull suffix keeps the
  // shifts in 64 bits; 64 << 30 would overflow an int. The second GPU has no backend, which puts
  // an absent optional inside a list.
  r.profile = {Os::Linux,    Arch::X86_64,
               16,           64ull << 30,
               500ull << 30, {{"NVIDIA RTX 4090", 24ull << 30, GpuBackend::Cuda}, {"iGPU", 0, std::nullopt}},
               1'000'000'000};
  r.allocation.vram_bytes = 20ull << 30;
  r.allocation.ram_bytes = 32ull << 30;
  r.allocation.threads = 12;
  r.allocation.disk_bytes = 200ull << 30;
  r.allocation.upload_bits_per_sec = 50'000'000;
  // The window runs past midnight, so its end is the smaller time of day. The 300 is the idle
  // threshold in seconds.
  r.allocation.schedule = {ScheduleMode::Window, ScheduleWindow{"22:00", "07:00"}, 300};
  r.allocation.classes_opted_out = {CapabilityClass::Transcription, CapabilityClass::Coding};
  r.allocation.accept_interactive = true;
  r.allocation.tariff_per_kwh = 0.31;
  r.allocation.tariff_currency = "EUR";
  r.allocation.auto_rejoin_after_sleep = true;
  r.classes = {CapabilityClass::SmallInstruct, CapabilityClass::Embeddings};
  // The surrounding white space is deliberate: Secret trims it, and ProtoEncode.ExactTexts expects
  // "invite-123" on the wire.
  r.join_token = Secret("  invite-123\n");
  r.engine_class = EngineClass::LlamaCpp;
  r.engine_build = "b4500 (cuda)";
  r.serve_url = "http://127.0.0.1:18080";
  r.location = Location{52.52, 13.405, "Berlin"};
  r.agent_version = "0.0.0";
  return r;
}

// The second residency and the second round trip leave their optional parts out, so each list
// mixes complete and sparse elements. ExactTexts spells out the whole encoding, so a change to a
// value here must be repeated there.
Heartbeat full_heartbeat() {
  Heartbeat h;
  h.node_id = "node-7";
  h.health = Health::Degraded;
  h.residency = {{"ab12", layers(0, 20), 123456}, {"cd34", std::nullopt, std::nullopt}};
  // In order: 3 in flight, 8589934592 bytes of VRAM used (1 << 33), queue depth 1. The JSON lists
  // them differently because its keys are sorted.
  h.load = {3, 1ull << 33, 1};
  h.round_trips = {{"peer-1", 12.75, NetPath::Relayed, "2026-01-01T00:00:00Z"},
                   {"peer-2", 0.5, NetPath::Direct, std::nullopt}};
  h.loading = Loading{LoadingPhase::Fetching, "ab12", 100, 1000};
  return h;
}

// One peer has a layer range and the other has none, so both forms of a peer are encoded.
RoleAssignment full_assignment() {
  RoleAssignment a;
  a.role = Role::Head;
  a.entry_hash = std::string(64, 'f');
  a.layers = layers(0, 16);
  a.group_id = "g-1";
  a.peers = {{"n2", std::string(64, 'b'), Role::Stage, layers(16, 32)},
             {"n1", std::string(64, 'a'), Role::Head, std::nullopt}};
  a.sources = {std::string(64, 'c')};
  a.origin_url = "https://example.org/model.gguf";
  a.model = "tiny-chat";
  return a;
}

// Encodes, writes as text, reads the text back and decodes.
template <typename T>
T round_trip(const T& value) {
  // Going through text rather than handing the Json value straight to decode also tests how
  // numbers are printed and parsed, such as the tariff 0.31 or byte counts near the 64-bit limit.
  auto decoded = decode<T>(Json::parse(dump(encode(value))));
  // The streamed part is evaluated only when the expectation fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(decoded) << decoded.error().message();
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed decode is recorded
  // above and a default T returned in place of dereferencing an empty result.
  return decoded ? *decoded : T{};
}

TEST(ProtoRoundTrip, EveryRecordFullAndMinimal) {
  Register reg = full_register();
  EXPECT_EQ(round_trip(reg), reg);
  EXPECT_EQ(round_trip(Register{}), Register{});
  Heartbeat beat = full_heartbeat();
  EXPECT_EQ(round_trip(beat), beat);
  EXPECT_EQ(round_trip(Heartbeat{}), Heartbeat{});
  RoleAssignment assignment = full_assignment();
  EXPECT_EQ(round_trip(assignment), assignment);
  EXPECT_EQ(round_trip(RoleAssignment{}), RoleAssignment{});
  for (const auto& peer : assignment.peers) EXPECT_EQ(round_trip(peer), peer);
  // 4000000000 fits in 32 unsigned bits but not in 32 signed ones, whose maximum is 2147483647.
  EXPECT_EQ(round_trip(layers(7, 4000000000u)), layers(7, 4000000000u));
  EXPECT_EQ(round_trip(reg.profile), reg.profile);
  EXPECT_EQ(round_trip(reg.profile.gpus[1]), reg.profile.gpus[1]);
  EXPECT_EQ(round_trip(reg.allocation), reg.allocation);
  EXPECT_EQ(round_trip(Allocation{}), Allocation{});
  EXPECT_EQ(round_trip(reg.allocation.schedule), reg.allocation.schedule);
  EXPECT_EQ(round_trip(*reg.allocation.schedule.window), *reg.allocation.schedule.window);
  EXPECT_EQ(round_trip(*reg.location), *reg.location);
  // A southern latitude covers negative numbers. The second argument needs its own parentheses, or
  // the macro would split it at the commas between the braces.
  EXPECT_EQ(round_trip(Location{-33.9, 18.4, std::nullopt}), (Location{-33.9, 18.4, std::nullopt}));
  EXPECT_EQ(round_trip(beat.residency[0]), beat.residency[0]);
  EXPECT_EQ(round_trip(beat.load), beat.load);
  EXPECT_EQ(round_trip(Load{}), Load{});
  EXPECT_EQ(round_trip(beat.round_trips[0]), beat.round_trips[0]);
  EXPECT_EQ(round_trip(*beat.loading), *beat.loading);
  EXPECT_EQ(round_trip(Loading{}), Loading{});
  // The largest 64-bit count, 18446744073709551615, would be lost on the way through a double or a
  // signed 64-bit integer.
  std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(round_trip(Loading{LoadingPhase::Ready, std::nullopt, most, most}).done_bytes, most);
}

// A null body stands for no body. The envelope functions produce and take text themselves, so
// round_trip() does not apply.
TEST(ProtoRoundTrip, EnvelopeWithAndWithoutBody) {
  Envelope with_body{"v0", Kind::RoleAssignment, "r-1", encode(full_assignment())};
  Envelope without_body{"v0", Kind::Drain, std::nullopt, nullptr};
  for (const auto& original : {with_body, without_body}) {
    auto decoded = decode_envelope(encode_envelope(original));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, original);
  }
}

// The argument of check serves only to carry the enumeration type; its value is not used.
TEST(ProtoRoundTrip, EveryEnumerationValueByName) {
  auto check = [](auto tag) {
    using E = decltype(tag);
    std::size_t index = 0;
    for (E value : all_values<E>()) {
      // Requires the enumerators to count up from 0 without gaps and all_values() to list them in
      // that order.
      EXPECT_EQ(static_cast<std::size_t>(value), index++);
      // Also catches two values with the same name, since from_name() can return just one of them.
      EXPECT_EQ(from_name<E>(name(value)), value) << name(value);
    }
    // Lookup is case-sensitive: "Whole" is what display() gives for Role::Whole, while the wire
    // name is "whole".
    EXPECT_EQ(from_name<E>("Whole"), std::nullopt);
    EXPECT_EQ(from_name<E>(""), std::nullopt);
  };
  check(Role{});
  check(Health{});
  check(LoadingPhase{});
  check(CapabilityClass{});
  check(EngineClass{});
  check(Os{});
  check(Arch{});
  check(GpuBackend{});
  check(ScheduleMode{});
  check(NetPath{});
  check(Kind{});
  // A new Kind must be counted here. The names that follow are spelled out because the loop above
  // would still pass if a name changed consistently in both directions.
  EXPECT_EQ(all_values<Kind>().size(), 6u);
  EXPECT_EQ(name(CapabilityClass::SmallInstruct), "small_instruct");
  EXPECT_EQ(name(ScheduleMode::IdleOnly), "idle_only");
  EXPECT_EQ(name(Arch::X86_64), "x86_64");
  EXPECT_EQ(name(Kind::RoleAssignment), "role_assignment");
  EXPECT_EQ(name(EngineClass::LlamaCpp), "llamacpp");
  EXPECT_EQ(display(Role::Whole), "Whole");
  EXPECT_EQ(display(Role::Head), "Head");
  EXPECT_EQ(display(Role::Stage), "Stage");
}

// Compares whole strings, so key order and the absence of spaces count. Keys inside a body are
// sorted, while the envelope keeps v, kind, request_id, body; sorted, body would come first.
// Absent optionals lose their key, whereas empty lists and an empty node_id are still written.
TEST(ProtoEncode, ExactTexts) {
  Heartbeat idle;
  idle.load = {0, std::nullopt, 0};

  Register fresh = full_register();
  fresh.node_id.reset();
  fresh.join_token.reset();

  HardwareProfile unknown = full_register().profile;
  unknown.arch.reset();
  unknown.uplink_bits_per_sec.reset();
  unknown.gpus.clear();

  Allocation odd_tariff = full_register().allocation;
  // JSON has no notation for NaN, so the tariff must be left out altogether; the checks at the end
  // look for both the key and a stray null.
  odd_tariff.tariff_per_kwh = std::nan("");

  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  } cases[] = {
      {"heartbeat without loading", envelope(Kind::Heartbeat, encode(idle)),
       R"({"v":"v0","kind":"heartbeat","body":{"health":"healthy","load":{"in_flight":0,"queue_depth":0},"node_id":"","residency":[],"round_trips":[]}})"},
      {"heartbeat keys sorted", dump(encode(full_heartbeat())),
       R"({"health":"degraded","load":{"in_flight":3,"queue_depth":1,"vram_used_bytes":8589934592},"loading":{"done_bytes":100,"entry_hash":"ab12","phase":"fetching","total_bytes":1000},"node_id":"node-7","residency":[{"entry_hash":"ab12","layers":{"end":20,"start":0},"vram_bytes":123456},{"entry_hash":"cd34"}],"round_trips":[{"measured_at":"2026-01-01T00:00:00Z","millis":12.75,"path":"relayed","peer":"peer-1"},{"millis":0.5,"path":"direct","peer":"peer-2"}]})"},
      {"hardware profile with unknown arch and uplink", dump(encode(unknown)),
       R"({"cpu_cores":16,"disk_free_bytes":536870912000,"gpus":[],"os":"linux","ram_bytes":68719476736})"},
      {"envelope keys in fixed order", encode_envelope({"v0", Kind::Register, "r-9", Json{{"b", 1}, {"a", nullptr}}}),
       R"({"v":"v0","kind":"register","request_id":"r-9","body":{"a":null,"b":1}})"},
      {"envelope without body", envelope(Kind::Drain, nullptr), R"({"v":"v0","kind":"drain"})"},
      {"join token trimmed on the wire", dump(encode(full_register())["join_token"]), R"("invite-123")"},
      {"register reply", dump(encode(RegisterReply{"n-1", Secret(" k "), std::nullopt})),
       R"({"api_key":"k","node_id":"n-1"})"},
      {"register reply with the coordinator's endpoint", dump(encode(RegisterReply{"n-1", std::nullopt, "ab12"})),
       R"({"coordinator_iroh_id":"ab12","node_id":"n-1"})"},
      {"schedule without window", dump(encode(Schedule{ScheduleMode::IdleOnly, std::nullopt, 60})),
       R"({"idle_threshold_seconds":60,"mode":"idle_only"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.what;

  Json body = encode(fresh);
  EXPECT_FALSE(body.contains("node_id"));
  EXPECT_FALSE(body.contains("join_token"));
  EXPECT_FALSE(encode(odd_tariff).contains("tariff_per_kwh"));
  EXPECT_EQ(dump(encode(odd_tariff)).find("null"), std::string::npos);
}

// The byte 0xFF never occurs in valid UTF-8. Encoding turns it into U+FFFD, the bytes EF BF BD,
// and keeps the rest of the name; decode_envelope() instead refuses such a byte in its input.
TEST(ProtoEncode, InvalidUtf8IsReplacedNotThrown) {
  Gpu gpu{"bad \xff name", 1, std::nullopt};
  std::string text;
  EXPECT_NO_THROW(text = dump(encode(gpu)));
  EXPECT_NE(text.find("bad \xEF\xBF\xBD name"), std::string::npos);
}

// The rows fix these rules: a role is a string or an object with one known name mapped to null;
// unknown keys are ignored; lists may be missing but not null, while layers, group_id and
// origin_url may be null. Layer bounds are whole numbers from 0 to 4294967295, so 4294967296
// fails.
TEST(ProtoDecode, RoleAssignmentTable) {
  struct Case {
    const char* body;
    bool ok;
    const char* mentions;  // in the error, when it fails
  } cases[] = {
      {R"({"role":"stage","entry_hash":"e"})", true, ""},
      {R"({"role":"stage","entry_hash":"e","peers":null})", false, "peers"},
      {R"({"role":"stage","entry_hash":"e","sources":null})", false, "sources"},
      {R"({"role":"stage"})", false, "entry_hash"},
      {R"({"entry_hash":"e"})", false, "role"},
      {R"({"role":"stage","entry_hash":"e","colour":"blue"})", true, ""},
      {R"({"role":{"stage":null},"entry_hash":"e"})", true, ""},
      {R"({"role":{"stage":1},"entry_hash":"e"})", false, "role"},
      {R"({"role":{"stage":null,"head":null},"entry_hash":"e"})", false, "role"},
      {R"({"role":{"boss":null},"entry_hash":"e"})", false, "boss"},
      {R"({"role":"boss","entry_hash":"e"})", false, "boss"},
      {R"({"role":"Stage","entry_hash":"e"})", false, "Stage"},
      {R"({"role":"stage","entry_hash":7})", false, "entry_hash"},
      {R"({"role":"stage","entry_hash":"e","layers":null,"group_id":null,"origin_url":null})", true, ""},
      {R"({"role":"stage","entry_hash":"e","layers":{"start":-1,"end":3}})", false, "layers.start"},
      {R"({"role":"stage","entry_hash":"e","layers":{"start":0,"end":4294967296}})", false, "layers.end"},
      {R"({"role":"stage","entry_hash":"e","layers":{"start":0,"end":4294967295}})", true, ""},
      {R"({"role":"stage","entry_hash":"e","layers":{"start":1.5,"end":3}})", false, "layers.start"},
      {R"({"role":"stage","entry_hash":"e","layers":{"start":0}})", false, "end"},
      {R"({"role":"stage","entry_hash":"e","peers":[{"node_id":"n","iroh_id":"i","role":{"head":null}}]})", true, ""},
      {R"({"role":"stage","entry_hash":"e","peers":[{"node_id":"n","role":"head"}]})", false, "iroh_id"},
      {R"({"role":"stage","entry_hash":"e","peers":[{"node_id":"n","iroh_id":"i","role":"x"}]})", false,
       "peers[0].role"},
      {R"({"role":"stage","entry_hash":"e","sources":["a",null]})", false, "sources[1]"},
      {R"({"role":"stage","entry_hash":"e","peers":{}})", false, "peers"},
      {R"(null)", false, "null"},
      {R"([])", false, "array"},
      {R"("stage")", false, "string"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_role_assignment(Json::parse(c.body));
    EXPECT_EQ(decoded.has_value(), c.ok) << c.body;
    if (!decoded && !c.ok) {
      // Looks for a fragment, usually the path to the bad value such as peers[0].role, so the rest
      // of the wording may change freely.
      EXPECT_NE(decoded.error().message().find(c.mentions), std::string::npos)
          << c.body << " -> " << decoded.error().message();
    }
  }

  auto minimal = decode_role_assignment(Json::parse(R"({"role":"whole","entry_hash":"e"})"));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->role, Role::Whole);
  EXPECT_FALSE(minimal->layers);
  EXPECT_FALSE(minimal->group_id);
  EXPECT_FALSE(minimal->origin_url);
  EXPECT_TRUE(minimal->peers.empty());
  EXPECT_TRUE(minimal->sources.empty());
}

// The version must be a string, but its value is not checked: "v7" passes and the number 0 fails.
// Nesting is bounded: 100 brackets inside the envelope pass and 5000 fail, while brackets within a
// string do not count as depth.
TEST(ProtoDecode, EnvelopeTable) {
  struct Case {
    std::string text;
    bool ok;
    // Compared only for rows that should decode; the others leave it at {}.
    Kind kind;
    bool has_body;
  } cases[] = {
      {R"({"v":"v0","kind":"drain"})", true, Kind::Drain, false},
      {R"({"kind":"drain"})", false, {}, false},
      {R"({"v":"v0"})", false, {}, false},
      {R"({"v":"v0","kind":"shout"})", false, {}, false},
      {R"({"v":"v7","kind":{"receipt":null}})", true, Kind::Receipt, false},
      {R"({"v":"v0","kind":"group_state","body":null,"request_id":null})", true, Kind::GroupState, false},
      {R"({"v":"v0","kind":"register","request_id":"r","body":{"node_id":"n"},"extra":[1]})", true, Kind::Register,
       true},
      {R"({"v":"v0","kind":"heartbeat","body":[]})", true, Kind::Heartbeat, true},
      {R"({"v":"v0","kind":"heartbeat","request_id":5})", false, {}, false},
      {R"({"v":0,"kind":"heartbeat"})", false, {}, false},
      {R"({"v":"v0","kind":"drain")", false, {}, false},
      {R"(["v0","drain"])", false, {}, false},
      {"", false, {}, false},
      {"{\"v\":\"v0\",\"kind\":\"drain\",\"body\":\"\xff\"}", false, {}, false},
      {R"({"v":"v0","kind":"drain","body":)" + std::string(5000, '[') + std::string(5000, ']') + "}", false, {}, false},
      {R"({"v":"v0","kind":"drain","body":)" + std::string(100, '[') + std::string(100, ']') + "}", true, Kind::Drain,
       true},
      {R"({"v":"v0","kind":"drain","body":"[[[[)" + std::string(500, '{') + "\"}", true, Kind::Drain, true},
  };
  for (const auto& c : cases) {
    auto decoded = decode_envelope(c.text);
    // Cut to 80 characters because one row holds 10000 brackets.
    EXPECT_EQ(decoded.has_value(), c.ok) << c.text.substr(0, 80);
    if (decoded && c.ok) {
      EXPECT_EQ(decoded->kind, c.kind) << c.text;
      // A null body reads as none, but an empty array is a body.
      EXPECT_EQ(!decoded->body.is_null(), c.has_body) << c.text;
    } else if (!decoded) {
      EXPECT_FALSE(decoded.error().message().empty());
    }
  }
}

// Each row changes one value in an otherwise valid register message, so a refusal can be traced to
// that value.
TEST(ProtoDecode, RecordsRefuseWrongTypesAndUnknownValues) {
  Json reg = encode(full_register());
  struct Case {
    const char* pointer;
    Json value;
  } cases[] = {
      {"/profile/os", "beos"},
      {"/profile/arch", "mips"},
      {"/profile/gpus/0/backend", "opencl"},
      {"/profile/cpu_cores", -4},
      {"/profile/gpus", nullptr},
      {"/allocation/schedule/mode", "sometimes"},
      {"/allocation/classes_opted_out/0", "poetry"},
      {"/allocation/accept_interactive", "yes"},
      {"/allocation/tariff_per_kwh", "cheap"},
      {"/classes", nullptr},
      {"/engine_class", "onnx"},
      {"/location/lat", "north"},
      {"/join_token", 42},
  };
  for (const auto& c : cases) {
    // A fresh copy per row keeps one row's damage out of the next.
    Json broken = reg;
    broken[Json::json_pointer(c.pointer)] = c.value;
    EXPECT_FALSE(decode<Register>(broken)) << c.pointer;
  }
  Json absent = reg;
  // For these optional keys null means the same as leaving the key out, unlike the lists /classes
  // and /profile/gpus above, where null is refused.
  for (const char* key : {"node_id", "join_token", "serve_url", "location", "agent_version"}) {
    absent[key] = nullptr;
  }
  absent["profile"]["arch"] = nullptr;
  auto decoded = decode<Register>(absent);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_FALSE(decoded->node_id);
  EXPECT_FALSE(decoded->join_token);
  EXPECT_FALSE(decoded->profile.arch);
}

// White space inside the text stays: "\t a b \r\n" becomes "a b". Text made of nothing else
// becomes empty.
TEST(ProtoSecret, TrimsSurroundingWhiteSpaceOnly) {
  struct Case {
    std::string_view text;
    std::string_view kept;
  } cases[] = {
      {"abc", "abc"}, {"  abc \n", "abc"}, {"\t a b \r\n", "a b"}, {" \n\t ", ""}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Secret(c.text).expose(), c.kept) << c.text;
  EXPECT_TRUE(Secret(" ").empty());
  // Equality sees the trimmed text, which is why a padded token still compares equal after a round
  // trip.
  EXPECT_EQ(Secret(" k"), Secret("k "));

  Secret moved_from("token");
  Secret taken = std::move(moved_from);
  EXPECT_EQ(taken.expose(), "token");
  Secret assigned;
  assigned = taken;
  EXPECT_EQ(assigned.expose(), "token");
}

// Unlike decode(), read_register_reply() has no error result: a field of the wrong type, or a
// reply that is no object, gives absent fields. Each field stands alone, so a numeric
// coordinator_iroh_id does not cost the reply its valid node_id.
TEST(ProtoReplies, RegisterReplyAndGroupState) {
  struct ReplyCase {
    const char* body;
    std::optional<std::string> node_id;
    std::optional<std::string> api_key;
    // The default lets rows that do not concern this field stop after three values.
    std::optional<std::string> coordinator_iroh_id = std::nullopt;
  } replies[] = {
      {R"({"node_id":"n-1","api_key":"  key\n"})", "n-1", "key"},
      {R"({"node_id":5,"api_key":null})", std::nullopt, std::nullopt},
      {R"({"api_key":["k"]})", std::nullopt, std::nullopt},
      {R"({})", std::nullopt, std::nullopt},
      {R"(null)", std::nullopt, std::nullopt},
      {R"("n-1")", std::nullopt, std::nullopt},
      {R"({"node_id":"n-1","coordinator_iroh_id":"ab12","later_field":{"x":1}})", "n-1", std::nullopt, "ab12"},
      {R"({"node_id":"n-1","coordinator_iroh_id":7})", "n-1", std::nullopt, std::nullopt},
  };
  for (const auto& c : replies) {
    RegisterReply reply = read_register_reply(Json::parse(c.body));
    EXPECT_EQ(reply.node_id, c.node_id) << c.body;
    // Unwraps the Secret into an optional of its text, so that an absent key can be compared with
    // an absent expectation.
    EXPECT_EQ(reply.api_key ? std::optional(reply.api_key->expose()) : std::nullopt, c.api_key) << c.body;
    EXPECT_EQ(reply.coordinator_iroh_id, c.coordinator_iroh_id) << c.body;
  }

  // A group counts as dissolved when the body is an object whose dissolved_at is present and not
  // null, whatever its type: 0 and false count too. An array that holds such an object does not.
  struct GroupCase {
    const char* body;
    bool dissolved;
  } groups[] = {
      {R"({"dissolved_at":"2026-12-15T10:00:00Z"})", true},
      {R"({"dissolved_at":0})", true},
      {R"({"dissolved_at":false})", true},
      {R"({"dissolved_at":null})", false},
      {R"({"members":[]})", false},
      {R"(null)", false},
      {R"([{"dissolved_at":1}])", false},
  };
  for (const auto& c : groups) EXPECT_EQ(group_dissolved(Json::parse(c.body)), c.dissolved) << c.body;
}

}  // namespace
}  // namespace kavor::proto
