// The requester's side of the weights protocol ("kavor/weights/0"): ask one peer for a cached
// file, verify it while it streams in and move it into the cache under its hash.
//
// Thread-safety: one call is one task; calls for different files (or the same one) may run at
// once, each with its own staging file. `progress` is shared with the caller's watchers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.h"
#include "fetch.h"
#include "p2p/endpoint.h"

namespace kavor::fetch {

struct PeerLimits {
  std::chrono::milliseconds connect{15'000};  // dialling the peer
  std::chrono::milliseconds stall{60'000};    // each read of the answer
  // The first read: a peer busy with others (or held by them) does not hold up the fetch, the
  // next source is asked instead.
  std::chrono::milliseconds start{20'000};
  std::optional<std::uint64_t> max_bytes;  // the most the file may have (Verifier::limit_to)
};

// Fetches `entry_hash`.`extension` from the peer at `peer` into `cache_dir`; returns the final
// path. A peer that answers with nothing fails with "peer does not hold it", one that sends
// nothing for `limits.start` at first or `limits.stall` later with "the transfer stalled".
// Nothing is left behind on failure.
boost::asio::awaitable<Result<std::filesystem::path>> fetch_from(p2p::Endpoint endpoint, p2p::EndpointAddr peer,
                                                                 std::filesystem::path cache_dir,
                                                                 std::string entry_hash, std::string extension,
                                                                 Progress& progress, PeerLimits limits = {});

// The same, reaching the peer by its endpoint id alone.
boost::asio::awaitable<Result<std::filesystem::path>> fetch_from(p2p::Endpoint endpoint, p2p::EndpointId peer,
                                                                 std::filesystem::path cache_dir,
                                                                 std::string entry_hash, std::string extension,
                                                                 Progress& progress, PeerLimits limits = {});

}  // namespace kavor::fetch
