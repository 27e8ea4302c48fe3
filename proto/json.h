// The JSON form of the coordinator vocabulary in proto/messages.h, and the envelope every message
// travels in. Only what reads or writes the wire includes this header; the records themselves do
// not need it.
//
// Mapping rules: an optional field that is absent is left out (never written as null); on input a
// missing key and null both read as absent. Unknown keys are ignored. A missing required field, a
// value of the wrong JSON type, an integer out of range or an unknown enumeration value makes the
// whole record unreadable. Output is compact; object keys come out in ascending byte order, except
// the envelope, whose keys are always v, kind, request_id, body.
//
// No I/O and no state: every function may be called from any thread. Nothing here throws for bad
// input: a failure is a `DecodeError` value naming the offending field.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "proto/messages.h"

namespace kavor::proto {

using Json = nlohmann::json;

// Every message, both directions.
struct Envelope {
  std::string v = "v0";  // the version; never checked on input
  Kind kind = Kind::Heartbeat;
  std::optional<std::string> request_id;
  Json body;  // null when absent (a null body on input counts as absent)
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// Why a text or value could not be read. The wording is for people, not a contract.
class DecodeError {
 public:
  explicit DecodeError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// A decoded T or the reason it could not be decoded; shaped like std::expected (which this
// C++20 library cannot use) so callers can write `if (!x) ... x.error()` and `*x`.
template <typename T>
class Decoded {
 public:
  Decoded(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Decoded(DecodeError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() & { return std::get<0>(state_); }
  const T& operator*() const& { return std::get<0>(state_); }
  T&& operator*() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &std::get<0>(state_); }
  const T* operator->() const { return &std::get<0>(state_); }
  // Precondition: !has_value().
  const DecodeError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, DecodeError> state_;
};

// The JSON object value of a record, omission rules applied.
Json encode(const LayerRange& value);
Json encode(const Peer& value);
Json encode(const RoleAssignment& value);
Json encode(const ScheduleWindow& value);
Json encode(const Schedule& value);
Json encode(const Allocation& value);
Json encode(const Location& value);
Json encode(const Gpu& value);
Json encode(const HardwareProfile& value);
Json encode(const Residency& value);
Json encode(const Load& value);
Json encode(const RoundTrip& value);
Json encode(const Loading& value);
Json encode(const Register& value);
Json encode(const Heartbeat& value);
Json encode(const RegisterReply& value);

// The record held in a JSON value. T is any record type above except RegisterReply.
template <typename T>
Decoded<T> decode(const Json& value);

// The role assignment in an envelope's body (a null body is not an object and fails).
Decoded<RoleAssignment> decode_role_assignment(const Json& body);

// The register reply in an envelope's body; anything unusable is left out.
RegisterReply read_register_reply(const Json& body);

// Whether a group_state body says the group has dissolved (`dissolved_at` present, not null).
bool group_dissolved(const Json& body);

// Compact JSON text of a value; never throws (invalid UTF-8 in strings is replaced by U+FFFD).
std::string dump(const Json& value);

// The text of an outgoing message: v "v0", `kind`, no request_id, and `body` (left out when null).
std::string envelope(Kind kind, const Json& body);

// The text of any envelope, request_id included when present.
std::string encode_envelope(const Envelope& value);

// The envelope in a received text; bad JSON, a missing v or kind, or an unknown kind fail.
Decoded<Envelope> decode_envelope(std::string_view text);

}  // namespace kavor::proto
