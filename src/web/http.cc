/*
 * Runs one blocking libcurl exchange per call and hands the answer to callbacks as it arrives.
 * stream sets up a fresh handle and an Exchange on its own stack; on_header collects the head,
 * on_body cuts the body into pieces, and both go through deliver_head so that the caller sees the
 * head once and before any piece. send is built on stream and gathers the pieces into one bounded
 * string.
 */
#include "web/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "web/text.h"

namespace kavor::web::http {

namespace {

void global_init() {
  // curl_global_init must finish before a handle is used; call_once makes threads that arrive
  // together wait for the first.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string escaped(CURL* h, const std::string& text) {
  char* e = curl_easy_escape(h, text.data(), static_cast<int>(text.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

// State of one exchange, shared with libcurl's callbacks.
struct Exchange {
  CURL* handle = nullptr;
  Head head;
  bool head_done = false;
  bool head_refused = false;
  // Set when a caller's callback ended the exchange. libcurl reports that as an error too, and
  // this flag is how stream tells it from a real failure.
  bool stopped = false;
  bool follows = true;
  std::size_t piece_limit = 4096;
  const std::function<bool(const Head&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_piece = nullptr;
  const std::function<bool()>* abandoned = nullptr;

  // Later calls only repeat the first verdict, so both libcurl callbacks may call this freely.
  bool deliver_head() {
    if (head_done) return !head_refused;
    head_done = true;
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    if (code != 0) head.status = code;
    head_refused = !(*on_head)(head);
    return !head_refused;
  }
};

// libcurl passes one complete header line per call; returning any other count than it was given
// aborts the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim 1xx) replaces what came before.
    ex->head = Head{};
    auto words = split_whitespace(line);
    if (words.size() > 1) ex->head.status = std::strtol(std::string(words[1]).c_str(), nullptr, 10);
    return size * count;
  }
  if (trim(line).empty()) {
    // The end of a head: hand it over now unless libcurl is about to follow it elsewhere, so a
    // streamed answer's head is not held back until its first byte.
    long status = ex->head.status;
    // While following, a 302 with a Location is held back, but a 302 without one is the final
    // answer and is delivered. Interim 1xx heads are held back by the 200 bound below.
    bool followed = ex->follows && status >= 300 && status <= 399 && ex->head.header("location");
    if (status >= 200 && !followed && !ex->deliver_head()) {
      ex->stopped = true;
      return 0;
    }
    return size * count;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    ex->head.headers.emplace_back(ascii_lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view bytes(data, size * count);
  if (!ex->deliver_head()) {
    ex->stopped = true;
    return 0;
  }
  // With a limit of 4096, a 10000-byte delivery is handed on as 4096, 4096 and 1808 bytes.
  while (!bytes.empty()) {
    std::string_view piece = bytes.substr(0, ex->piece_limit);
    bytes.remove_prefix(piece.size());
    if (!(*ex->on_piece)(piece)) {
      ex->stopped = true;
      return 0;
    }
  }
  return size * count;
}

// libcurl calls this between reads, also while the peer is silent, so it is where a caller
// that gave up is heard.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  // An exception must not unwind through libcurl's C code, so one thrown here counts as giving up.
  // `stopped` stays false, which makes stream report a failure.
  try {
    return (*ex->abandoned)() ? 1 : 0;
  } catch (...) {
    return 1;
  }
}

std::string full_url(CURL* h, const Request& request) {
  std::string url = request.url;
  if (request.query.empty()) return url;
  std::string query;
  for (const auto& [k, v] : request.query) {
    if (!query.empty()) query += '&';
    query += escaped(h, k) + "=" + escaped(h, v);
  }
  std::size_t hash = url.find('#');
  std::string fragment;
  if (hash != std::string::npos) {
    fragment = url.substr(hash);
    url.resize(hash);
  }
  url += url.find('?') == std::string::npos ? "?" : "&";
  return url + query + fragment;
}

}  // namespace

void Request::set_header(std::string name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Head::header(std::string_view name) const {
  // The comparison is exact and on_header stores lower-cased names, so asking for "Content-Type"
  // finds nothing.
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

Result<Head> stream(const Request& request, const std::function<bool(const Head&)>& on_head,
                    const std::function<bool(std::string_view)>& on_piece, std::size_t piece_limit,
                    std::string* body_error) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("the HTTP client could not be started");
  CURL* h = easy.get();
  Exchange ex;
  ex.handle = h;
  ex.piece_limit = piece_limit == 0 ? 4096 : piece_limit;
  ex.on_head = &on_head;
  ex.on_piece = &on_piece;
  ex.follows = request.follow_redirects;

  std::string url = full_url(h, request);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Without this libcurl may use signals for timeouts, which is unsafe in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirect targets get their own limit, so an answer cannot lead the client to another scheme
  // such as file.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
  if (request.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.connect_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  if (request.abandoned) {
    ex.abandoned = &request.abandoned;
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    // Progress reports are off by default; without this on_progress would not be called.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // libcurl does not copy these bytes, so request.body must stay unchanged until the transfer
    // ends. The explicit size lets a body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // POSTFIELDS has already made this a POST; only the method word is replaced, so a PUT still
    // sends its body.
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  // No "Expect: 100-continue" round trip for larger bodies.
  list = curl_slist_append(list, "Expect:");
  // The handle only points at the list, so this owner has to live past curl_easy_perform.
  std::unique_ptr<curl_slist, ListDeleter> headers(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(h);
  std::string error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (rc != CURLE_OK && !ex.stopped) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    // No status line ever came, so this is a transport failure and on_head does not run.
    if (!ex.head_done && code == 0) return fail(error);
    if (ex.head_refused) return ex.head;
    // Delivers a head that was held back, such as the last redirect when max_redirects is
    // exceeded; the failure itself then goes to body_error.
    if (!ex.head_done) ex.deliver_head();
    if (body_error) *body_error = error;
    return ex.head;
  }
  if (!ex.head_done) ex.deliver_head();
  return ex.head;
}

Result<Response> send(const Request& request) {
  Response response;
  auto keep_head = [&](const Head&) { return true; };
  auto keep_piece = [&](std::string_view piece) {
    // A body of exactly 33554432 bytes still fits. The piece that would pass the limit is dropped
    // whole, and what was gathered before it stays in the body.
    if (response.body.size() + piece.size() > max_text_body) {
      response.read_error = "the answer is larger than " + std::to_string(max_text_body) + " bytes";
      return false;
    }
    response.body.append(piece);
    return true;
  };
  std::string body_error;
  auto head = stream(request, keep_head, keep_piece, 1u << 16, &body_error);
  if (!head) return std::unexpected(head.error());
  response.head = *head;
  // Stopping from keep_piece leaves body_error empty, so the size message set there is not
  // overwritten.
  if (!body_error.empty()) response.read_error = body_error;
  return response;
}

}  // namespace kavor::web::http
