/*
 * Compares the text index_html() returns with ui/index.html, read from the source tree at run
 * time.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "ui/page.h"

TEST(UiPage, EmbedsTheDocumentByteForByte) {
  std::string on_disk = kavor::testing::read_file(std::string(KAVOR_SOURCE_DIR) + "/ui/index.html");
  ASSERT_FALSE(on_disk.empty());
  EXPECT_EQ(kavor::ui::index_html(), on_disk);
}
