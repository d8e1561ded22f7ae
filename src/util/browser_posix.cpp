#include "util/browser.h"

#include "util/host.h"
#include "util/process.h"

namespace kelmarin {

bool open_in_browser(const std::string& url) noexcept {
  try {
    const auto opener = find_program(os_name() == "Darwin" ? "open" : "xdg-open");
    return opener && spawn_detached({opener->string(), url});
  } catch (...) {
    return false;
  }
}

}  // namespace kelmarin
