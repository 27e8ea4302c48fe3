# The supervisor: roles into a serving engine.
kavor_module(supervisor SOURCES src/supervisor.cc
  DEPS kavor_base kavor_proto kavor_config kavor_engine kavor_fetch kavor_fetch_progress kavor_tunnel kavor_workers)
