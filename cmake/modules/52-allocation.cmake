# The allocation advisor: proposals with reasons, the tier ladder, warnings.
kavor_module(allocation SOURCES src/allocation.cc DEPS kavor_profile kavor_proto)
kavor_test(allocation SOURCES tests/allocation_test.cc DEPS kavor_allocation)
