/*
 * Reads the small part of HTTP and JSON the control page needs, and writes its answers.
 * `RequestReader::feed` gathers a request piece by piece, splits head from body and takes the
 * method, path and declared length from the head; the field readers then search the body for a
 * quoted key rather than parsing the JSON. The trimming, splitting and field functions return
 * views into the caller's text, which must outlive them. They share one Unicode definition of
 * white space, while case folding is ASCII only.
 */
#include "web/text.h"

#include <charconv>
#include <cstdlib>

#include "text/decimal.h"
#include "text/utf8.h"

namespace kavor::web {

namespace {

// The Unicode white-space characters, no-break space (0xA0) included; the zero-width space 0x200B
// is not one of them.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the white-space character at `i`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  const utf8::Decoded d = utf8::decode(s, i);
  return d.length != 0 && is_space(d.code_point) ? d.length : 0;
}

// Length of the white-space character ending at `end`, or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  // Steps back one byte at a time, at most the four bytes of a UTF-8 character, until a character
  // decodes to exactly the distance from `end`. The ideographic space U+3000 (E3 80 80) is matched
  // at `len` 3.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const utf8::Decoded d = utf8::decode(s, end - len);
    if (d.length == len) return is_space(d.code_point) ? len : 0;
  }
  return 0;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Writes `text` as a JSON string with its quotes. Bytes from 0x80 up pass through unchanged, so
