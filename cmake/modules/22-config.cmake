# The config file kavor.toml.
kavor_module(config SOURCES src/config.cc
  DEPS kavor_base kavor_proto kavor_private_file PkgConfig::TOMLPP)
kavor_test(config SOURCES tests/config_test.cc DEPS kavor_config)
