# The peer-to-peer endpoint: QUIC (ngtcp2 + GnuTLS) between Ed25519-named endpoints.
kavor_module(p2p SOURCES src/p2p/endpoint.cc src/p2p/endpoint_id.cc src/p2p/tls.cc src/p2p/udp.cc
  src/p2p/detail/stream_buffer.cc src/p2p/detail/connection.cc src/p2p/detail/socket.cc src/p2p/detail/dial.cc
  DEPS kavor_ngtcp2 kavor_base kavor_ed25519 kavor_workers OpenSSL::Crypto Boost::headers)
kavor_test(p2p SOURCES tests/p2p_test.cc DEPS kavor_p2p OpenSSL::Crypto TIMEOUT 120)
# Figures against plain TCP in the same run; not part of the test suite.
add_executable(bench_p2p bench/p2p/main.cc)
target_link_libraries(bench_p2p PRIVATE kavor_p2p)
add_executable(p2p_peer tests/p2p_peer.cc)
target_link_libraries(p2p_peer PRIVATE kavor_p2p)
add_dependencies(p2p_test p2p_peer)
kavor_test(p2p_stream SOURCES tests/p2p_stream_test.cc DEPS kavor_p2p TIMEOUT 30)
