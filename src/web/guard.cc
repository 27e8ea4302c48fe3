/*
 * Judges a request by its raw head alone and keeps no state between calls. guard_write looks at
 * where a write came from first and at its body's media type second, so a request wrong on both
 * counts is reported as an origin refusal. Origin and Host are both reduced to a Place before they
 * are compared, while host_names_page compares the Host text itself with the address the page
 * listens on.
 */
#include "web/guard.h"

#include <boost/url/parse.hpp>

#include "text/decimal.h"
#include "web/text.h"

namespace kavor::web {

namespace urls = boost::urls;

namespace {

// Host and port of an http URL on this machine, in a form that compares equal when they agree.
struct Place {
  std::string host;
  std::uint16_t port;
  bool operator==(const Place&) const = default;
};

std::optional<Place> local_http_place(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  urls::url_view url = *parsed;
  if (url.scheme_id() != urls::scheme::http || !url.has_authority()) return std::nullopt;
  Place place;
  switch (url.host_type()) {
    case urls::host_type::ipv4: {
      auto v4 = url.host_ipv4_address();
      if ((v4.to_uint() >> 24) != 127) return std::nullopt;
      place.host = v4.to_string();
      break;
    }
    case urls::host_type::ipv6: {
      auto v6 = url.host_ipv6_address();
      if (!v6.is_loopback()) return std::nullopt;
      place.host = "[::1]";
      break;
    }
    case urls::host_type::name: {
      std::string name = url.host_name();
      if (!iequals(name, "localhost")) return std::nullopt;
      place.host = "localhost";
      break;
    }
    default:
      return std::nullopt;
  }
  if (url.has_port()) {
    auto port = text::parse_decimal<std::uint16_t>(url.port());
    // A port that does not parse refuses the address instead of falling back to 80.
    if (!port) return std::nullopt;
    place.port = *port;
  } else {
    place.port = 80;
  }
  return place;
}

bool origin_allowed(const std::string& origin, const std::vector<std::string>& hosts) {
  auto from = local_http_place(origin);
  if (!from || hosts.size() != 1) return false;
  // Host carries no scheme, so one is added to send it through the same reduction as the origin.
  auto to = local_http_place("http://" + hosts.front());
  return to && *to == *from;
}

}  // namespace

std::string Refusal::message() const {
  if (kind == Kind::origin)
    return "this page refuses changes that came from " + value +
           ". It is this machine's control page: only the page itself may change what this node "
           "does. If you meant to make this request, open http://127.0.0.1 and make it there.";
  return "this page only accepts application/json, and that request was " + value +
         ". A request body in any other form is one a web page on another site could have sent "
         "on your behalf without you knowing.";
}

std::optional<Refusal> guard_write(std::string_view head, std::uint64_t body_len) {
  auto hosts = header_values(head, "host");
  // With no Origin header the loop does nothing and the write passes this step.
  for (const auto& origin : header_values(head, "origin"))
    if (!origin_allowed(origin, hosts)) return Refusal{Refusal::Kind::origin, origin};
  if (body_len == 0) return std::nullopt;
  auto types = header_values(head, "content-type");
  if (types.empty()) return Refusal{Refusal::Kind::content_type, "sent without a content type"};
  std::string_view first = types.front();
  // Parameters are cut off before comparing: "Application/JSON; charset=utf-8" becomes
  // "application/json".
  std::string media = ascii_lower(trim(first.substr(0, first.find(';'))));
  if (media == "application/json" && types.size() == 1) return std::nullopt;
  return Refusal{Refusal::Kind::content_type, media};
}

bool host_names_page(std::string_view head, std::string_view address, std::uint16_t port) {
  auto hosts = header_values(head, "host");
  if (hosts.size() != 1) return false;
  std::string named = ascii_lower(hosts.front());
  // An IPv6 address stands in brackets in a Host header, so "::1" is compared as "[::1]".
  std::string own =
      address.find(':') == std::string_view::npos ? std::string(address) : "[" + std::string(address) + "]";
  for (const std::string& name : {own, std::string("localhost")}) {
    if (named == name + ":" + std::to_string(port)) return true;
    if (port == 80 && named == name) return true;
  }
  return false;
}

}  // namespace kavor::web
