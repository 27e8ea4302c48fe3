// libFuzzer target for the control page's request reader and field readers: whatever bytes a
// browser (or anything else on this machine) sends, in whatever pieces, must neither crash nor
// break the reader's promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quote.h"
#include "text/utf8.h"
#include "web/guard.h"
#include "web/text.h"

using namespace kavor::web;

namespace {

// Checked in every build type, unlike assert.
void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how the rest is cut into reads.
  std::size_t step = 1 + data[0] % read_piece;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  RequestReader reader;
  for (std::size_t at = 0; at < input.size(); at += step) {
    auto state = reader.feed(input.substr(at, step));
    if (state != RequestReader::State::head && state != RequestReader::State::body) break;
  }
  auto state = reader.state();
  if (state == RequestReader::State::complete || state == RequestReader::State::body) {
    require(reader.declared() <= body_limit);
    require(kavor::utf8::is_valid(reader.head()));
    (void)guard_write(reader.head(), reader.body().size());
    for (const char* key : {"on", "field", "value", "lat", "search_url"}) {
      (void)json_str(reader.body(), key);
      (void)json_num(reader.body(), key);
    }
  }
  if (state == RequestReader::State::complete) require(reader.body().size() >= reader.declared());

  std::string literal = quote(input);
  require(literal.size() >= 2 && literal.front() == '"' && literal.back() == '"');
  (void)header_values(input, "origin");
  (void)content_length(input);
  (void)request_line(input);
  std::string lossy = kavor::utf8::lossy(input);
  require(kavor::utf8::is_valid(lossy));
  (void)split_whitespace(lossy);
  (void)trim(lossy);
  std::string shown = kavor::quoted(input);
  require(shown.size() >= 2 && shown.front() == '"' && shown.back() == '"');
  return 0;
}
