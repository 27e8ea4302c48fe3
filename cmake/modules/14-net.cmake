# The network foundation below the modules: the WebSocket client that the coordinator link and
# the relay client share. Beast is compiled here and nowhere else on the node's side.
kavor_module(net SOURCES src/net/websocket.cc
  DEPS kavor_base Boost::url Boost::headers OpenSSL::SSL OpenSSL::Crypto)

kavor_test(net SOURCES tests/net_test.cc DEPS kavor_net OpenSSL::SSL OpenSSL::Crypto)
