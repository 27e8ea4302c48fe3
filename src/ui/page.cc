#include "ui/page.h"

// The document is embedded by the assembler so no generated source or escaping is needed.
__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    "kavor_ui_index_start:\n"
    ".incbin \"" KAVOR_UI_INDEX
    "\"\n"
    "kavor_ui_index_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" const char kavor_ui_index_start[];
extern "C" const char kavor_ui_index_end[];

namespace kavor::ui {

std::string_view index_html() {
  return std::string_view(kavor_ui_index_start, static_cast<std::size_t>(kavor_ui_index_end - kavor_ui_index_start));
}

}  // namespace kavor::ui
