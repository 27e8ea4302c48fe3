# The control page document, embedded at build time.
kavor_module(ui SOURCES src/ui/page.cc)
target_compile_definitions(kavor_ui PRIVATE KAVOR_UI_INDEX="${PROJECT_SOURCE_DIR}/ui/index.html")
set_source_files_properties(src/ui/page.cc PROPERTIES OBJECT_DEPENDS ${PROJECT_SOURCE_DIR}/ui/index.html)
kavor_test(ui_page SOURCES tests/ui_page_test.cc DEPS kavor_ui)