// the result is valid JSON only if the input is valid UTF-8.
std::string quote(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    // Where `char` is signed, bytes from 0x80 up would be negative, count as below 0x20 and index
    // `hex` out of bounds.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::optional<std::size_t> find(std::string_view haystack, std::string_view needle) {
  std::size_t at = haystack.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

// Returns everything after the colon, not just the value: for `{"lat": 1.5}` and key `lat` that is
// `1.5}`. The callers find where the value ends.
std::optional<std::string_view> after_key(std::string_view body, std::string_view key) {
  std::string quoted = "\"" + std::string(key) + "\"";
  auto at = find(body, quoted);
  if (!at) return std::nullopt;
  std::string_view rest = trim_start(body.substr(*at + quoted.size()));
  if (rest.empty() || rest.front() != ':') return std::nullopt;
  return trim_start(rest.substr(1));
}

// An empty string gives an empty view, while a missing key or a value without quotes gives
// nullopt; `set_join_token` relies on this to tell clearing from a missing field. Backslash
// escapes are not decoded.
std::optional<std::string_view> json_str(std::string_view body, std::string_view key) {
  auto rest = after_key(body, key);
  if (!rest || rest->empty() || rest->front() != '"') return std::nullopt;
  std::string_view inner = rest->substr(1);
  std::size_t end = inner.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  return inner.substr(0, end);
}

// Takes the longest run of digits, "-" and "." and requires all of it to be one number: `5}` gives
// 5, while `1.2.3` and a number in quotes give nullopt.
std::optional<double> json_num(std::string_view body, std::string_view key) {
  auto rest = after_key(body, key);
  if (!rest) return std::nullopt;
  std::size_t n = 0;
  while (n < rest->size()) {
    char c = (*rest)[n];
    if (c != '-' && c != '.' && (c < '0' || c > '9')) break;
    ++n;
  }
  if (n == 0) return std::nullopt;
  std::string_view digits = rest->substr(0, n);
  double value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A result out of range still parses (as infinity or zero), the way a float reader rounds it.
  if (ec == std::errc::result_out_of_range && ptr == digits.data() + digits.size()) {
    // `from_chars` leaves `value` untouched when out of range, so `strtod` supplies the result. It
    // needs a terminated string, hence the copy.
    std::string copy(digits);
    return std::strtod(copy.c_str(), nullptr);
  }
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

namespace {

// Calls `fn(name, value)` for each line of `head` that holds a ":", with the name untrimmed.
template <typename Fn>
void each_header(std::string_view head, Fn&& fn) {
  // `fn` returns false to stop early. Lines may end in CRLF or a bare LF, and the last one needs
  // no line end.
  while (!head.empty()) {
    std::size_t eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!fn(line.substr(0, colon), line.substr(colon + 1))) return;
  }
}

}  // namespace

// Keeps repeated headers as separate entries in the order sent, so the caller can notice a
// duplicate.
std::vector<std::string> header_values(std::string_view head, std::string_view name) {
  std::vector<std::string> values;
  each_header(head, [&](std::string_view n, std::string_view v) {
    if (iequals(n, name)) values.emplace_back(trim(v));
    return true;
  });
  return values;
}

// The first matching header decides. Without one the length is 0, and `feed` completes the request
// at the end of its head.
std::uint64_t content_length(std::string_view head) {
  std::uint64_t length = 0;
  each_header(head, [&](std::string_view n, std::string_view v) {
    if (!iequals(n, "content-length")) return true;
    length = text::parse_decimal<std::uint64_t>(trim(v), text::Plus::allowed).value_or(0);
    return false;
  });
  return length;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// Returns the whole answer, body included. `no_framing` has to end with its own CRLF, because the
// connection header follows it directly.
std::string head_bytes(int status, std::string_view content_type, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) +
                    "\r\ncontent-type: " + std::string(content_type) +
                    "\r\ncontent-length: " + std::to_string(body.size()) + "\r\ncache-control: no-store\r\n" +
                    std::string(no_framing) + "connection: close\r\n\r\n";
  out += body;
  return out;
}

// Words that are absent leave their field empty, and anything after the path is ignored. The "\r"
// before the newline counts as white space, so it never sticks to a word.
RequestLine request_line(std::string_view head) {
  std::string_view first = head.substr(0, head.find('\n'));
  auto words = split_whitespace(first);
  RequestLine line;
  if (!words.empty()) line.method = std::string(words[0]);
  if (words.size() > 1) line.path = std::string(words[1]);
  return line;
}

// Moves from head to body to complete, or to one of the two too-large states. Those last three are
// final: later pieces are ignored.
RequestReader::State RequestReader::feed(std::string_view piece) {
  switch (state_) {
    case State::head: {
      buffer_.append(piece);
      // Searches the joined buffer rather than the new piece, since the blank line may be split
      // between two reads.
      std::size_t end = buffer_.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (buffer_.size() > head_limit) state_ = State::head_too_large;
        return state_;
      }
      // Only the head is repaired to valid UTF-8. The body keeps its raw bytes, which is why the
      // settings handlers check it themselves.
      head_ = utf8::lossy(std::string_view(buffer_).substr(0, end + 4));
      line_ = request_line(head_);
      declared_ = content_length(head_);
      // Decided before any memory is set aside for the body.
      if (declared_ > body_limit) return state_ = State::body_too_large;
      body_ = buffer_.substr(end + 4);
      // One allocation of what was declared (and the rest of a last read), which is what the
      // server budgets for, rather than doublings that could reach twice as much.
      if (declared_ > body_.size()) body_.reserve(declared_ + read_piece);
      // The head and body have their own copies by now. Clearing alone would keep the capacity, so
      // the buffer is also asked to give it back.
      buffer_.clear();
      buffer_.shrink_to_fit();
      // With 10 bytes declared and 4 already here, the state is `body` until 6 more arrive. Bytes
      // beyond the declared length are not cut off here.
      return state_ = body_.size() >= declared_ ? State::complete : State::body;
    }
    case State::body:
      body_.append(piece);
      if (body_.size() >= declared_) state_ = State::complete;
      return state_;
    default:
      return state_;
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = space_at(text, i);
    if (len == 0) break;
    i += len;
  }
  return text.substr(i);
}

// Text that is all white space is already empty after `trim_start`, so the loop does not run.
std::string_view trim(std::string_view text) {
  text = trim_start(text);
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t len = space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(0, end);
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = 0;
  while (i < text.size()) {
    std::size_t len = space_at(text, i);
    if (len == 0) {
      // A byte that does not decode has length 0; stepping over it by one keeps the loop moving.
      const std::size_t length = utf8::decode(text, i).length;
      i += length == 0 ? 1 : length;
      continue;
    }
    // `start` is where the current word began. The test skips the empty words that leading or
    // repeated white space would give.
    if (i > start) words.push_back(text.substr(start, i - start));
    i += len;
    start = i;
  }
  // The last word has no white space after it to trigger the push above.
  if (i > start) words.push_back(text.substr(start, i - start));
  return words;
}

// False for an `end` of 0 and for one past the text.
bool space_ends_at(std::string_view text, std::size_t end) {
  return end <= text.size() && space_before(text, end) != 0;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // Equal sizes are also what keeps `b[i]` within bounds in the loop.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace kavor::web
