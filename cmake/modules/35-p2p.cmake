# The peer-to-peer endpoint: QUIC (ngtcp2 + GnuTLS) between Ed25519-named endpoints.
kavor_module(p2p SOURCES src/p2p/endpoint.cc src/p2p/endpoint_id.cc src/p2p/tls.cc src/p2p/udp.cc
  src/p2p/detail/stream_buffer.cc src/p2p/detail/connection.cc src/p2p/detail/socket.cc src/p2p/detail/deadlines.cc src/p2p/detail/dial.cc src/p2p/detail/traversal.cc
  DEPS kavor_ngtcp2 kavor_base kavor_ed25519 kavor_workers OpenSSL::Crypto Boost::headers)
kavor_test_program(p2p_peer SOURCES tests/p2p_peer.cc DEPS kavor_p2p)
kavor_test(p2p SOURCES tests/p2p_test.cc DEPS kavor_p2p OpenSSL::Crypto NEEDS p2p_peer TIMEOUT 120)
# Figures against plain TCP in the same run.
kavor_bench(bench_p2p SOURCES bench/p2p/main.cc DEPS kavor_p2p)
kavor_test(p2p_stream SOURCES tests/p2p_stream_test.cc DEPS kavor_p2p TIMEOUT 30)
