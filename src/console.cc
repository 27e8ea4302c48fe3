/*
 * Builds the setup texts as whole strings, prints them and asks the closing question. Each text
 * builder takes a flag for styling, and its render partner calls it with a fresh terminal test, so
 * layout can be checked without a terminal. The prompt writes its question through `std::cout`,
 * reads the reply as raw bytes from descriptor 0 and passes the line to `interpret`, repeating
 * until that yields a choice. Names, values and reasons that arrive as text go through
 * `escape_controls` before the style sequences are put around them, so the order of those two
 * steps matters.
 */
#include "console.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "log.h"
#include "quote.h"
#include "text/utf8.h"
#include "trim.h"

namespace kavor::console {

namespace {

// Views of string literals, valid for the whole run. When styling is off they are all empty, so
// callers append the same pieces in both cases and need no branches.
struct Styles {
  std::string_view bold, dim, reset, green, yellow, cyan;
};

Styles styles(bool styled) {
  if (!styled) return {};
  return {"\x1b[1m", "\x1b[2m", "\x1b[0m", "\x1b[32m", "\x1b[33m", "\x1b[36m"};
}

// An error from `isatty` also counts as "not a terminal", which gives plain text.
bool stdout_is_terminal() { return ::isatty(1) == 1; }

// Padding counts characters, not bytes, the way a terminal shows the text.
std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  // Adds only the shortfall, so text at or over the width comes back whole and is never cut:
  // "coding" padded to 16 gets ten spaces.
  for (auto n = utf8::char_count(text); n < width; ++n) out += ' ';
  return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
  std::string out;
  for (auto n = utf8::char_count(text); n < width; ++n) out += ' ';
  out += text;
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    // Tests the output rather than the position, so empty parts at the front bring no separator,
    // while an empty part later on still does.
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

std::string normalise(std::string_view line) {
  std::string out(trim_ascii(line));
  // The cast to unsigned char is required: `tolower` is undefined for negative values, which bytes
  // above 127 can be where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void print(const std::string& text) { std::cout << text; }

// One line from standard input without its newline; none at end of input.
Result<std::optional<std::string>> read_line() {
  std::string line;
  bool got_any = false;
  for (;;) {
    char c;
    // Takes one byte per call straight from the descriptor, so nothing after the newline is
    // consumed.
    ssize_t n = ::read(0, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error(std::strerror(errno)).context("reading your answer"));
    }
    if (n == 0) break;
    got_any = true;
    if (c == '\n') break;
    line += c;
  }
  // A newline also sets `got_any`, so a bare Enter returns an empty string, which accepts, while
  // end of input before any byte returns none, which quits. A last line without a newline still
  // counts as an answer.
  if (!got_any) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(line)};
}

}  // namespace

std::string_view display_name(proto::CapabilityClass cls) {
  switch (cls) {
    case proto::CapabilityClass::Coding:
      return "coding";
    case proto::CapabilityClass::SmallInstruct:
      return "small instruct";
    case proto::CapabilityClass::Embeddings:
      return "embeddings";
    case proto::CapabilityClass::Transcription:
      return "transcription";
  }
  return "";
}

std::string detected_text(const profile::Profile& profile, bool styled) {
  const auto s = styles(styled);
  const bool unified = profile.memory_kind == profile::MemoryKind::Unified;
  // The accelerator's name is whatever the driver tool printed.
  std::vector<std::string> parts{escape_controls(profile.accelerator)};
  // Separate accelerator memory is listed only when it is known and not shared. On a unified
  // machine the RAM figure already covers it, and the extra line below says so.
  if (profile.accelerator_memory != 0 && !unified) parts.push_back(allocation::gb(profile.accelerator_memory));
  parts.push_back(allocation::gb(profile.hardware.ram_bytes) + " RAM");
  parts.push_back(std::to_string(profile.hardware.cpu_cores) + " cores");
  parts.push_back(allocation::gb(profile.hardware.disk_free_bytes) + " free");

  std::string out = "\n";
  out += std::string(s.bold) + "Detected" + std::string(s.reset) + "   " + join(parts, " \u00b7 ") + "\n";
  if (unified)
    out += std::string(s.dim) + "            one memory pool: the GPU and the rest of the machine share it" +
           std::string(s.reset) + "\n";
  return out;
}

