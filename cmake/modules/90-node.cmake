# The node executable: the command line over every module.
kavor_module(cli SOURCES src/cli.cc DEPS kavor_base kavor_setup kavor_run)
add_executable(kavor-node src/main.cc)
target_link_libraries(kavor-node PRIVATE kavor_cli)

kavor_test(cli SOURCES tests/cli_test.cc DEPS kavor_cli NEEDS kavor-node)
