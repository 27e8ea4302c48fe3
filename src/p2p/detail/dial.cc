#include "p2p/detail/dial.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <ngtcp2/ngtcp2.h>

#include "p2p/detail/completion.h"
#include "p2p/detail/connection.h"
#include "p2p/detail/socket.h"

namespace kavor::p2p {

namespace {

// One handshake, to the first usable address of `addr`.
asio::awaitable<Result<Connection>> dial_one(std::shared_ptr<EndpointOwner> owner, EndpointAddr addr, std::string alpn) {
  auto core = owner->core;
  return on_strand<Connection>(core->strand, [owner, core, addr = std::move(addr),
                                              alpn = std::move(alpn)](OpPtr<Connection> op) {
    if (core->closed) return op->complete(fail("the endpoint is closed"));
    std::optional<std::pair<sockaddr_storage, socklen_t>> target;
    for (const auto& a : addr.direct_addresses) {
      if ((target = to_sockaddr(a, core->family))) break;
    }
    if (!target) return op->complete(fail("no usable address for " + addr.id.short_text()));
    auto c = std::make_shared<ConnCore>(core, false);
    c->expected = addr.id;
    c->alpn = alpn;
    c->remote = target->first;
    c->remote_len = target->second;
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
    c->handshake_waiters.push_back([op, handle, c = c.get()] {
      if (c->state == State::established && !c->close_info) {
        handle->remote_id = c->remote_id;
        handle->alpn = c->alpn;
        handle->remote_addr = to_endpoint(reinterpret_cast<const sockaddr*>(&c->remote));
        op->complete(Access::connection(handle));
      } else {
        op->complete(fail(Error(c->close_info ? c->close_info->message() : "closed").context("handshake failed")));
      }
    });
    c->flush();
  });
}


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
  if (candidates.size() == 1) {
    auto only = dial_one(owner, EndpointAddr{addr.id, candidates}, std::move(alpn));
    co_return co_await std::move(only);
  }

  // Every path races; the first handshake to complete wins and later winners are dropped
  // (which closes them).
  auto ex = co_await asio::this_coro::executor;
  using Results = asio::experimental::concurrent_channel<void(boost::system::error_code, Result<Connection>)>;
  auto results = std::make_shared<Results>(ex, candidates.size());
  auto won = std::make_shared<std::atomic<bool>>(false);
  const auto stagger = core->options.dial_stagger;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto steps = i < direct_count ? i : (direct_count == 0 ? 0 : std::max<std::size_t>(direct_count, 3));
    const auto delay = stagger * static_cast<long>(steps);
    EndpointAddr one{addr.id, {candidates[i]}};
    asio::co_spawn(
        ex,
        [owner, results, won, delay, one, alpn, ex]() -> asio::awaitable<void> {
          if (delay.count() > 0) {
            asio::steady_timer wait(ex);
            wait.expires_after(delay);
            co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          if (won->load()) {
            results->try_send(boost::system::error_code{}, fail("another path won"));
            co_return;
          }
          auto attempt = dial_one(owner, one, alpn);
          auto r = co_await std::move(attempt);
          if (r && won->load()) co_return;  // a later finisher: dropping it closes it at once
          results->try_send(boost::system::error_code{}, std::move(r));
        },
        asio::detached);
  }
  std::optional<Error> last;
  for (std::size_t got = 0; got < candidates.size(); ++got) {
    auto [ec, r] = co_await results->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (r) {
      won->store(true);
      co_return std::move(*r);
    }
    last = r.error();
  }
  co_return fail(last ? *last : Error("no path answered"));
}

}  // namespace kavor::p2p
