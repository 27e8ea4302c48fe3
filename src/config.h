// The config file `kavor.toml`: the node's one stored configuration, read whole at every start
// and rewritten whole (with its fixed header) by every writer.
//
// `Config` and its tables are plain values. `load` and `save` may be called from any thread.
// Writers inside one process that load, change and save must do so through `update`, which
// holds one process-wide lock across the whole cycle so that concurrent writers (control page,
// coordinator client, run loop) never lose each other's changes. A save replaces the file
// atomically, mode 0600 from its creation; a file that fails to load is never rewritten here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "proto/messages.h"

namespace kavor {

// The `allocation` table: the ceilings the owner grants, in GiB, threads and Mbit/s.
struct AllocationFile {
  double vram_gb = 0;
  double ram_gb = 0;
  std::uint32_t threads = 0;
  double disk_gb = 0;
  std::optional<double> upload_mbps;
  std::string schedule = "idle_only";  // "always", "idle_only" or "window"; others read as window
  std::optional<std::string> window_start;
  std::optional<std::string> window_end;
  bool accept_interactive = false;
  bool auto_rejoin_after_sleep = true;
  std::vector<std::string> refuse;  // capability class names the owner opts out of
  std::optional<double> tariff_per_kwh;
  std::optional<std::string> tariff_currency;

  // The wire record; byte counts saturate (NaN and negatives give 0).
  proto::Allocation to_allocation() const;
  // The file form of a suggestion: amounts rounded to one decimal.
  static AllocationFile from_allocation(const proto::Allocation& allocation);
  // Nothing offered, schedule "idle_only".
  static AllocationFile empty();

  friend bool operator==(const AllocationFile&, const AllocationFile&) = default;
};

// The `location` table, in degrees.
struct LocationFile {
  double lat = 0;
  double lon = 0;
  std::optional<std::string> label;

  // The wire record, with lat and lon rounded to a tenth of a degree.
  proto::Location to_wire() const;

  friend bool operator==(const LocationFile&, const LocationFile&) = default;
};

// The `engine` table; an empty `bin_dir` means the engine shipped beside the executable.
struct EngineFile {
  std::string bin_dir;
  std::string cache_dir;
  friend bool operator==(const EngineFile&, const EngineFile&) = default;
};

// The `access` table: the Cloudflare Access service token halves (see access.h).
struct AccessFile {
  std::string client_id;
  proto::Secret client_secret;
  friend bool operator==(const AccessFile&, const AccessFile&) = default;
};

// The whole file. Keys the node does not know are dropped at the next save.
struct Config {
  std::optional<std::string> node_id;  // assigned by the coordinator at registration
  std::string coordinator_url;
  std::string serve_url;
  AllocationFile allocation;
  bool search_enabled = true;
  std::string search_url;
  std::optional<LocationFile> location;
  EngineFile engine;
  AccessFile access;
  proto::Secret join_token;

  friend bool operator==(const Config&, const Config&) = default;
};

namespace config {

using kavor::AccessFile;
using kavor::AllocationFile;
using kavor::Config;
using kavor::EngineFile;
using kavor::LocationFile;

// The 17-line comment (804 bytes) every saved file starts with.
extern const std::string_view header;

// KAVOR_CONFIG when set and valid UTF-8 (unchanged); else $XDG_CONFIG_HOME, $HOME/.config or "." joined with
// "kavor/kavor.toml".
std::filesystem::path default_path();

// Where the node key lives: KAVOR_NODE_KEY when set and valid UTF-8 (unchanged); else "node.key"
// beside the config file of `default_path`.
std::filesystem::path node_key_path();

// Reads and checks the file. A missing file gives "no config at <path>: <reason>. Run
// `kavor-node init` first"; a malformed one gives the reader's message with key and position.
Result<Config> load(const std::filesystem::path& path);

// Replaces the file whole (parents created): header + TOML, mode 0600, atomically.
Result<void> save(const std::filesystem::path& path, const Config& config);

// Loads, applies `change`, saves, all under the process-wide config lock; returns the saved
// config. An error from loading or from `change` leaves the file untouched. `change` must not
// call `save` or `update` itself (the lock is not recursive).
Result<Config> update(const std::filesystem::path& path, const std::function<Result<void>(Config&)>& change);

// The header and the TOML text `save` writes; text that is not UTF-8 cannot be written.
Result<std::string> render(const Config& config);

// Parses a whole document as `load` does, without touching the file system.
Result<Config> parse(std::string_view text);

}  // namespace config
}  // namespace kavor
