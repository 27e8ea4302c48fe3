# The coordinator vocabulary: plain records and their JSON mapping, no I/O and nothing from src/,
# so a coordinator can link it too. It keeps to C++20 so that scripts/fuzz can build it with clang.
# nlohmann-json is a dependency of the JSON form only: code that includes just the records
# (proto/messages.h) does not compile it.
kavor_module(proto SOURCES proto/messages.cc proto/json.cc DEPS nlohmann_json::nlohmann_json)
kavor_test(proto SOURCES tests/proto_test.cc DEPS kavor_proto)
