// The web UI of `kelmarin serve`: the page (web_page.h) and the API behind
// it, served by the serve command's front door as its web UI routes (so the
// door's guards, the owner's token and its cookie apply; "/api/..." is the
// owner's). The page lists the catalogue with a Load and an Unload button
// for each model, shows what the loaded ones take, and chats with the model
// the user picks.
//
// Routes (handle(); the path is the target without its query):
//   GET  /               200 text/html, the page
//   GET  /api/catalogue  200 {"models": [{"name", "path", "usable",
//                        "unusable" (why not, or null), "residency"
//                        ("loaded", "loading", "available"; null for an
//                        unusable one), "context" (booted with, else asked for
//                        in models.toml, else null), "footprint_mib" (null when
//                        not known) and "footprint_measured", "in_flight",
//                        "idle_s" (null while a request is in flight or it is
//                        not loaded), "error" (why its last load from the page
//                        failed, or null)}]}, the folders walked again first
//   POST /api/load       {"model": NAME}: 202 {"loading": NAME} at once, and
//                        the model is loaded in the background as a request
//                        for it would load it (a lease is taken and let go;
//                        the page polls /api/catalogue); 404 {"error"} for a
//                        model the catalogue does not have, 409 {"error"} for
//                        one it cannot serve, 400 {"error"} for a body naming
//                        none
//   POST /api/unload     as the door's /kelmarin/unload (unload_answer)
//   POST /api/chat       {"model", "messages"}: the chat, sent through the
//                        door to /v1/chat/completions with that model and
//                        streamed back as server-sent events as kelmarin-web's
//                        page reads them: {"delta": text}..., then
//                        {"done": true}, or {"error": "(error ...)"}
//   GET  /favicon.ico, other GET or POST under /api/
//                        404 {}
//   other methods        405 {}
//
// Loads started from the page run on threads of this object: the destructor
// cancels those still waiting and joins them. A load asked for after that is
// answered 503.
//
// Threads: handle() and set_endpoint() are safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "catalogue.h"
#include "front_door.h"
#include "upstream.h"
#include "util/http_server.h"

namespace kelmarin {

struct ServeUiOptions {
  std::shared_ptr<Catalogue> catalogue;  // REQUIRED
  std::shared_ptr<Backend> backend;      // REQUIRED: the door's
  // How long a load from the page, or a chat, waits for its model.
  std::chrono::milliseconds load_timeout = LOAD_TIMEOUT;
  // The door's API key, which its chat route needs; none when it has none.
  std::optional<std::string> api_key;
};

class ServeUi {
 public:
  explicit ServeUi(ServeUiOptions options);
  ~ServeUi();
  ServeUi(const ServeUi&) = delete;
  ServeUi& operator=(const ServeUi&) = delete;

  // Where the page's chats go: the door's OpenAI base address
  // (FrontDoor::endpoint()), once it is bound.
  void set_endpoint(const std::string& endpoint);

  // The answer to one request to the routes above. A chat's answer streams
  // after it returns.
  HttpAnswer handle(const HttpRequest& request);

  // FrontDoorOptions::ui: handle(), holding the UI's state for as long as a
  // request thread needs it.
  HttpHandler handler();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The page's address for the owner behind a door whose OpenAI endpoint is
// `endpoint` ("http://HOST:PORT/v1"): "http://HOST:PORT/?token={token}".
std::string serve_ui_url(const std::string& endpoint, const std::string& token);

}  // namespace kelmarin
