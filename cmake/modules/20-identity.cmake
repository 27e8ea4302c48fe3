# The node key and the one routine family that writes secret material to disk.
kavor_module(private_file SOURCES src/private_file.cc DEPS kavor_base)
kavor_module(identity SOURCES src/identity.cc DEPS kavor_private_file OpenSSL::Crypto)
kavor_test(private_file SOURCES tests/private_file_test.cc DEPS kavor_private_file)
kavor_test(identity SOURCES tests/identity_test.cc DEPS kavor_identity)
