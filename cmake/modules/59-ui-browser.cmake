# The control page driven in a real Chromium (playwright-core, node's own test runner).
if(KAVOR_BUILD_TESTS)
  add_test(NAME ui_browser COMMAND bash ${PROJECT_SOURCE_DIR}/tests/browser/run.sh)
  set_tests_properties(ui_browser PROPERTIES
    LABELS browser
    TIMEOUT 600
    SKIP_RETURN_CODE 77
    ENVIRONMENT "KAVOR_NODE_BIN=$<TARGET_FILE:kavor-node>")
endif()