std::string suggestion_text(const allocation::Suggestion& suggestion, bool styled) {
  const auto s = styles(styled);
  struct Row {
    std::string field, value, of, why;
  };
  std::vector<Row> rows;
  for (const auto& r : suggestion.reasons)
    rows.push_back({escape_controls(r.field), escape_controls(r.value), escape_controls(r.of), escape_controls(r.why)});
  // These defaults only shape the heading when there are no rows: 8 + 10 + 10 + 6 = 34, less the
  // title's 20, leaves 14 spaces before "why".
  std::size_t wf = 8, wv = 10, wo = 10;
  if (!rows.empty()) {
    wf = wv = wo = 0;
    // Widths in bytes, padding in characters: multi-byte values widen their column, evenly for every row.
    for (const auto& r : rows) {
      wf = std::max(wf, r.field.size());
      wv = std::max(wv, r.value.size());
      wo = std::max(wo, r.of.size());
    }
  }
  constexpr std::size_t title_length = 20;
  // The 6 is the fixed spacing of a row: two leading spaces, one after the field, one after the
  // value and two before the reason. It must change together with the row format below, or "why"
  // no longer stands over the reasons.
  const std::size_t row_width = wf + wv + wo + 6;
  // The sizes are unsigned, so a row narrower than the title would wrap to a huge gap without this
  // test.
  const std::size_t gap = row_width > title_length ? row_width - title_length : 0;

  std::string out = "\n";
  out += std::string(s.bold) + "Suggested allocation" + std::string(s.reset) + std::string(gap, ' ') +
         std::string(s.dim) + "why" + std::string(s.reset) + "\n";
  for (const auto& r : rows)
    out += "  " + pad_right(r.field, wf) + " " + pad_left(r.value, wv) + " " + pad_right(r.of, wo) + "  " +
           std::string(s.dim) + r.why + std::string(s.reset) + "\n";
  out += "\n";
  if (!suggestion.qualified.empty()) {
    std::vector<std::string> names;
    for (auto cls : suggestion.qualified) names.emplace_back(display_name(cls));
    out += std::string(s.green) + "Serves whole:" + std::string(s.reset) + " " + join(names, ", ") + "\n";
  } else {
    out += std::string(s.yellow) + "This machine cannot serve any model whole." + std::string(s.reset) + "\n";
  }
  if (suggestion.stage_capable)
    out += std::string(s.cyan) + "Can also be a stage:" + std::string(s.reset) +
           " holds part of a model too large for ANY single machine \u2014 every token passes through you\n";
  // A width of 16 leaves room for the longest display name, "small instruct" at 14, and keeps the
  // reasons in one column.
  for (const auto& [cls, reason] : suggestion.rejected)
    out += "  " + std::string(s.dim) + "not whole: " + pad_right(display_name(cls), 16) + " " +
           escape_controls(reason) + std::string(s.reset) + "\n";
  return out;
}

// `value` decides the warning and `value_text` is what is shown. Nothing here compares them, so
// the caller must pass two forms of the same setting.
std::string override_text(const profile::Profile& profile, std::string_view key, std::uint64_t value,
                          std::string_view value_text, bool styled) {
  const auto s = styles(styled);
  std::string out = "  " + escape_controls(key) + " " + escape_controls(value_text) + "\n";
  if (auto warning = allocation::warn_for(profile, key, value))
    out += "  " + std::string(s.yellow) + "warning: " + escape_controls(*warning) + std::string(s.reset) + "\n";
  return out;
}

std::string next_steps_text(bool styled) {
  const auto s = styles(styled);
  return "\nNext:  " + std::string(s.bold) + "kavor-node run" + std::string(s.reset) +
         "      join the network and start serving\n"
         "       " +
         std::string(s.bold) + "kavor-node set" + std::string(s.reset) + " ...  change any ceiling first\n\n";
}

void render_detected(const profile::Profile& profile) { print(detected_text(profile, stdout_is_terminal())); }

void render_suggestion(const allocation::Suggestion& suggestion) {
  print(suggestion_text(suggestion, stdout_is_terminal()));
}

void render_override(const profile::Profile& profile, std::string_view key, std::uint64_t value,
                     std::string_view value_text) {
  print(override_text(profile, key, value, value_text, stdout_is_terminal()));
}

void render_next_steps() { print(next_steps_text(stdout_is_terminal())); }

std::optional<Choice> interpret(std::string_view answer) {
  const std::string a = normalise(answer);
  // Enter alone takes the default marked [Y]. Words such as "edit" or "n" match nothing and make
  // `prompt` ask again.
  if (a.empty() || a == "y" || a == "yes") return Choice::Accept;
  if (a == "0" || a == "empty") return Choice::StartEmpty;
  if (a == "q" || a == "quit") return Choice::Quit;
  return std::nullopt;
}

Result<Choice> prompt() {
  print("\n");
  if (::isatty(0) != 1) {
    const auto s = styles(stdout_is_terminal());
    print(std::string(s.dim) + "non-interactive: accepting the suggestion" + std::string(s.reset) + "\n");
    return Choice::Accept;
  }
  for (;;) {
    const auto s = styles(stdout_is_terminal());
    const std::string bold(s.bold), reset(s.reset);
    print(bold + "Accept" + reset + " [Y]   " + bold + "edit" + reset + " any value with `kavor-node set`   " + bold +
          "start empty" + reset + " [0]   " + bold + "quit" + reset + " [q]  ");
    // `read_line` bypasses `std::cin`, whose tie would otherwise flush the output, so without this
    // the question could stay in the buffer while the read waits.
    std::cout.flush();
    if (!std::cout) {
      // Clearing the failed state lets later output be tried again. `errno` may be 0 after a
      // stream failure, and EIO then stands in.
      std::cout.clear();
      return fail(Error(std::strerror(errno ? errno : EIO)).context("writing the question"));
    }
    auto line = read_line();
    if (!line) return std::unexpected(line.error());
    // Without this exit the loop would repeat forever once the input has ended.
    if (!*line) return Choice::Quit;
    if (auto choice = interpret(**line)) return *choice;
    print("  " + std::string(s.dim) + "did not understand " + kavor::quoted(normalise(**line)) + std::string(s.reset) +
          "\n");
  }
}

}  // namespace kavor::console
