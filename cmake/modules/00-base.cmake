kavor_module(base SOURCES src/log.cc src/env.cc src/quote.cc src/process.cc src/text/utf8.cc)
kavor_test(base SOURCES tests/base_test.cc DEPS kavor_base)
kavor_test(text SOURCES tests/text_test.cc DEPS kavor_base)
kavor_test(process SOURCES tests/process_test.cc DEPS kavor_base)
