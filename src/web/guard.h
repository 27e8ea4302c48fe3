// The write guard: keeps other web sites from driving the node through the operator's browser.
// A write must come from the page's own origin (or carry no origin at all) and, when it has a
// body, declare exactly one content type, application/json, which a cross-site form cannot send
// without the browser asking first. Every request, read or write, must name the page itself as
// its host.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavor::web {

struct Refusal {
  enum class Kind { origin, content_type };
  Kind kind;
  std::string value;  // the offending origin, or the media type (or "sent without a content type")

  // The sentence shown to the operator.
  std::string message() const;
  // 403 for an origin refusal, 415 for a content-type refusal.
  int status() const { return kind == Kind::origin ? 403 : 415; }
};

// Nothing when the request may change what the node does, else why not.
std::optional<Refusal> guard_write(std::string_view head, std::uint64_t body_len);

// True when the request carries exactly one Host header that names the page where it listens:
// its loopback `address` ("127.0.0.1" or "::1") or localhost, with its `port` (left out only for
// port 80, as browsers do). Any other name may be another site's, rebound to this machine to read
// the page's answers from that site.
bool host_names_page(std::string_view head, std::string_view address, std::uint16_t port);

}  // namespace kavor::web
