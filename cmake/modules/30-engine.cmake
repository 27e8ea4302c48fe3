# The engine adapter: starts, watches and stops llama.cpp's programs as child processes.
kavor_module(engine SOURCES src/engine/engine.cc src/engine/llamacpp.cc src/engine/output_log.cc
  DEPS kavor_proto kavor_base)

# A stand-in node for the tests that need one as a separate process.
kavor_test_program(engine_helper SOURCES tests/engine/engine_helper.cc DEPS kavor_engine)

kavor_test(engine SOURCES tests/engine/engine_test.cc DEPS kavor_engine kavor_test_engine LABELS engine
  DEFINES KAVOR_ENGINE_HELPER="$<TARGET_FILE:engine_helper>" NEEDS engine_helper)

kavor_test(test_engine SOURCES tests/engine/test_engine_test.cc DEPS kavor_engine kavor_test_engine LABELS engine)
