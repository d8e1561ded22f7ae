// Asking the desktop to show a web page in the user's default browser.
#pragma once

#include <string>

namespace kelmarin {

// Asks the system to open `url` in the user's default browser: xdg-open on
// Linux and other Unix systems, `open` on macOS (both looked up on PATH and
// started from an argument list, never through a command interpreter, apart
// from our own children so that nothing of ours ever ends the browser), the
// shell's "open" verb on Windows. Does not wait for the browser. Returns false
// when the request could not be made (no opener, a failed start); whether the
// browser then shows the page is the desktop's business. Never throws.
bool open_in_browser(const std::string& url) noexcept;

}  // namespace kelmarin
