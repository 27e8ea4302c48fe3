/*
 * Runs one download from one peer as a coroutine: dial, open a stream, send a single request line,
 * then read the answer until the peer ends it. Bytes go to a Verifier as they come in, and the
 * path is returned only once the verifier's closing step succeeds. A failed stage ends the
 * coroutine with its own error, so each later stage can rely on the earlier ones.
 */
#include "fetch_peer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <optional>
#include <variant>
#include <vector>

#include "weights.h"
#include "within.h"

namespace kavor::fetch {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using asio::use_awaitable;

// Every awaitable below is named before it is awaited: g++ 12 destroys non-trivial temporaries
// inside a co_await expression twice.

asio::awaitable<Result<std::filesystem::path>> fetch_from(p2p::Endpoint endpoint, p2p::EndpointAddr peer,
                                                          std::filesystem::path cache_dir, std::string entry_hash,
                                                          std::string extension, Progress& progress,
                                                          PeerLimits limits) {
  const std::string peer_name = peer.id.to_string().substr(0, 12);
  // Two results are nested here: the outer one is empty when the time limit passes, the inner one
  // carries the dial's own error.
  auto dialling = within(limits.connect, endpoint.connect(peer, std::string(weights::kAlpn)));
  auto dialled = co_await std::move(dialling);
  if (!dialled) co_return fail("peer " + peer_name + " did not answer");
  if (!*dialled) co_return fail(dialled->error().context("dialling peer " + peer_name));
  p2p::Connection connection = std::move(**dialled);

  auto opened = co_await connection.open_bi();
  if (!opened) co_return fail(opened.error().context("opening a stream"));
  p2p::BiStream stream = std::move(*opened);
  // Hash "ab12" and extension "bin" give "ab12.bin" and a newline. The buffer below only points at
  // this string, so it has to outlive the write.
  const std::string request = entry_hash + "." + extension + "\n";
  if (auto sent = co_await stream.send.write_all(asio::buffer(request)); !sent) {
    co_return fail(sent.error().context("sending the request"));
  }
  if (auto finished = co_await stream.send.finish(); !finished) {
    co_return fail(finished.error().context("finishing the request"));
  }

  auto verifier = Verifier::create(cache_dir, entry_hash, extension);
  if (!verifier) co_return fail(Error::from(verifier.error()));
  if (limits.max_bytes) verifier->limit_to(*limits.max_bytes);
  // The answer carries no size, so the total stays 0, meaning unknown. `arrived` is not reset,
  // because it counts network bytes across the whole fetch, whichever source sent them.
  progress.total.store(0);
  progress.received.store(0);

  std::vector<std::byte> buffer(kBufferBytes);
  bool arrived = false;
  for (;;) {
    // The timer restarts with each read. With the defaults, the first bytes have 20 seconds to
    // come and every later read has 60, so a slow but steady transfer may last longer than either.
    auto reading = within(arrived ? limits.stall : limits.start, stream.recv.read(asio::buffer(buffer)));
    auto read = co_await std::move(reading);
    if (!read) co_return fail("the transfer stalled");
    if (!*read) co_return fail(read->error());
    const std::size_t n = **read;
    if (n == 0) break;
    arrived = true;
    // Counted before the verifier sees the bytes, so bytes it refuses still count as network
    // traffic.
    progress.arrived.fetch_add(n);
    auto written = verifier->write(std::span<const std::byte>(buffer.data(), n));
    if (!written) co_return fail(Error::from(written.error()));
    note_progress(progress, *written, std::nullopt);
  }
  connection.close(0, "complete");

  // Tested before `finish`, so that an empty answer is reported as a missing file and not as
  // failed verification.
  if (!arrived) co_return fail("peer does not hold it");
  auto final_path = verifier->finish();
  if (!final_path) co_return fail(Error::from(final_path.error()));
  co_return *final_path;
}

asio::awaitable<Result<std::filesystem::path>> fetch_from(p2p::Endpoint endpoint, p2p::EndpointId peer,
                                                          std::filesystem::path cache_dir, std::string entry_hash,
                                                          std::string extension, Progress& progress,
                                                          PeerLimits limits) {
  // Not a coroutine itself: the strings move into the other overload's frame, while `progress`
  // stays a reference and must outlive the returned awaitable.
  return fetch_from(std::move(endpoint), p2p::EndpointAddr{peer, {}}, std::move(cache_dir), std::move(entry_hash),
                    std::move(extension), progress, limits);
}

}  // namespace kavor::fetch
