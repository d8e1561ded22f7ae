// The web UI on its own: `kelmarin-web [PORT]` serves the page and its API on
// 127.0.0.1 (default port 8770) until Ctrl-C.
#include "web.h"

int main(int argc, char** argv) {
  return kelmarin::web_cli_main(argc, argv);
}
