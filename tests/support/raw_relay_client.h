// A relay client that speaks the relay's wire format by hand (p2p/relay_protocol.h), for tests and
// benches that play a misbehaving peer: it comes from any loopback address, sends whatever it is
// told to and reads only when asked. Blocking, each step within `kStepLimit` (a step that takes
// longer drops the connection and fails); one thread at a time per client.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "ed25519.h"
#include "error.h"
#include "p2p/relay_protocol.h"

namespace kavor::testing {

class RawRelayClient {
 public:
  using Seed = std::array<std::uint8_t, 32>;

  // A TCP connection from `source` (a loopback address such as "127.0.0.2") to the relay at
  // 127.0.0.1:`port`, upgraded and authenticated as `seed`'s key; fails when the relay closes
  // or refuses it on the way.
  static Result<std::unique_ptr<RawRelayClient>> connect(int port, std::string_view source, const Seed& seed) {
    auto client = std::unique_ptr<RawRelayClient>(new RawRelayClient());
    boost::system::error_code ec;
    auto& socket = client->ws_.next_layer();
    const auto from = boost::asio::ip::make_address(std::string(source), ec);
    if (!ec) socket.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) socket.bind({from, 0}, ec);
    if (!ec) {
      const boost::asio::ip::tcp::endpoint relay(boost::asio::ip::make_address("127.0.0.1"),
                                                 static_cast<std::uint16_t>(port));
      ec = client->step([&](auto done) { socket.async_connect(relay, done); });
    }
    if (!ec) socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
    if (!ec) {
      ec = client->step([&](auto done) {
        client->ws_.async_handshake("127.0.0.1:" + std::to_string(port), std::string(p2p::relay::kPath), done);
      });
    }
    if (ec) return fail(Error(ec.message()).context("connecting from " + std::string(source)));
    client->ws_.binary(true);
    client->ws_.read_message_max(p2p::relay::kMaxMessage);
    auto challenge = client->read();
    if (!challenge) return std::unexpected(challenge.error().context("reading the challenge"));
    const auto parsed = p2p::relay::parse(*challenge);
    if (!parsed || parsed->type != p2p::relay::Type::challenge) return fail("no challenge");
    auto key = ed25519::public_key(seed);
    if (!key) return std::unexpected(key.error());
    const auto* nonce = reinterpret_cast<const std::uint8_t*>(parsed->payload.data());
    auto signature = ed25519::sign(seed, p2p::relay::auth_message({nonce, parsed->payload.size()}));
    if (!signature) return std::unexpected(signature.error());
    client->key_ = *key;
    auto sent = client->send(p2p::relay::message(
        p2p::relay::Type::auth, *key, std::string_view(reinterpret_cast<const char*>(signature->data()), 64)));
    if (!sent) return std::unexpected(sent.error());
    auto welcome = client->read();
    if (!welcome) return std::unexpected(welcome.error().context("waiting for the welcome"));
    if (welcome->empty() || welcome->front() != static_cast<char>(p2p::relay::Type::welcome)) {
      return fail("not welcomed: " + welcome->substr(1));
    }
    return client;
  }

  const p2p::relay::Key& key() const { return key_; }

  Result<void> send(std::string_view message) {
    const auto ec =
        step([&](auto done) { ws_.async_write(boost::asio::buffer(message.data(), message.size()), done); });
    if (ec) return fail(Error(ec.message()).context("writing to the relay"));
    return {};
  }

  // The next message (a batch as it came).
  Result<std::string> read() {
    boost::beast::flat_buffer buffer;
    const auto ec = step([&](auto done) { ws_.async_read(buffer, done); });
    if (ec) return fail(Error(ec.message()).context("reading from the relay"));
    return boost::beast::buffers_to_string(buffer.data());
  }

  // Closes the socket without the closing handshake, as a peer that vanishes would.
  void drop() {
    boost::system::error_code ignored;
    ws_.next_layer().close(ignored);
  }

 private:
  static constexpr std::chrono::seconds kStepLimit{5};

  RawRelayClient() : ws_(io_) {}

  // Runs the operation `start(handler)` begins until it completes or the step limit passes.
  template <typename Start>
  boost::system::error_code step(Start start) {
    std::optional<boost::system::error_code> result;
    start([&result](boost::system::error_code ec, auto&&...) { result = ec; });
    io_.restart();
    io_.run_for(kStepLimit);
    if (result) return *result;
    drop();
    io_.restart();
    io_.run();
    return boost::asio::error::timed_out;
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  p2p::relay::Key key_{};
};

// A record for `seed`'s key whose relay URL is `url_bytes` long, signed as an honest one is.
inline Result<std::string> signed_record_of(const RawRelayClient::Seed& seed, std::size_t url_bytes) {
  auto key = ed25519::public_key(seed);
  if (!key) return std::unexpected(key.error());
  p2p::relay::Record record;
  record.key = *key;
  record.relay_url = "ws://127.0.0.1/relay" + std::string(url_bytes > 20 ? url_bytes - 20 : 0, 'x');
  record.timestamp_ms = 1;
  return p2p::relay::sign_record(record, seed);
}

}  // namespace kavor::testing
