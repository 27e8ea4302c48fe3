# The coordinator session: WebSocket transport and the client loop.
kavor_module(client SOURCES src/client/websocket.cc
  DEPS kavor_base Boost::url OpenSSL::SSL OpenSSL::Crypto)
