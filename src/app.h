// The desktop launcher `kelmarin-app`: the packaged program's entry, meant for
// a double click without a terminal. It provides a llama-server (finding one or
// downloading the pinned build), opens the web UI in the user's default browser
// and serves it on 127.0.0.1; or, with --selftest, checks a packaged build.
//
//   kelmarin-app [PORT]        serve the web UI on PORT (digits only; else 8770)
//   kelmarin-app --selftest    load every part, read the manifest, report
//
// Output: progress and warnings on standard output, flushed at once; failures
// of the self-test and of the web server on standard error.
// Exit statuses: 0 after a passed self-test; 1 when the self-test fails or the
// web server cannot serve (after its clean-up).
// Threads: the calling thread provisions and then runs the web server; one
// timer thread asks the browser to open the page BROWSER_DELAY after the start.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "version.h"

namespace kelmarin {

// The package's version, from the one place the build declares it; only
// --version prints it.
inline constexpr std::string_view APP_VERSION = VERSION;
// The page is opened this long after the start, by when the server listens.
inline constexpr std::chrono::milliseconds BROWSER_DELAY{1500};

// The port of the arguments after the program name: the first argument when it
// consists only of the digits 0 to 9 (and fits a port), else the web UI's WEB_DEFAULT_PORT (web.h).
int app_port(const std::vector<std::string>& args);

// Loads and initialises every part but energy observation, without side
// effects outside a temporary directory of its own (removed afterwards): a small
// model file written and read back, GPU detection, the planner, the ladder and
// the engine over a launcher that needs no server, a configuration store in
// that directory with the governed launch's store binding over it, the command
// line's parser and report, the watchdog's construction, the web server's page
// answered through its router without binding a port, and the server manifest
// (MANIFEST_PATH), whose "version" and "targets" must not be empty. Prints
// "SELFTEST OK (manifest {version}, {count} targets)" on `out` and returns 0;
// on any failure prints the error on `err` and returns 1.
int selftest(std::ostream& out, std::ostream& err);

enum class PortHolder { nobody, our_ui, other };

struct HeldPort {
  PortHolder holder = PortHolder::nobody;
  std::string token;  // our_ui: its admin token, for the page's address
};

// What run() needs of the outside world; tests replace parts of it.
struct AppRuntime {
  // Finds or downloads the server program (find_or_fetch_server).
  std::function<std::string()> provision;
  // Asks the browser to open a page (open_in_browser); a failure is ignored.
  std::function<void(const std::string& url)> open_browser;
  // Runs the web server on the calling thread until it stops; `server` is the
  // provisioned program, or empty to keep the web UI's own default, and
  // `server_warning` what the page says when provisioning failed ("" when it
  // did not); `admin_token` is the owner's secret the page's address carries.
  std::function<void(int port, const std::string& server, const std::string& server_warning,
                     const std::string& admin_token)>
      serve;
  // What listens on the port now: a Kelmarin UI (a process of this user's
  // whose record names the port, and whose /api/state answers as ours to
  // its token), something else, or nothing.
  std::function<HeldPort(int port)> who_holds;
  // Shows an error where a desktop start sees it: a desktop notification
  // through notify-send when there is one (the caller writes the terminal
  // line in any case).
  std::function<void(const std::string& message)> notify;

  static AppRuntime real();
};

// When the port already serves a Kelmarin UI (a second start), opens the
// browser on its address (with its token) and returns at once. Else the page
// is opened at web_ui_url() with a token made for this run. When something else holds the port,
// says so through `notify` and throws std::runtime_error with the message.
// Otherwise provisions the server (announcing it, or printing the two warning
// lines, which the page shows too, and going on without it), starts the
// browser timer, and runs the web server on the calling thread. Returns when
// the web server stops; does not return before the timer has fired. A failure
// of the web server (its port cannot be bound) is passed on after the timer
// has fired.
void run(int port, const AppRuntime& runtime = AppRuntime::real());

// The whole program; returns its exit status.
int app_main(int argc, char** argv);

}  // namespace kelmarin
