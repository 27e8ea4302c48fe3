kavor_module(base SOURCES src/log.cc src/env.cc src/quote.cc)
kavor_test(base SOURCES tests/base_test.cc DEPS kavor_base)
