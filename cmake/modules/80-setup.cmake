# The setup commands: init, set, status and the first-run setup.
kavor_module(setup SOURCES src/setup.cc
  DEPS kavor_base kavor_config kavor_identity kavor_join kavor_engine kavor_console kavor_allocation
       kavor_profile kavor_web_client nlohmann_json::nlohmann_json)
# The tests drive the real executable.
kavor_test(setup SOURCES tests/setup_test.cc DEPS kavor_setup kavor_fake_http NEEDS kavor-node)
