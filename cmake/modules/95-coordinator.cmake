# The reference coordinator: not part of the node, so plain libraries rather than modules.
# Planning and the catalogue stay free of Beast so their tests build quickly.
add_library(kavor_coordinator_core STATIC tools/coordinator/catalogue.cc tools/coordinator/network.cc)
target_include_directories(kavor_coordinator_core PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
target_link_libraries(kavor_coordinator_core PUBLIC kavor_proto kavor_base PkgConfig::TOMLPP OpenSSL::Crypto)

add_executable(kavor-coordinator tools/coordinator/main.cc tools/coordinator/server.cc)
target_link_libraries(kavor-coordinator PRIVATE kavor_coordinator_core kavor_relay_server kavor_relay_client Threads::Threads)

kavor_test(coordinator SOURCES tests/coordinator_test.cc DEPS kavor_coordinator_core)

# Whole networks of real node processes against the coordinator.
kavor_test(e2e SOURCES tests/e2e_test.cc
  DEPS kavor_config kavor_test_engine OpenSSL::Crypto nlohmann_json::nlohmann_json
  NEEDS kavor-node kavor-coordinator TIMEOUT 240 LABELS e2e)

# The coordinator program itself under load, as a child process.
kavor_test(coordinator_server SOURCES tests/coordinator_server_test.cc NEEDS kavor-coordinator)
