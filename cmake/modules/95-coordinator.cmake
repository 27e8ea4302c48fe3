# The reference coordinator: not part of the node, so plain libraries rather than modules.
# Planning and the catalogue stay free of Beast so their tests build quickly.
add_library(kavor_coordinator_core STATIC tools/coordinator/catalogue.cc tools/coordinator/network.cc)
target_include_directories(kavor_coordinator_core PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
target_link_libraries(kavor_coordinator_core PUBLIC kavor_proto kavor_base PkgConfig::TOMLPP OpenSSL::Crypto)

add_executable(kavor-coordinator tools/coordinator/main.cc tools/coordinator/server.cc)
target_link_libraries(kavor-coordinator PRIVATE kavor_coordinator_core Threads::Threads)

kavor_test(coordinator SOURCES tests/coordinator_test.cc DEPS kavor_coordinator_core)
