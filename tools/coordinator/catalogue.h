// The coordinator's catalogue: the models a network offers, read once from a TOML or JSON file
// at start. Plain values; loading touches only the named file and may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "proto/messages.h"

namespace kavor::coordinator {

// One model. Byte counts are bytes; `layers` is the model's layer count.
struct Entry {
  std::string name;  // the model id users ask for
  proto::CapabilityClass cls = proto::CapabilityClass::SmallInstruct;
  std::string entry_hash;            // SHA-256 of the GGUF file, 64 lower-case hex digits
  std::string origin_url;            // where the first copy is downloaded from (http or https)
  std::uint64_t whole_bytes = 0;     // memory to serve it on one machine
  std::uint64_t head_min_bytes = 0;  // memory a head of a group needs
  std::uint32_t layers = 0;
  std::uint32_t context_tokens = 4096;
};

// The entries of a `[[model]]` TOML file (".toml") or a `{"models":[...]}` JSON file (anything
// else); every entry checked, names and hashes unique.
Result<std::vector<Entry>> load_catalogue(const std::filesystem::path& path);

// The same from text already read; `json` picks the format.
Result<std::vector<Entry>> parse_catalogue(std::string_view text, bool json);

// Invitations: one token per line, optionally followed by the word "head" (may head a group);
// blank lines and lines starting with "#" are skipped. A token may be written as
// "sha256:<64 hex digits>" to keep the clear text out of the file.
struct Invite {
  std::string token_sha256;  // hex digest of the token
  bool may_head = false;
};

Result<std::vector<Invite>> load_invites(const std::filesystem::path& path);
Result<std::vector<Invite>> parse_invites(std::string_view text);

// Lower-case hex SHA-256 of `text`.
std::string sha256_hex(std::string_view text);

}  // namespace kavor::coordinator
