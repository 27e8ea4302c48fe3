# Stage tunnels over the peer-to-peer endpoint, the weight server, and fetching weights from peers.
kavor_module(tunnel SOURCES src/tunnel.cc src/weights.cc src/fetch_peer.cc DEPS kavor_base kavor_p2p kavor_fetch)

# A node's tunnel in a process of its own, for the tests that cross processes.
kavor_test_program(tunnel_node SOURCES tests/tunnel/tunnel_node.cc DEPS kavor_tunnel)
kavor_test(tunnel SOURCES tests/tunnel_test.cc DEPS kavor_tunnel kavor_test_engine OpenSSL::Crypto TIMEOUT 120
  DEFINES KAVOR_TUNNEL_NODE="$<TARGET_FILE:tunnel_node>" NEEDS tunnel_node)
kavor_test(weights SOURCES tests/weights_test.cc DEPS kavor_tunnel kavor_test_engine TIMEOUT 60)

# bench/run-tunnel: peer fetch, tunnel round trip and tunnel bulk against loopback TCP (not run by the tests).
kavor_bench(bench_tunnel SOURCES bench/tunnel_bench.cc DEPS kavor_tunnel kavor_test_support OpenSSL::Crypto)

# bench/run-rpc-replay: a recorded head-to-stages request replayed over loopback TCP and through the tunnels.
kavor_bench(bench_rpc_replay SOURCES bench/rpc_replay.cc DEPS kavor_tunnel kavor_test_support)
if(TARGET bench_rpc_replay)
  target_compile_definitions(bench_rpc_replay PRIVATE KAVOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()

# A flood of QUIC handshakes against a node's endpoint: its memory, its log and an honest peer's connect time.
kavor_bench(bench_handshake_flood SOURCES bench/handshake_flood.cc DEPS kavor_tunnel kavor_test_support)
