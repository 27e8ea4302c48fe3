# The run loop.
kavor_module(run SOURCES src/run.cc DEPS kavor_base)
