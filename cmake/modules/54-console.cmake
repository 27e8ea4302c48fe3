# The terminal renderings and the question the setup commands share.
kavor_module(console SOURCES src/console.cc DEPS kavor_allocation kavor_base)
kavor_test(console SOURCES tests/console_test.cc DEPS kavor_console)
