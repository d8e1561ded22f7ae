// The web UI's page: one self-contained HTML document (its own style and
// script, nothing loaded from elsewhere), kept in the tree as web_page.html and
// embedded into the program when it is built.
#pragma once

#include <string_view>

namespace kelmarin {

// The page's UTF-8 bytes.
extern const std::string_view PAGE;

}  // namespace kelmarin
