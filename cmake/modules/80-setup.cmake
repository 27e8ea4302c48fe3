# The setup commands: init, set, status and the first-run setup.
kavor_module(setup SOURCES src/setup.cc
  DEPS kavor_base kavor_config kavor_identity kavor_join kavor_engine kavor_console kavor_allocation
       kavor_profile)
