// A blocking HTTP/1.1 client over libcurl for the control page's outbound requests (coordinator
// lookups, the chat proxy, the network probe, the search tool). Every call blocks its thread:
// run it on the blocking pool, never on an I/O thread.
//
// A `Request` is plain data and may be copied and sent from any thread; each send uses its own
// connection handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace kavor::web::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> query;  // appended to `url`, percent-encoded
  std::string body;
  bool follow_redirects = true;
  long max_redirects = 10;
  std::chrono::milliseconds timeout{0};          // whole exchange; 0 means none
  std::chrono::milliseconds connect_timeout{0};  // 0 means the library's default
  // Asked while the exchange runs, about once a second even when nothing arrives; true ends it
  // as a transport failure. For a caller whose own reader has gone away.
  std::function<bool()> abandoned;

  // Sets `name`, replacing an earlier value of the same name (ASCII case ignored).
  void set_header(std::string name, std::string value);
};

// The status line and the headers of the answer that came back (the last one, after redirects).
struct Head {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, values trimmed

  // The first value of header `name` (lower case).
  std::optional<std::string> header(std::string_view name) const;
};

struct Response {
  Head head;
  std::string body;
  std::optional<std::string> read_error;  // the body could not be read whole
};

// Bodies read into text stop at this size; a longer one is a read error.
inline constexpr std::size_t max_text_body = 32u << 20;

// Sends the request and reads the answer. An error is a transport failure (no answer): its text
// is the library's own description.
Result<Response> send(const Request& request);

// Sends the request and hands the body over as it arrives, in pieces of at most `piece_limit`
// bytes. `on_head` runs once before the first piece (also for an empty body); returning false
// from either callback stops reading. The result is the head, or a transport error when no head
// arrived; a failure after the head is reported through `*body_error`.
Result<Head> stream(const Request& request, const std::function<bool(const Head&)>& on_head,
                    const std::function<bool(std::string_view)>& on_piece, std::size_t piece_limit,
                    std::string* body_error);

}  // namespace kavor::web::http
