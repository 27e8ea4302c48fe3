# What this machine has (profile) and what it is doing now (metrics).
kavor_module(profile SOURCES src/profile.cc DEPS kavor_base kavor_proto)
kavor_module(metrics SOURCES src/metrics.cc DEPS kavor_profile kavor_engine)
kavor_test(profile SOURCES tests/profile_test.cc DEPS kavor_profile kavor_metrics)
