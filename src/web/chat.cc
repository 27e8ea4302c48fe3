/*
 * Turns one chat request into up to three coordinator requests and feeds the browser through the
 * `FrameSink`. `chat` owns the JSON request and passes it to `one_pass`, whose head callback
 * chooses between a streamed answer, read by `StreamReader`, and a whole one, collected in memory.
 * When a pass comes back with tool calls, `chat` runs them, `append_tool_turn` adds them to the
 * messages and the next pass begins. The `started` flag is shared by these steps: it turns true
 * when an HTTP head is handed over, after which errors and tool notices have to travel as frames
 * inside that same answer.
 */
#include "web/chat.h"

#include <chrono>

#include "text/utf8.h"
#include "web/coordinator.h"
#include "web/http.h"
#include "web/openai.h"
#include "web/text.h"

namespace kavor::web {

using json = nlohmann::json;

namespace {

constexpr auto chat_time_limit = std::chrono::seconds(600);

// Also the result when the browser has gone: either way nothing is left to send, so the caller
// stops.
Pass delivered() { return Pass{}; }
Pass failed(std::string message) { return Pass{Pass::Kind::failed, {}, std::move(message)}; }

// A stream error: a server-sent event whose data is an error body.
std::string error_frame(std::string_view message, Dialect dialect) {
  return "data: " + error_body(502, message, dialect) + "\n\n";
}

// Null for a non-object or a missing key, so that unchecked upstream JSON can be walked without
// exceptions. The pointer leads into `value` and dies with it.
const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* string_member(const json& value, const char* key) {
  const json* m = member(value, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// The query a call names, for the page's comment line.
std::string query_of(const std::string& arguments) {
  json args = json::parse(arguments, nullptr, false);
  if (args.is_discarded()) return {};
  const json* q = member(args, "query");
  if (!q) q = member(args, "q");
  return q && q->is_string() ? q->get<std::string>() : std::string();
}

// The streamed answer: held back in a tool pass until it is known to be text.
class StreamReader {
 public:
  StreamReader(bool final, FrameSink& sink) : pass_through_(final), sink_(sink) {}

  bool gone() const { return gone_; }

  // Handles one piece; false stops reading.
  bool piece(std::string_view piece) {
    if (pass_through_) {
      if (!hand(std::string(piece))) return false;
    } else if (held_.size() + piece.size() > hold_limit) {
      // An answer too large to hold is treated as text: with 260000 bytes held, a 4096-byte piece
      // would make 264096, above 262144, so both are sent in order and tool calls in it are no
      // longer reported.
      if (!hand(std::move(held_)) || !hand(std::string(piece))) return false;
      held_.clear();
      pass_through_ = true;
    } else {
      held_.append(piece);
    }
    lines_.append(piece);
    if (lines_.size() > hold_limit) lines_.clear();
    std::size_t eol;
    while ((eol = lines_.find('\n')) != std::string::npos) {
      std::string line = lines_.substr(0, eol + 1);
      lines_.erase(0, eol + 1);
      // Only a whole line is converted, so a multi-byte character split between two pieces has
      // been joined again by now.
      read_line(utf8::lossy(line));
    }
    // `read_line` may have just switched to passing through; the held bytes already include this
    // piece, so they go out once, and before later ones.
    if (pass_through_ && !held_.empty()) {
      if (!hand(std::move(held_))) return false;
      held_.clear();
    }
    return true;
  }

  // At the end of the body: the tool calls of a held answer, or the rest handed over.
  Pass finish() {
    if (gone_) return delivered();
    if (!pass_through_) {
      // One named call is enough to report the held answer as tool calls. Its bytes are then
      // dropped with the reader, and the browser sees none of them.
      for (const auto& call : calls_)
        if (!call.name.empty()) return Pass{Pass::Kind::tool_calls, calls_, {}};
    }
    if (!held_.empty() && !hand(std::move(held_))) return delivered();
    // Ends the stream properly when the coordinator's body stopped without a complete [DONE] line.
    if (!done_seen_) hand(done_frame());
    return delivered();
  }

 private:
  bool hand(std::string frame) {
    if (!sink_.hand(std::move(frame))) gone_ = true;
    return !gone_;
  }

  void read_line(std::string_view raw) {
    std::string_view line = trim(raw);
    if (!line.starts_with("data:")) return;
    std::string_view value = trim(line.substr(5));
    // Checked before the early return below so that the end marker is noticed in a passing-through
    // stream too; `finish` relies on it.
    if (value == "[DONE]") {
      done_seen_ = true;
      return;
    }
    if (pass_through_) return;
    json event = json::parse(value, nullptr, false);
    if (event.is_discarded()) return;
    if (member(event, "error")) {
      pass_through_ = true;
      return;
    }
    const json* choices = member(event, "choices");
    if (!choices || !choices->is_array() || choices->empty()) return;
    const json* delta = member((*choices)[0], "delta");
    if (!delta) return;
    if (const json* calls = member(*delta, "tool_calls"); calls && calls->is_array()) {
      for (const auto& fragment : *calls) collect(fragment);
    }
    // Text wins over tool calls, even in the same event: `finish` ignores collected calls once the
    // answer passes through. Empty content does not count.
    if (const std::string* content = string_member(*delta, "content"); content && !content->empty())
      pass_through_ = true;
  }

  // Joins a call from its fragments: the first non-empty id is kept, while name and arguments are
  // appended in order of arrival. A fragment without an index goes to slot 0.
  void collect(const json& fragment) {
    std::size_t slot = 0;
    if (const json* index = member(fragment, "index");
        index && index->is_number_integer() && index->get<std::int64_t>() >= 0) {
      // The index comes from upstream and sizes the vector, so this bound keeps it to 33 entries
      // at most.
      if (index->is_number_unsigned() ? index->get<std::uint64_t>() > 32 : index->get<std::int64_t>() > 32) return;
      slot = index->get<std::size_t>();
    }
    if (calls_.size() <= slot) calls_.resize(slot + 1);
    ToolCall& call = calls_[slot];
    if (const std::string* id = string_member(fragment, "id"); id && call.id.empty()) call.id = *id;
    if (const json* function = member(fragment, "function")) {
      if (const std::string* name = string_member(*function, "name")) call.name += *name;
      if (const std::string* args = string_member(*function, "arguments")) call.arguments += *args;
    }
  }

  bool pass_through_;
  FrameSink& sink_;
  bool gone_ = false;
  bool done_seen_ = false;
  std::string held_;
  std::string lines_;
  std::vector<ToolCall> calls_;
};

}  // namespace

std::string done_frame() { return "data: [DONE]\n\n"; }

std::string error_body(int status, std::string_view message, Dialect dialect) {
  if (dialect == Dialect::openai) return openai::error_body(status, message);
  return "{\"error\":{\"message\":" + quote(message) + "}}";
}

void fail(FrameSink& sink, bool& started, std::string_view message, Dialect dialect) {
  if (started) {
    if (sink.hand(error_frame(message, dialect))) sink.hand(done_frame());
    return;
  }
  started = true;
  sink.hand(head_bytes(502, "application/json", error_body(502, message, dialect)));
}

std::vector<ToolCall> tool_calls_in_completion(const json& message) {
  std::vector<ToolCall> calls;
  const json* list = member(message, "tool_calls");
  if (!list || !list->is_array()) return calls;
  for (const auto& item : *list) {
    const json* function = member(item, "function");
    const std::string* id = string_member(item, "id");
    if (!function || !function->is_object() || !id) continue;
    const std::string* name = string_member(*function, "name");
    const json* arguments = member(*function, "arguments");
    if (!name || !arguments) continue;
    calls.push_back({*id, *name, arguments->is_string() ? arguments->get<std::string>() : "{}"});
  }
  return calls;
}

// The assistant message goes in before its tool messages, and both carry the same id, which is how
// the chat format pairs them. A call without an id gets one from its position, such as
// `kavor_call_0`; a call without a result gets empty content.
void append_tool_turn(json& body, const std::vector<ToolCall>& calls, const std::vector<std::string>& results) {
  if (!body.is_object()) return;
  auto it = body.find("messages");
  if (it == body.end() || !it->is_array()) return;
  std::vector<std::string> ids;
  json tool_calls = json::array();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    ids.push_back(calls[i].id.empty() ? "kavor_call_" + std::to_string(i) : calls[i].id);
    tool_calls.push_back({{"id", ids.back()},
                          {"type", "function"},
                          {"function", {{"name", calls[i].name}, {"arguments", calls[i].arguments}}}});
  }
  it->push_back({{"role", "assistant"}, {"content", ""}, {"tool_calls", std::move(tool_calls)}});
  for (std::size_t i = 0; i < calls.size(); ++i)
    it->push_back({{"role", "tool"},
                   {"tool_call_id", ids[i]},
                   {"name", calls[i].name},
                   {"content", i < results.size() ? results[i] : std::string()}});
}

Pass one_pass(const std::string& url, const std::string& body, bool final, const Upstream& upstream, bool& started,
              FrameSink& sink, Dialect dialect) {
  auto request = coordinator_request(upstream.access, "POST", url);
  if (!request) return failed(request.error().message());
  if (upstream.api_key && !upstream.api_key->empty())
    request->set_header("authorization", "Bearer " + *upstream.api_key);
  request->set_header("content-type", "application/json");
  request->timeout = chat_time_limit;
  request->body = body;
  request->abandoned = [&sink] { return !sink.open(); };

  enum class Mode { undecided, redirect, streamed, whole } mode = Mode::undecided;
  long status = 0;
  std::string content_type;
  std::string whole;
  bool whole_unreadable = false;
  StreamReader reader(final, sink);
  bool gone_at_head = false;

  auto on_head = [&](const http::Head& head) {
    status = head.status;
    content_type = head.header("content-type").value_or("application/json");
    if (status >= 300 && status <= 399) {
      mode = Mode::redirect;
      return false;
    }
    if (status == 200 && content_type.find("event-stream") != std::string::npos) {
      mode = Mode::streamed;
      // A follow-up pass streams into the answer an earlier one opened, so it sends no head. In a
      // tool pass the head goes out even while the body is held, which is what lets tool notices
      // reach the browser during a search.
      if (!started) {
        started = true;
        if (!sink.hand("HTTP/1.1 200 OK\r\ncontent-type: " + content_type +
                       "\r\ncache-control: no-store\r\nx-accel-buffering: no\r\n" + std::string(no_framing) +
                       "connection: close\r\n\r\n")) {
          gone_at_head = true;
          return false;
        }
      }
      return true;
    }
    mode = Mode::whole;
    return true;
  };
  auto on_piece = [&](std::string_view piece) {
    if (mode == Mode::streamed) return reader.piece(piece);
    if (whole.size() + piece.size() > http::max_text_body) {
      whole_unreadable = true;
      return false;
    }
    whole.append(piece);
    return true;
  };
  std::string body_error;
  auto head = http::stream(*request, on_head, on_piece, stream_piece, &body_error);
  if (!head) return failed("cannot reach the coordinator: " + head.error().message());
  if (mode == Mode::redirect) return failed(redirect_text(status));
  if (mode == Mode::streamed) return gone_at_head ? delivered() : reader.finish();

  if (whole_unreadable || !body_error.empty()) whole.clear();
  // The browser is already reading an event stream, so this answer's own status and body cannot be
  // forwarded. The most specific text available is put in an error frame: the JSON error message,
  // else the raw body, else the status.
  if (started) {
    std::string message;
    json parsed = json::parse(whole, nullptr, false);
    const json* error = parsed.is_discarded() ? nullptr : member(parsed, "error");
    const std::string* text = error ? string_member(*error, "message") : nullptr;
    if (text)
      message = *text;
    else if (!whole.empty())
      message = whole;
    else
      message = "the coordinator answered HTTP " + std::to_string(status) + " on the follow-up request";
    if (sink.hand(error_frame(message, dialect))) sink.hand(done_frame());
    return delivered();
  }
  if (!final && status == 200) {
    json parsed = json::parse(whole, nullptr, false);
    const json* choices = parsed.is_discarded() ? nullptr : member(parsed, "choices");
    if (choices && choices->is_array() && !choices->empty()) {
      const std::string* reason = string_member((*choices)[0], "finish_reason");
      if (reason && *reason == "tool_calls") {
        const json* message = member((*choices)[0], "message");
        auto calls = message ? tool_calls_in_completion(*message) : std::vector<ToolCall>{};
        if (!calls.empty()) return Pass{Pass::Kind::tool_calls, std::move(calls), {}};
      }
    }
  }
  started = true;
  sink.hand(head_bytes(static_cast<int>(status), content_type, whole));
  return delivered();
}

void chat(const std::string& url, const std::string& body, const tools::Search& search, const Upstream& upstream,
          FrameSink& sink, Dialect dialect) {
  bool started = false;
  json tools = tools::definitions(search);
  json request = json::parse(body, nullptr, false);
  // Without search or a JSON object to edit, the original bytes are forwarded in one final pass,
  // so even a malformed body gets the coordinator's own reply.
  if (!search.enabled || request.is_discarded() || !request.is_object()) {
    Pass pass = one_pass(url, body, true, upstream, started, sink, dialect);
    if (pass.kind == Pass::Kind::failed && sink.open()) fail(sink, started, pass.message, dialect);
    return;
  }
  request["tools"] = std::move(tools);
  // Passes 0 and 1 may each end in tool calls. Pass 2 has no tools and is final, so a model that
  // keeps searching gets two rounds of results, and then its answer is delivered as it comes.
  for (int pass = 0; pass < 3; ++pass) {
    if (pass == 2) request.erase("tools");
    std::string bytes;
    bytes.reserve(128);
    // `dump` throws on text that is not valid UTF-8, which could have come in with tool results.
    try {
      bytes = request.dump();
    } catch (const json::exception&) {
      fail(sink, started, "this node could not re-encode the request", dialect);
      return;
    }
    Pass result = one_pass(url, bytes, pass == 2, upstream, started, sink, dialect);
    if (!sink.open()) return;
    if (result.kind == Pass::Kind::failed) {
      fail(sink, started, result.message, dialect);
      return;
    }
    if (result.kind == Pass::Kind::delivered) return;
    std::vector<std::string> results;
    for (const auto& call : result.calls) {
      if (!sink.open()) return;
      // Comment frames are valid only inside an event stream; for a non-streamed answer no head
      // has gone out, and these bytes would land before it.
      if (started)
        sink.hand(": kavor-tool {\"state\":\"searching\",\"query\":" + quote(query_of(call.arguments)) + "}\n\n");
      tools::ToolOutcome outcome = tools::run(search, call.name, call.arguments);
      if (started)
        sink.hand(": kavor-tool {\"state\":\"done\",\"query\":" + quote(outcome.query) + ",\"results\":" +
                  std::to_string(outcome.results) + ",\"ok\":" + (outcome.ok ? "true" : "false") + "}\n\n");
      results.push_back(std::move(outcome.content));
    }
    append_tool_turn(request, result.calls, results);
  }
}

}  // namespace kavor::web
