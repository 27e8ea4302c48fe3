# The test engine: a stand-in for llama.cpp's llama-server and ggml-rpc-server, installed under
# both names in <build>/test-engine/bin. Never an `engine` directory beside kavor-node: that is
# where a packaged real engine lives.
set(KAVOR_TEST_ENGINE_DIR ${PROJECT_BINARY_DIR}/test-engine/bin)

add_library(kavor_test_engine_wire STATIC tools/test-engine/rpc_wire.cc)
target_include_directories(kavor_test_engine_wire PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kavor_test_engine_wire PUBLIC OpenSSL::Crypto)

add_executable(kavor-test-engine tools/test-engine/main.cc)
target_link_libraries(kavor-test-engine PRIVATE kavor_test_engine_wire nlohmann_json::nlohmann_json Threads::Threads)
set_target_properties(kavor-test-engine PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/test-engine)
add_custom_command(TARGET kavor-test-engine POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KAVOR_TEST_ENGINE_DIR}
  COMMAND ${CMAKE_COMMAND} -E create_symlink ../kavor-test-engine ${KAVOR_TEST_ENGINE_DIR}/llama-server
  COMMAND ${CMAKE_COMMAND} -E create_symlink ../kavor-test-engine ${KAVOR_TEST_ENGINE_DIR}/ggml-rpc-server
  VERBATIM)

# For tests: link kavor_test_engine to get the program built, KAVOR_TEST_ENGINE_DIR (the
# directory to use as KAVOR_ENGINE_BIN) and the RPC protocol client of rpc_wire.h.
add_library(kavor_test_engine INTERFACE)
target_link_libraries(kavor_test_engine INTERFACE kavor_test_engine_wire)
target_compile_definitions(kavor_test_engine INTERFACE KAVOR_TEST_ENGINE_DIR="${KAVOR_TEST_ENGINE_DIR}")
add_dependencies(kavor_test_engine kavor-test-engine)
