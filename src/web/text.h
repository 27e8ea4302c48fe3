// Text helpers of the control page: the JSON field readers the endpoints rely on, the request
// head readers and the answer framing. The field readers are deliberately not a JSON parser:
// they look at the first occurrence of a quoted key and nothing else, and the endpoints are
// written against exactly that behaviour.
//
// Every function here is pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavor::web {

// `text` as a JSON string literal; non-ASCII is copied unchanged.
std::string quote(std::string_view text);

// The text after the first `"key"` and its ":" (white space skipped), or nothing when the first
// occurrence is not followed by ":".
std::optional<std::string_view> after_key(std::string_view body, std::string_view key);

// The raw text between the quotes of the key's string value; escapes are not interpreted.
std::optional<std::string_view> json_str(std::string_view body, std::string_view key);

// The key's numeric value read from its longest prefix of "-.0123456789".
std::optional<double> json_num(std::string_view body, std::string_view key);

// The first byte offset of `needle` in `haystack`.
std::optional<std::size_t> find(std::string_view haystack, std::string_view needle);

// The trimmed values of every header line named `name` (ASCII case ignored), in order.
std::vector<std::string> header_values(std::string_view head, std::string_view name);

// The declared body length; 0 when absent or unparsable.
std::uint64_t content_length(std::string_view head);

// The reason phrase the node writes for `status`.
std::string_view reason_phrase(int status);

// The header lines every answer carries so that no other page can show this one in a frame and
// trick the operator into clicking on it.
inline constexpr std::string_view no_framing =
    "x-frame-options: DENY\r\ncontent-security-policy: frame-ancestors 'none'\r\n";

// A complete answer: the fixed head for `status`, `content_type` and the body's length, then the body.
std::string head_bytes(int status, std::string_view content_type, std::string_view body);

// The method and path of a request head: the first two words of its first line, or empty text.
struct RequestLine {
  std::string method;
  std::string path;
};
RequestLine request_line(std::string_view head);

// Request limits: reads of at most 2,048 bytes, a head of at most 16,384 bytes before its blank
// line, a declared body of at most 4 MiB.
inline constexpr std::size_t read_piece = 2048;
inline constexpr std::size_t head_limit = 16384;
inline constexpr std::uint64_t body_limit = 4194304;

// Assembles one request from the pieces read off a connection. Not thread-safe; one per connection.
class RequestReader {
 public:
  enum class State { head, head_too_large, body_too_large, body, complete };

  // Adds a piece just read; returns the state after it.
  State feed(std::string_view piece);
  State state() const { return state_; }

  // Valid once the head is complete.
  const std::string& head() const { return head_; }  // UTF-8 (invalid sequences replaced)
  const RequestLine& line() const { return line_; }
  std::uint64_t declared() const { return declared_; }
  // What arrived after the head; may run past the declared length.
  std::string& body() { return body_; }

 private:
  State state_ = State::head;
  std::string buffer_;
  std::string head_;
  RequestLine line_;
  std::uint64_t declared_ = 0;
  std::string body_;
};

// White space helpers shared by the control page and the search tool (text/utf8.h reads the
// UTF-8). "White space" is Unicode's.

// `text` without leading and trailing white space.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
// The non-empty pieces of `text` between runs of white space.
std::vector<std::string_view> split_whitespace(std::string_view text);
// True when the character just before byte `end` is white space.
bool space_ends_at(std::string_view text, std::size_t end);
// ASCII lower case.
std::string ascii_lower(std::string_view text);
// True when the two texts are equal ignoring ASCII case.
bool iequals(std::string_view a, std::string_view b);

}  // namespace kavor::web
