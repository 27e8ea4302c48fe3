# The coordinator address and the join token, with the seed files packaged beside the executable.
kavor_module(join SOURCES src/join.cc DEPS kavor_base kavor_proto kavor_private_file Boost::url)
add_executable(join_probe tests/join_probe.cc)
target_link_libraries(join_probe PRIVATE kavor_join)
kavor_test(join SOURCES tests/join_test.cc DEPS kavor_join)
add_dependencies(join_test join_probe)
