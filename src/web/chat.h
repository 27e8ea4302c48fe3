// The chat proxy's worker: forwards the page's chat request to the coordinator with this node's
// credentials, runs the model's web_search calls and asks again (at most three requests), and
// decides every byte the browser receives, the HTTP head included. The coordinator's answer
// reaches the browser unchanged; a tool round adds only ": kavor-tool" comment frames.
//
// `chat` blocks on the network: run it on the blocking pool, one worker per chat. It shares
// nothing but the `FrameSink`, whose `hand` may block (the queue is bounded).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"
#include "tools.h"

namespace kavor::web {

// Where the worker's frames go, in order. `hand` waits while the queue is full and returns false
// once the browser side is gone; `open` says the same without handing anything, so that a
// worker waiting on the coordinator or between tool rounds hears of it too.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual bool hand(std::string frame) = 0;
  virtual bool open() const { return true; }
};

// What a request to the coordinator needs, captured when the route is entered.
struct Upstream {
  AccessFile access;
  std::optional<std::string> api_key;  // a secret: sent only as a bearer credential
};

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // exactly as the model produced them
};

// The outcome of one request to the coordinator.
struct Pass {
  enum class Kind { delivered, tool_calls, failed };
  Kind kind = Kind::delivered;
  std::vector<ToolCall> calls;  // tool_calls
  std::string message;          // failed
};

// Who reads the errors the node reports itself: the page reads {"error":{"message":…}}, an OpenAI
// client (the /v1 routes) also expects the error's "type".
enum class Dialect { page, openai };

// Limits of the streamed answer.
inline constexpr std::size_t stream_piece = 4096;
inline constexpr std::size_t hold_limit = 262144;

// The tool loop; returns when the browser has its answer, an error report, or is gone. A browser
// that goes away ends the request in flight and the loop: nothing more is asked or searched.
void chat(const std::string& url, const std::string& body, const tools::Search& search, const Upstream& upstream,
          FrameSink& sink, Dialect dialect = Dialect::page);

// One request to the coordinator. A final pass never returns tool calls.
Pass one_pass(const std::string& url, const std::string& body, bool final, const Upstream& upstream, bool& started,
              FrameSink& sink, Dialect dialect = Dialect::page);

// Reports `message` to the browser as a 502 answer, or as a stream error once a head went out.
void fail(FrameSink& sink, bool& started, std::string_view message, Dialect dialect = Dialect::page);

// The body of an error the node reports itself with `status`, as `dialect` reads it.
std::string error_body(int status, std::string_view message, Dialect dialect);

// "data: [DONE]\n\n".
std::string done_frame();

// The well-formed calls of a non-streamed completion's `message`.
std::vector<ToolCall> tool_calls_in_completion(const nlohmann::json& message);

// Appends the assistant's tool calls and one tool message per call to `body["messages"]`.
void append_tool_turn(nlohmann::json& body, const std::vector<ToolCall>& calls,
                      const std::vector<std::string>& results);

}  // namespace kavor::web
