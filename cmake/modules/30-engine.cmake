# The engine adapter: starts, watches and stops llama.cpp's programs as child processes.
kavor_module(engine SOURCES src/engine/child.cc src/engine/engine.cc src/engine/llamacpp.cc
  DEPS kavor_proto kavor_base)
