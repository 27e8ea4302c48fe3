# The coordinator vocabulary: plain records and their JSON mapping, no I/O and nothing from src/,
# so a coordinator can link it too. It keeps to C++20 so that scripts/fuzz can build it with clang.
kavor_module(proto SOURCES proto/messages.cc DEPS nlohmann_json::nlohmann_json)
kavor_test(proto SOURCES tests/proto_test.cc DEPS kavor_proto)
