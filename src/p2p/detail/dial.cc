#include "p2p/detail/dial.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <ngtcp2/ngtcp2.h>

#include "p2p/detail/completion.h"
#include "p2p/detail/connection.h"
#include "p2p/detail/socket.h"

namespace kavor::p2p {

namespace {

// One handshake, to the first usable address of `addr`. Cancelling it closes the half-made
// connection at once, so that the peer hears of it and nothing is retried. A connection made
// through a relay then tries to open a direct path to `punch_to`, the peer's own addresses.
asio::awaitable<Result<Connection>> dial_one(std::shared_ptr<EndpointOwner> owner, EndpointAddr addr, std::string alpn,
                                             std::vector<asio::ip::udp::endpoint> punch_to = {}) {
  auto core = owner->core;
  return on_strand<Connection>(core->strand, [owner, core, addr = std::move(addr), alpn = std::move(alpn),
                                              punch_to = std::move(punch_to)](OpPtr<Connection> op) mutable {
    if (core->closed) return op->complete(fail("the endpoint is closed"));
    std::optional<std::pair<sockaddr_storage, socklen_t>> target;
    for (const auto& a : addr.direct_addresses) {
      if ((target = to_sockaddr(a, core->family))) break;
    }
    if (!target) return op->complete(fail("no usable address for " + addr.id.short_text()));
    auto c = std::make_shared<ConnCore>(core, false);
    c->expected = addr.id;
    c->alpn = alpn;
    c->set_remote(reinterpret_cast<const sockaddr*>(&target->first), target->second);
    std::array<std::uint8_t, 18> dcid_bytes;
    std::array<std::uint8_t, kCidLength> scid_bytes;
    random_bytes(dcid_bytes.data(), dcid_bytes.size());
    random_bytes(scid_bytes.data(), scid_bytes.size());
    ngtcp2_cid dcid, scid;
    ngtcp2_cid_init(&dcid, dcid_bytes.data(), dcid_bytes.size());
    ngtcp2_cid_init(&scid, scid_bytes.data(), scid_bytes.size());
    if (auto r = c->setup(dcid, scid, NGTCP2_PROTO_VER_V1, nullptr); !r) {
      c->remove();
      return op->complete(fail(r.error()));
    }
    auto handle = std::make_shared<ConnectionHandle>();
    handle->owner = owner;
    handle->core = c;
    c->handshake_waiters.push_back([op, handle, c = c.get(), punch_to = std::move(punch_to)]() mutable {
      if (c->state == State::established && !c->close_info) {
        handle->remote_id = c->remote_id;
        handle->alpn = c->alpn;
        if (!punch_to.empty() && c->live_path.path() == Path::relay) {
          c->ep->traversal.start(c->shared_from_this(), std::move(punch_to));
        }
        op->complete(Access::connection(handle));
      } else {
        op->complete(fail(Error(c->close_info ? c->close_info->message() : "closed").context("handshake failed")));
      }
    });
    op->on_cancel = [weak = std::weak_ptr<ConnCore>(c)] {
      auto c = weak.lock();
      if (!c) return;
      c->handshake_waiters.clear();
      c->close_app(0, "", CloseInfo::Kind::closed_here);
    };
    c->flush();
  });
}

// One path of the race: waits `delay`, then dials. A cancelled wait dials nothing.
asio::awaitable<Result<Connection>> attempt(std::shared_ptr<EndpointOwner> owner, EndpointAddr one, std::string alpn,
                                            std::chrono::milliseconds delay,
                                            std::vector<asio::ip::udp::endpoint> punch_to) {
  // A cancelled race answers with a value, never by throwing from an awaited operation.
  co_await asio::this_coro::throw_if_cancelled(false);
  if (delay.count() > 0) {
    asio::steady_timer wait(co_await asio::this_coro::executor, delay);
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return fail("another path won");
    }
  }
  auto dialling = dial_one(std::move(owner), std::move(one), std::move(alpn), std::move(punch_to));
  co_return co_await std::move(dialling);
}

// The race ends at the first handshake to complete: the other attempts are cancelled.
struct FirstConnection {
  asio::cancellation_type_t operator()(const std::exception_ptr& e, const Result<Connection>& r) const {
    return !e && r ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
};

}  // namespace

asio::awaitable<Result<Connection>> dial(std::shared_ptr<EndpointOwner> owner, EndpointAddr addr, std::string alpn) {
  auto core = owner->core;
  auto discovery = core->options.discovery;
  if (!discovery) {
    auto only = dial_one(owner, std::move(addr), std::move(alpn));
    co_return co_await std::move(only);
  }
  std::vector<asio::ip::udp::endpoint> direct = addr.direct_addresses;
  if (direct.empty()) {
    auto looking = discovery->resolve(addr.id);
    direct = co_await std::move(looking);
  }
  std::vector<asio::ip::udp::endpoint> candidates;
  for (const auto& a : direct) {
    if (!is_relay_path(a) && to_sockaddr(a, core->family)) candidates.push_back(a);
  }
  const std::size_t direct_count = candidates.size();
  if (discovery->can_relay(addr.id)) candidates.push_back(core->relay_address(addr.id));
  if (candidates.empty()) co_return fail("no address or relay known for " + addr.id.short_text());
  const std::vector<asio::ip::udp::endpoint> peer_addresses(candidates.begin(), candidates.begin() + direct_count);
  if (candidates.size() == 1) {
    auto only = dial_one(owner, EndpointAddr{addr.id, candidates}, std::move(alpn), peer_addresses);
    co_return co_await std::move(only);
  }

  // Every path races on the endpoint's strand; the first handshake to complete wins, the others
  // are cancelled (which closes them), and the race ends once they all have. Cancelling the dial
  // cancels them all.
  const auto stagger = core->options.dial_stagger;
  using Attempt = decltype(asio::co_spawn(core->strand, attempt(owner, addr, alpn, stagger, {}), asio::deferred));
  std::vector<Attempt> attempts;
  attempts.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto steps = i < direct_count ? i : (direct_count == 0 ? 0 : std::max<std::size_t>(direct_count, 3));
    const auto delay = stagger * static_cast<long>(steps);
    auto punch_to = i < direct_count ? std::vector<asio::ip::udp::endpoint>{} : peer_addresses;
    attempts.push_back(asio::co_spawn(
        core->strand, attempt(owner, EndpointAddr{addr.id, {candidates[i]}}, alpn, delay, std::move(punch_to)),
        asio::deferred));
  }
  auto racing =
      asio::experimental::make_parallel_group(std::move(attempts)).async_wait(FirstConnection{}, asio::use_awaitable);
  auto [order, exceptions, results] = co_await std::move(racing);
  // Losers that completed their handshake anyway are dropped with `results`, which closes them.
  std::optional<Error> last;
  for (const std::size_t i : order) {
    if (exceptions[i]) {
      last = Error("a dialling attempt failed unexpectedly");
    } else if (results[i]) {
      co_return std::move(results[i]);
    } else {
      last = results[i].error();
    }
  }
  co_return fail(last ? *last : Error("no path answered"));
}

}  // namespace kavor::p2p
