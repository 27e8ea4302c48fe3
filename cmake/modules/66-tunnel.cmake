# Stage tunnels over the peer-to-peer endpoint, the weight server, and fetching weights from peers.
kavor_module(tunnel SOURCES src/tunnel.cc src/weights.cc src/fetch_peer.cc DEPS kavor_base kavor_p2p kavor_fetch)

kavor_test(tunnel SOURCES tests/tunnel_test.cc DEPS kavor_tunnel kavor_test_engine OpenSSL::Crypto TIMEOUT 120)
kavor_test(weights SOURCES tests/weights_test.cc DEPS kavor_tunnel kavor_test_engine TIMEOUT 60)

# bench/run-tunnel: peer fetch, tunnel round trip and tunnel bulk against loopback TCP (not run by the tests).
add_executable(bench_tunnel bench/tunnel_bench.cc)
target_link_libraries(bench_tunnel PRIVATE kavor_tunnel OpenSSL::Crypto)

# A node's tunnel in a process of its own, for the tests that cross processes.
add_executable(tunnel_node tests/tunnel/tunnel_node.cc)
target_link_libraries(tunnel_node PRIVATE kavor_tunnel)
target_compile_definitions(tunnel_test PRIVATE KAVOR_TUNNEL_NODE="$<TARGET_FILE:tunnel_node>")
add_dependencies(tunnel_test tunnel_node)
