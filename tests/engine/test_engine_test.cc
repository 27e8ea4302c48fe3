// The test engine honours the engine programs' contract, so later tests can rely on it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "process.h"
#include "engine/engine_support.h"
#include "engine/llamacpp.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "tools/test-engine/rpc_wire.h"

namespace kavor {
namespace {

namespace fs = std::filesystem;
using engine::tcp_answers;
using process::Child;
using test_engine::RpcClient;
using testing::eventually;
using testing::run_process;
using testing::TempDir;

// The engine programs run as separate processes, taken from the directory that the build supplies
// in KAVOR_TEST_ENGINE_DIR, so the tests see what a caller would: exit codes, signals, output and
// sockets.
const fs::path kServer = fs::path(KAVOR_TEST_ENGINE_DIR) / "llama-server";
const fs::path kRpcServer = fs::path(KAVOR_TEST_ENGINE_DIR) / "ggml-rpc-server";

// One request on a fresh connection; the whole response, read until the server closes.
std::string http(std::uint16_t port, const std::string& method, const std::string& target,
                 const std::string& body = "") {
  // A failed connection gives an empty string, not a test failure. A caller looking for a status
  // line then finds none, which is also what a caller expecting a refused or aborted request wants
  // to see.
  int fd = testing::connect_loopback(port);
  if (fd < 0) return "";
  // Content-Length is sent even for a GET, where it is 0, so the server can tell where the request
  // ends without waiting for more.
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // The request carries no Connection header, so this helper depends on the server closing the
  // connection after its answer. A server that kept it open would leave the read loop waiting.
  std::string response;
  char buf[4096];
  // recv gives 0 when the peer closes and -1 on an error, and both end the loop, so a broken
  // connection yields whatever arrived before it. Appending by length keeps zero bytes intact.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) response.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return response;
}

// Sets the time limit alone and leaves the other options at their defaults.
testing::ProcessOptions within(std::chrono::seconds limit) {
  testing::ProcessOptions options;
  options.timeout = limit;
  return options;
}

// Splits at the first blank line and skips its four characters. The body is returned as it was
// sent, without undoing chunked framing, and a response without a complete head gives an empty
// string.
std::string body_of(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// gtest builds a new fixture object for each test, so each one has its own directory and model
// file and can't see what another left there.
class TestEngine : public ::testing::Test {
 protected:
  // The file has to exist before a program is started: the "model missing" case below shows that
  // an absent path is refused. Its text is not a real model.
  void SetUp() override { testing::write_file(model_, "GGUF stand-in"); }

  // Returns a full argument vector with the program at index 0, as start and run_process take it.
  // Tests append further options at the end, so nothing here may depend on being last.
  std::vector<std::string> whole_args(std::uint16_t port) {
    return {kServer.string(),
            "--model",
            model_.string(),
            "--host",
            "127.0.0.1",
            "--port",
            std::to_string(port),
            "--ctx-size",
            "4096",
            "--threads",
            "2",
            "--cache-reuse",
            "256",
            "--jinja",
            "--chat-template-kwargs",
            R"({"enable_thinking":false})"};
  }

  // Returns once something accepts connections on the port, so a test may send requests straight
  // away. The port must be the one named in args; otherwise the wait runs out and the expectation
  // fails. The process handle is moved to the caller.
  Child start(const std::vector<std::string>& args, std::uint16_t port) {
    auto child = Child::spawn(args[0], args);
    EXPECT_TRUE(child.has_value());
    EXPECT_TRUE(eventually([&] { return tcp_answers(port); }));
    return std::move(*child);
  }

  // The same start and wait for an RPC server. It must have returned before a head that names this
  // port in --rpc is started, since the head connects while it starts up.
  Child start_rpc(std::uint16_t port) {
    return start(
        {kRpcServer.string(), "--host", "127.0.0.1", "--port", std::to_string(port), "--cache", "--threads", "2"},
        port);
  }

  TempDir dir_;
  // Must stay declared after dir_: members are initialised in declaration order, and this path is
  // built from dir_.
  fs::path model_ = dir_ / "model-file.gguf";
};

// Each row gives one program a command line with a single thing wrong and expects exit code 1 and
// a telling message on stderr. A valid --model is present where the fault lies elsewhere, so that
// the missing model isn't what gets reported.
TEST_F(TestEngine, RefusesWhatTheRealProgramsRefuse) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the program
    // Picks the program the arguments go to: true for the RPC server, false for the main server.
    bool rpc;
    // A fragment that must appear somewhere in stderr, so the rest of the wording is free to
    // change.
    std::string message;
  } cases[] = {
      {"unknown argument", {"--model", model_.string(), "--bogus"}, false, "invalid argument: --bogus"},
      {"missing value", {"--model", model_.string(), "--port"}, false, "expected value for argument"},
      {"malformed port", {"--model", model_.string(), "--port", "80x"}, false, "--port"},
      {"kwargs not JSON", {"--model", model_.string(), "--chat-template-kwargs", "{nope"}, false, "not a JSON object"},
      {"no model", {"--port", "8080"}, false, "no model given"},
      {"model missing", {"--model", (dir_ / "absent.gguf").string()}, false, "failed to load model"},
      {"bad rpc address", {"--model", model_.string(), "--rpc", "127.0.0.1"}, false, "invalid RPC server address"},
      {"device not listed", {"--model", model_.string(), "--device", "CUDA0"}, false, "invalid device: CUDA0"},
      {"RPC device without rpc", {"--model", model_.string(), "--device", "TEST0,RPC0"}, false, "invalid device: RPC0"},
      {"too many weights", {"--model", model_.string(), "--tensor-split", "1,1"}, false, "more weights than devices"},
      {"override without a type", {"--model", model_.string(), "-ot", "output"}, false, "invalid value: output"},
      {"override to an unknown type",
       {"--model", model_.string(), "-ot", "x=CUDA0"},
       false,
       "unknown buffer type: CUDA0"},
      {"override with a broken pattern", {"--model", model_.string(), "-ot", "(x=CPU"}, false, "invalid pattern"},
      {"rpc server: unknown argument", {"--model", model_.string()}, true, "unknown argument: --model"},
      {"rpc server: bad port", {"--port", "0"}, true, "invalid port"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{(c.rpc ? kRpcServer : kServer).string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The ten second limit matters when a refusal is broken: the program would then start serving
    // and not end by itself.
    auto r = run_process(argv, within(std::chrono::seconds(10)));
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
  }
}

TEST_F(TestEngine, ListsItsDevicesAndExits) {
  auto r = run_process({kServer.string(), "--list-devices"});
  EXPECT_EQ(r.exit_code, 0);
  // The whole output is compared, so spacing and the final newline are part of the contract with
  // whatever parses the list.
  EXPECT_EQ(r.out, "Available devices:\n  TEST0: kavor test engine stand-in device (8192 MiB, 8192 MiB free)\n");
  testing::ProcessOptions options;
  // The doubled backslash puts a backslash and the letter n into the variable, not a line break.
  // The expected output has a real line break there, so the engine translates the pair, and it
  // also ends the text with a newline that the variable lacks.
  options.env["KAVOR_TEST_ENGINE_DEVICES"] = "Available devices:\\n  CUDA0: x";
  EXPECT_EQ(run_process({kServer.string(), "--list-devices"}, options).out, "Available devices:\n  CUDA0: x\n");
}

TEST_F(TestEngine, ServesHealthModelsAndChatForTheNodesCommandLine) {
  auto port = static_cast<std::uint16_t>(testing::free_tcp_port());
  Child server = start(whole_args(port), port);

  auto health = http(port, "GET", "/health");
  EXPECT_NE(health.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(body_of(health))["status"], "ok");

  // Like llama-server, it calls the model by its file's name unless given an alias.
  auto models = nlohmann::json::parse(body_of(http(port, "GET", "/v1/models")));
  EXPECT_EQ(models["data"][0]["id"], "model-file.gguf");

  const std::string question = R"({"messages":[{"role":"user","content":"ping"}]})";
  auto answer = nlohmann::json::parse(body_of(http(port, "POST", "/v1/chat/completions", question)));
  // Kept to compare with the streamed answer below. The checks ask for the engine's own marker,
  // the model name and the user's text, which shows that the request really reached the answer.
  std::string content = answer["choices"][0]["message"]["content"];
  EXPECT_NE(content.find("test engine"), std::string::npos);
  EXPECT_NE(content.find("model-file.gguf"), std::string::npos);
  EXPECT_NE(content.find("ping"), std::string::npos);
  EXPECT_EQ(answer["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(answer["model"], "model-file.gguf");

  auto streamed =
      http(port, "POST", "/v1/chat/completions", R"({"stream":true,"messages":[{"role":"user","content":"ping"}]})");
  EXPECT_NE(streamed.find("Content-Type: text/event-stream"), std::string::npos);
  std::string events = body_of(streamed), joined;
  // Fatal, because the loop below relies on well-formed events. The closing [DONE] mark is not
  // JSON; searching for "data: {" with the brace passes over it.
  ASSERT_TRUE(events.ends_with("data: [DONE]\n\n"));
  // Walks the events one by one. With "data: {}" and a blank line at position 0, end is 8, and
  // substr(6, 2) gives "{}": the 6 is the length of the "data: " prefix. Setting at to end moves
  // the next search past this event.
  for (std::size_t at = 0; (at = events.find("data: {", at)) != std::string::npos;) {
    auto end = events.find("\n\n", at);
    auto chunk = nlohmann::json::parse(events.substr(at + 6, end - at - 6));
    // A delta may lack content, as one that carries just a role or a finish reason does; value
    // then adds an empty string where indexing would give null.
    joined += chunk["choices"][0]["delta"].value("content", "");
    at = end;
  }
  // Holds only if the engine answers the same question the same way twice, streamed or not.
  EXPECT_EQ(joined, content);

  EXPECT_NE(http(port, "POST", "/v1/chat/completions", "{}").find("HTTP/1.1 400"), std::string::npos);
  EXPECT_NE(http(port, "GET", "/nothing").find("HTTP/1.1 404"), std::string::npos);

  // A second server runs beside the first, so it needs its own port. The alias must replace the
  // file name both in answers and in the model list.
  auto named_port = static_cast<std::uint16_t>(testing::free_tcp_port());
  auto named_args = whole_args(named_port);
  named_args.insert(named_args.end(), {"--alias", "tiny-chat"});
  Child named = start(named_args, named_port);
  auto named_answer = nlohmann::json::parse(body_of(http(named_port, "POST", "/v1/chat/completions", question)));
  EXPECT_EQ(named_answer["model"], "tiny-chat");
  auto named_models = nlohmann::json::parse(body_of(http(named_port, "GET", "/v1/models")));
  EXPECT_EQ(named_models["data"][0]["id"], "tiny-chat");
}

TEST_F(TestEngine, RpcServerHandshakesEchoesAndChecksums) {
  auto port = static_cast<std::uint16_t>(testing::free_tcp_port());
  Child server = start_rpc(port);
  auto client = RpcClient::connect("127.0.0.1", port);
  ASSERT_TRUE(client.has_value()) << client.error();
  auto hello = client->hello("t1");
  ASSERT_TRUE(hello.has_value()) << hello.error();
  // The reply repeats the caller's "t1", so it can't be a fixed greeting alone.
  EXPECT_EQ(*hello, "HELLO t1 kavor-test-engine rpc-server");

  // 8 << 20 is 8388608 bytes, big enough that the message framing has to cope with partial reads
  // and writes. The fixed seed makes the payload the same on each run.
  std::string payload(8 << 20, '\0');
  std::mt19937 random(7);
  for (auto& c : payload) c = static_cast<char>(random());
  auto echoed = client->echo(payload);
  ASSERT_TRUE(echoed.has_value()) << echoed.error();
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 8 MiB binary strings when they
  // differ.
  EXPECT_TRUE(*echoed == payload);
  auto sum = client->sum(payload);
  ASSERT_TRUE(sum.has_value()) << sum.error();
  EXPECT_EQ(*sum, test_engine::sha256_hex(payload));
  // Pins the hash helper to the well-known SHA-256 digest of "abc". Without this, a helper that
  // was wrong in the same way on both sides would pass the comparison above.
  EXPECT_EQ(test_engine::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Without the handshake the server refuses.
  auto rude = RpcClient::connect("127.0.0.1", port);
  ASSERT_TRUE(rude.has_value());
  auto back = rude->echo("x");
  // The form of the refusal is left open: an error or a different reply will do, as long as the
  // payload does not come back.
  EXPECT_TRUE(!back.has_value() || *back != "x");
}

TEST_F(TestEngine, HeadHandshakesWithEveryRpcServerBeforeListening) {
  auto rpc_a = static_cast<std::uint16_t>(testing::free_tcp_port());
  auto rpc_b = static_cast<std::uint16_t>(testing::free_tcp_port());
  auto port = static_cast<std::uint16_t>(testing::free_tcp_port());
  // Both stages must be accepting connections before the head starts, because the head contacts
  // them before it opens its own port.
  Child stage_a = start_rpc(rpc_a);
  Child stage_b = start_rpc(rpc_b);
  auto args = whole_args(port);
  std::string rpc = "127.0.0.1:" + std::to_string(rpc_a) + ",127.0.0.1:" + std::to_string(rpc_b);
  // Three devices with three weights: the head's own TEST0 and one RPC device for each of the two
  // addresses. A fourth weight would be refused, as the "too many weights" case shows, and RPC0 or
  // RPC1 would be unknown without --rpc.
  args.insert(args.end(), {"--rpc", rpc, "--device", "TEST0,RPC0,RPC1", "--tensor-split", "1,1,1"});
  Child head = start(args, port);
  auto health = nlohmann::json::parse(body_of(http(port, "GET", "/health")));
  EXPECT_EQ(health["rpc"].size(), 2u);

  const std::string question = R"({"messages":[{"role":"user","content":"ping"}]})";
  EXPECT_NE(http(port, "POST", "/v1/chat/completions", question).find("HTTP/1.1 200"), std::string::npos);
  // Like llama.cpp, a head whose stage went away mid-generation aborts.
  stage_b.kill_and_wait();
  // A head that aborts may send nothing or part of a response, so the test asks for the absence of
  // a 200 and not for a particular answer.
  EXPECT_EQ(http(port, "POST", "/v1/chat/completions", question).find("HTTP/1.1 200"), std::string::npos);
  // Waits for the head to end on its own; the test sends it no signal, so SIGABRT has to come from
  // the head itself.
  auto ended = head.wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->signaled && ended->signal == SIGABRT);

  // A head whose RPC server does not answer never listens: it aborts while it starts.
  auto nobody = static_cast<std::uint16_t>(testing::free_tcp_port());
  auto lonely = whole_args(static_cast<std::uint16_t>(testing::free_tcp_port()));
  lonely.insert(lonely.end(), {"--rpc", "127.0.0.1:" + std::to_string(nobody)});
  // Uses run_process because start would wait for a port that is not going to open.
  auto r = run_process(lonely, within(std::chrono::seconds(20)));
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_NE(r.err.find("failed to connect to RPC server at 127.0.0.1:" + std::to_string(nobody)), std::string::npos)
      << r.err;
}

TEST_F(TestEngine, FaultSwitchesEndItAsAsked) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    // The two exclude each other: a process ended by a signal reports exit code -1, and one that
    // exits normally reports signal 0.
    int exit_code, signal;
  } cases[] = {
      {{{"KAVOR_TEST_ENGINE_EXIT_CODE", "3"}}, 3, 0},
      {{{"KAVOR_TEST_ENGINE_DIE_SIGNAL", "9"}}, -1, 9},
      {{{"KAVOR_TEST_ENGINE_EXIT_AFTER", "0.3"}, {"KAVOR_TEST_ENGINE_EXIT_CODE", "4"}}, 4, 0},
      {{{"KAVOR_TEST_ENGINE_EXIT_AFTER", "0.3"}, {"KAVOR_TEST_ENGINE_NEVER_LISTEN", "1"}}, 0, 0},
  };
  // The third row shows the delay and the code working together: the process ends after 0.3
  // seconds with 4. The last row sets no code, so it ends with 0, although it was told not to
  // listen.
  for (const auto& c : cases) {
    testing::ProcessOptions options;
    options.env = c.env;
    options.timeout = std::chrono::seconds(20);
    auto r = run_process(whole_args(static_cast<std::uint16_t>(testing::free_tcp_port())), options);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.signal, c.signal) << r.err;
    // Without this, a process stopped at the 20 second limit might be mistaken for one that ended
    // as asked.
    EXPECT_FALSE(r.timed_out);
  }
  // The RPC server obeys the same exit code switch. Port 1 passes its argument check, which
  // refuses 0 above.
  testing::ProcessOptions options;
  options.env["KAVOR_TEST_ENGINE_EXIT_CODE"] = "5";
  EXPECT_EQ(run_process({kRpcServer.string(), "--port", "1"}, options).exit_code, 5);
}

}  // namespace
}  // namespace kavor
