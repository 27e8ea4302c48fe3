# The node key and the one routine family that writes secret material to disk.
kavor_module(private_file SOURCES src/private_file.cc DEPS kavor_base)
# Ed25519 keys and signatures, for the node key, endpoint ids, TLS and the relays.
kavor_module(ed25519 SOURCES src/ed25519.cc DEPS kavor_base OpenSSL::Crypto)
kavor_module(identity SOURCES src/identity.cc DEPS kavor_private_file kavor_ed25519 OpenSSL::Crypto)
kavor_test(private_file SOURCES tests/private_file_test.cc DEPS kavor_private_file)
kavor_test(ed25519 SOURCES tests/ed25519_test.cc DEPS kavor_ed25519)
kavor_test(identity SOURCES tests/identity_test.cc DEPS kavor_identity)
