# The run loop.
kavor_module(run SOURCES src/run.cc
  DEPS kavor_base kavor_config kavor_identity kavor_engine kavor_profile kavor_metrics kavor_allocation
       kavor_status kavor_shutdown kavor_supervisor kavor_client kavor_tunnel kavor_web kavor_relay_client kavor_workers)
