# The control page server. `web_client` holds what needs no Asio (text helpers, the write guard,
# the blocking HTTP client) so that the search tool and the fuzz target can use it alone.
kavor_module(web_client SOURCES src/web/text.cc src/web/guard.cc src/web/http.cc
  DEPS kavor_base Boost::url CURL::libcurl)
kavor_test(web_text SOURCES tests/web_text_test.cc DEPS kavor_web_client)

# Only server.cc includes Asio and Beast-weight headers; the handlers stay plain C++.
kavor_module(web SOURCES src/web/server.cc src/web/connections.cc src/web/coordinator.cc src/web/chat.cc
    src/web/openai.cc src/web/views.cc src/web/settings.cc
  DEPS kavor_web_client kavor_tools kavor_config kavor_status kavor_shutdown kavor_metrics
    kavor_profile kavor_allocation kavor_engine kavor_join kavor_access kavor_ui kavor_workers
    nlohmann_json::nlohmann_json)

# A real page server, a scripted HTTP peer and a raw-socket client for the tests.
if(KAVOR_BUILD_TESTS)
  add_library(kavor_fake_http STATIC tests/web/fake_http.cc)
  target_include_directories(kavor_fake_http PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(kavor_fake_http PUBLIC Threads::Threads kavor_test_support)
  add_library(kavor_web_test_support STATIC tests/web/page_fixture.cc)
  target_link_libraries(kavor_web_test_support PUBLIC kavor_web kavor_fake_http)
endif()
kavor_test(web_server SOURCES tests/web/web_server_test.cc DEPS kavor_web_test_support)
kavor_test(web_chat SOURCES tests/web/web_chat_test.cc DEPS kavor_web_test_support)
kavor_test(web_limits SOURCES tests/web/web_limits_test.cc DEPS kavor_web_test_support)

# bench/run-page-flood: a parked node's page against silent connections and stalled large bodies (not run by the tests).
kavor_bench(bench_page_flood SOURCES bench/page_flood.cc DEPS kavor_test_support)
