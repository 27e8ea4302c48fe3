# The fuzz targets, built with the tests so that they keep compiling. Built here, each is a plain
# program that replays the inputs it is given, and the test suite replays their seed corpora;
# scripts/fuzz and scripts/fuzz-web build the same sources with clang's libFuzzer to search.
if(KAVOR_BUILD_TESTS)
  add_executable(proto_fuzz fuzz/proto_fuzz.cc fuzz/replay_main.cc)
  target_link_libraries(proto_fuzz PRIVATE kavor_proto)
  add_test(NAME fuzz_proto_corpus COMMAND proto_fuzz ${PROJECT_SOURCE_DIR}/fuzz/corpus)

  add_executable(web_request_fuzz fuzz/web_request_fuzz.cc fuzz/replay_main.cc)
  target_link_libraries(web_request_fuzz PRIVATE kavor_web_client)
  add_test(NAME fuzz_web_corpus COMMAND web_request_fuzz ${PROJECT_SOURCE_DIR}/fuzz/web-corpus)

  set_tests_properties(fuzz_proto_corpus fuzz_web_corpus PROPERTIES LABELS fuzz TIMEOUT 60)
  add_dependencies(kavor_tests proto_fuzz web_request_fuzz)
endif()
