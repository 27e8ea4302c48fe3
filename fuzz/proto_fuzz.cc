// libFuzzer target for the decoders that read what a coordinator sends: the envelope and the
// role assignment. Bad input must come back as a failure value; anything that decodes must
// survive encoding and decoding again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/json.h"

namespace {

using namespace kavor::proto;

void require(bool condition) {
  if (!condition) std::abort();
}

void check_assignment(const Json& body) {
  auto assignment = decode_role_assignment(body);
  if (!assignment) {
    require(!assignment.error().message().empty());
    return;
  }
  auto again = decode_role_assignment(Json::parse(dump(encode(*assignment))));
  require(again.has_value() && *again == *assignment);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto message = decode_envelope(text);
  if (!message) {
    require(!message.error().message().empty());
  } else {
    auto again = decode_envelope(encode_envelope(*message));
    require(again.has_value() && *again == *message);
    check_assignment(message->body);
    read_register_reply(message->body);
    group_dissolved(message->body);
  }

  // The same bytes as a bare body reach the assignment decoder without an envelope around them.
  auto body = decode_envelope(R"({"v":"v0","kind":"role_assignment","body":)" + std::string(text) + "}");
  if (body) check_assignment(body->body);
  return 0;
}
