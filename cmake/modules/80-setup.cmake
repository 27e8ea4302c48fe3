# The setup commands: init, set, status and the first-run setup.
kavor_module(setup SOURCES src/setup.cc DEPS kavor_base)
