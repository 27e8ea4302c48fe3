# Relays and address lookup: the wire format and the node's client (linked into the node), and
# the relay server as a library the coordinator can mount plus the `kavor-relay` program.
kavor_module(relay_proto SOURCES src/p2p/relay_protocol.cc src/p2p/relay_writer.cc DEPS kavor_ed25519 nlohmann_json::nlohmann_json Boost::headers)

add_library(kavor_relay_server STATIC tools/relay/relay_server.cc)
target_include_directories(kavor_relay_server PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
target_link_libraries(kavor_relay_server PUBLIC kavor_relay_proto kavor_base OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

add_executable(kavor-relay tools/relay/main.cc)
target_link_libraries(kavor-relay PRIVATE kavor_relay_server)

kavor_module(relay_client SOURCES src/p2p/relay_client.cc src/p2p/discovery.cc src/p2p/lan.cc src/p2p/interfaces.cc
  DEPS kavor_relay_proto kavor_p2p kavor_net kavor_identity kavor_base OpenSSL::SSL OpenSSL::Crypto Boost::url)

kavor_test(relay SOURCES tests/relay_test.cc DEPS kavor_relay_client kavor_relay_server TIMEOUT 120)
kavor_test(relay_limits SOURCES tests/relay_limits_test.cc DEPS kavor_relay_client kavor_relay_server TIMEOUT 120)
kavor_test(lan SOURCES tests/lan_test.cc DEPS kavor_relay_client)
kavor_test(relay_link SOURCES tests/relay_link_test.cc DEPS kavor_relay_client)

# bench_relay: relayed against direct QUIC on loopback, bulk and ping-pong (not run by the tests).
kavor_bench(bench_relay SOURCES bench/relay_bench.cc DEPS kavor_relay_client kavor_relay_server)

# Endpoints in network namespaces of their own (root only; skipped elsewhere).
kavor_test_program(relay_peer SOURCES tests/relay_peer.cc DEPS kavor_relay_client OpenSSL::Crypto)
kavor_test(netns SOURCES tests/netns_test.cc NEEDS relay_peer kavor-relay TIMEOUT 180)

# bench_relay_soak: honest relay traffic with and without hostile clients, and the relay's RSS
# (runs kavor-relay as a child; not run by the tests).
kavor_bench(bench_relay_soak SOURCES bench/relay_soak_bench.cc DEPS kavor_relay_client)
if(TARGET bench_relay_soak)
  add_dependencies(bench_relay_soak kavor-relay)
endif()
