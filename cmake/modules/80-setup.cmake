# The setup commands: init, set, status and the first-run setup.
kavor_module(setup SOURCES src/setup.cc
  DEPS kavor_base kavor_config kavor_identity kavor_join kavor_engine kavor_console kavor_allocation
       kavor_profile)
# The tests drive the real executable.
kavor_test(setup SOURCES tests/setup_test.cc DEPS kavor_setup NEEDS kavor-node)
