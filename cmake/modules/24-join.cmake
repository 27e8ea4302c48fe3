# The coordinator address and the join token, with the seed files packaged beside the executable.
kavor_module(join SOURCES src/join.cc DEPS kavor_base kavor_proto kavor_private_file Boost::url)
kavor_test_program(join_probe SOURCES tests/join_probe.cc DEPS kavor_join)
kavor_test(join SOURCES tests/join_test.cc DEPS kavor_join NEEDS join_probe)
