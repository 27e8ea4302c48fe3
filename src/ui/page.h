// The control page document, built into the executable from ui/index.html.
#pragma once

#include <string_view>

namespace kavor::ui {

// The page exactly as ui/index.html held it at build time.
std::string_view index_html();

}  // namespace kavor::ui
