# The coordinator vocabulary: plain records and their JSON mapping, no I/O and nothing from src/,
# so a coordinator can link it too.
kavor_module(proto SOURCES proto/messages.cc DEPS nlohmann_json::nlohmann_json)
kavor_test(proto SOURCES tests/proto_test.cc DEPS kavor_proto)
