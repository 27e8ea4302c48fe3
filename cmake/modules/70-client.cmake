# The coordinator session: WebSocket transport and the client loop.
kavor_module(client SOURCES src/client/websocket.cc src/client/client.cc
  DEPS kavor_base kavor_net kavor_proto kavor_status kavor_config kavor_join kavor_access kavor_supervisor
       Boost::url)

kavor_test(session SOURCES tests/session_test.cc
  DEPS kavor_config kavor_fake_coordinator kavor_fake_http kavor_test_engine OpenSSL::Crypto NEEDS kavor-node
  TIMEOUT 180 LABELS session)
kavor_test(hostile_coordinator SOURCES tests/hostile_coordinator_test.cc
  DEPS kavor_config kavor_fake_coordinator kavor_test_engine OpenSSL::Crypto NEEDS kavor-node
  TIMEOUT 300 LABELS session)
