/*
 * Turns catalogue and invite files into checked plain values. Loading reads the whole file into a
 * string and hands it to the matching parser, which knows nothing of paths; the loader then adds
 * the path to any error. TOML is converted to JSON first, so a single set of entry checks serves
 * both formats. Parsing stops at the first bad entry or line, and no partial list is returned.
 */
#include "tools/coordinator/catalogue.h"

#include <openssl/evp.h>

#include <fstream>
#include <set>
#include <sstream>
#include <toml++/toml.h>

#include "hex.h"
#include "proto/json.h"

namespace kavor::coordinator {
namespace {

using proto::Json;

Result<std::string> slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An absent key and an explicit null are treated alike: an error when required, otherwise the
// fallback. A number with a fraction part, even 4.0, is refused along with negatives and texts.
Result<std::uint64_t> whole_number(const Json& item, const char* key, bool required, std::uint64_t fallback) {
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) {
    if (required) return fail(std::string("`") + key + "` is missing");
    return fallback;
  }
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return fail(std::string("`") + key + "` must be a whole number of at least 0");
}

Result<std::string> text(const Json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return fail(std::string("`") + key + "` must be a text");
  return it->get<std::string>();
}

Result<Entry> read_entry(const Json& item) {
  if (!item.is_object()) return fail("an entry must be a table");
  Entry e;
  auto name = text(item, "name");
  if (!name) return std::unexpected(name.error());
  e.name = *name;
  if (e.name.empty() || e.name.size() > 200) return fail("`name` must be 1 to 200 characters");

  // From here on the name is known, so each error carries it. Earlier failures are told apart only
  // by the position parse_catalogue adds.
  auto wrap = [&](Error error) { return std::unexpected(std::move(error).context("model " + e.name)); };
  auto cls = text(item, "class");
  if (!cls) return wrap(cls.error());
  auto parsed = proto::from_name<proto::CapabilityClass>(*cls);
  if (!parsed) return wrap(Error("`class` " + *cls + " is not a capability class"));
  e.cls = *parsed;
  auto hash = text(item, "entry_hash");
  if (!hash) return wrap(hash.error());
  if (!is_hex64(*hash)) return wrap(Error("`entry_hash` must be 64 lower-case hexadecimal digits"));
  e.entry_hash = *hash;
  auto origin = text(item, "origin_url");
  if (!origin) return wrap(origin.error());
  if (!origin->starts_with("http://") && !origin->starts_with("https://"))
    return wrap(Error("`origin_url` must be an http or https address"));
  e.origin_url = *origin;

  auto whole = whole_number(item, "whole_bytes", true, 0);
  if (!whole) return wrap(whole.error());
  e.whole_bytes = *whole;
  // Without a value of its own, a head is taken to need as much memory as the whole model.
  auto head = whole_number(item, "head_min_bytes", false, e.whole_bytes);
  if (!head) return wrap(head.error());
  e.head_min_bytes = *head;
  auto layers = whole_number(item, "layers", true, 0);
  if (!layers) return wrap(layers.error());
  // The range is checked on the 64-bit value, before the narrowing below could wrap it. The lower
  // bound also matters to group planning, which divides by the layer count.
  if (*layers < 1 || *layers > 100000) return wrap(Error("`layers` must be between 1 and 100000"));
  e.layers = static_cast<std::uint32_t>(*layers);
  auto context = whole_number(item, "context_tokens", false, 4096);
  if (!context) return wrap(context.error());
  if (*context < 1 || *context > 10'000'000) return wrap(Error("`context_tokens` must be between 1 and 10000000"));
  e.context_tokens = static_cast<std::uint32_t>(*context);
  return e;
}

}  // namespace

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  return lower_hex({digest, length});
}

Result<std::vector<Entry>> parse_catalogue(std::string_view source, bool json) {
  Json document;
  if (json) {
    // With exceptions switched off, a syntax error comes back as a discarded value.
    document = Json::parse(source, nullptr, false);
    if (document.is_discarded()) return fail("not valid JSON");
  } else {
    try {
      toml::table table = toml::parse(source);
      std::ostringstream out;
      // Writing the table out as JSON and reading it back gives `[[model]]` the same shape as a
      // JSON list under "model".
      out << toml::json_formatter{table};
      document = Json::parse(out.str(), nullptr, false);
    } catch (const toml::parse_error& e) {
      return fail(std::string(e.description()) + " at line " + std::to_string(e.source().begin.line));
    }
  }
  if (!document.is_object() || (!document.contains("model") && !document.contains("models")))
    return fail("expected a list of models (`[[model]]` tables, or a JSON object with \"models\")");
  // When both keys are present, "model" wins and "models" is ignored.
  const Json& list = document.contains("model") ? document["model"] : document["models"];
  if (!list.is_array()) return fail("the models must be a list");

  std::vector<Entry> entries;
  std::set<std::string> names, hashes;
  for (const Json& item : list) {
    auto entry = read_entry(item);
    // entries holds only the accepted ones, so a failure after two good entries is reported as
    // model 3.
    if (!entry) return std::unexpected(entry.error().context("model " + std::to_string(entries.size() + 1)));
    // Names must be unique because users pick a model by name; hashes, because assignments refer
    // to a model by hash alone.
    if (!names.insert(entry->name).second) return fail("model " + entry->name + " is listed twice");
    if (!hashes.insert(entry->entry_hash).second) return fail("two models share the entry_hash " + entry->entry_hash);
    entries.push_back(std::move(*entry));
  }
  return entries;
}

Result<std::vector<Entry>> load_catalogue(const std::filesystem::path& path) {
  auto source = slurp(path);
  if (!source) return std::unexpected(source.error());
  auto entries = parse_catalogue(*source, path.extension() != ".toml");
  if (!entries) return std::unexpected(entries.error().context("reading the catalogue " + path.string()));
  return entries;
}

// Splitting on whitespace also drops a carriage return at the end of a line. "abc head" gives an
// invite that may head, "abc" one that may not, and "abc head x" fails. Repeated tokens are kept;
// admission uses the first match.
Result<std::vector<Invite>> parse_invites(std::string_view source) {
  std::vector<Invite> invites;
  std::istringstream lines{std::string(source)};
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    // Blank and comment lines count too, so the number in an error matches the file.
    ++number;
    std::istringstream words(line);
    std::string token, grant, extra;
    words >> token;
    if (token.empty() || token.starts_with("#")) continue;
    words >> grant >> extra;
    if (!extra.empty() || (!grant.empty() && grant != "head"))
      return fail("line " + std::to_string(number) + ": expected a token, optionally followed by \"head\"");
    Invite invite;
    invite.may_head = grant == "head";
    if (token.starts_with("sha256:")) {
      // Seven is the length of the "sha256:" prefix. The digest must be lower case because it is
      // later compared as text with the output of sha256_hex.
      invite.token_sha256 = token.substr(7);
      if (!is_hex64(invite.token_sha256))
        return fail("line " + std::to_string(number) + ": a sha256: token needs 64 lower-case hexadecimal digits");
    } else {
      invite.token_sha256 = sha256_hex(token);
    }
    invites.push_back(std::move(invite));
  }
  return invites;
}

Result<std::vector<Invite>> load_invites(const std::filesystem::path& path) {
  auto source = slurp(path);
  if (!source) return std::unexpected(source.error());
  auto invites = parse_invites(*source);
  if (!invites) return std::unexpected(invites.error().context("reading the invite list " + path.string()));
  return invites;
}

}  // namespace kavor::coordinator
