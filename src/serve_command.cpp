#include "serve_command.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>

#include "catalogue.h"
#include "fetch_server.h"
#include "front_door.h"
#include "instances.h"
#include "interrupt_policy.h"
#include "model_server.h"
#include "secrets.h"
#include "serve_ui.h"
#include "store.h"
#include "util/environment.h"
#include "util/host.h"
#include "util/private_files.h"
#include "util/process.h"
#include "util/standard_options.h"
#include "util/text.h"
#include "version.h"

namespace kelmarin {

namespace {

namespace fs = std::filesystem;

const char* const PROGRAM = "kelmarin";

const char* const SERVE_USAGE =
    "kelmarin serve [--port N] [--listen ADDRESS] [--models-dir DIR]... [--load-timeout SECONDS] [--queue-limit N]\n"
    "                      [--fairness SECONDS] [--server PATH]";

// Remembered models of the store listed beside the folders' (as `kelmarin models`).
constexpr std::size_t REMEMBERED_LIMIT = 10000;
// The idle thread never looks more often than this.
constexpr std::chrono::milliseconds MIN_IDLE_CHECK{100};

std::string serve_help() {
  return std::string("Usage: ") + SERVE_USAGE +
         "\n"
         "Serves every model on this machine behind one OpenAI endpoint. A request's \"model\"\n"
         "(a name, an alias from models.toml, or a path) picks the model; one that is not\n"
         "loaded is planned and launched while its requests wait. Models stay loaded as\n"
         "long as they fit the free memory measured when the next one loads: the least\n"
         "recently used idle one is unloaded to make room, never one with a request in\n"
         "flight. A model idle for its time to live (models.toml's ttl, default 10\n"
         "minutes; 0: never; pinned: never) is unloaded. `kelmarin models` lists the\n"
         "catalogue; /v1/models shows each model loaded, loading or available. The web page\n"
         "at the \"Kelmarin UI\" address loads and unloads them and chats with the one picked.\n"
         "\n"
         "Options:\n"
         "  --port PORT      the endpoint's port (default: the first free one from " +
         std::to_string(LLAMA_SERVER_DEFAULT_PORT) +
         ")\n"
         "  --listen ADDRESS where the endpoint listens (default: 127.0.0.1); beyond loopback it\n"
         "                   needs an API key (LLAMA_API_KEY), else one is made and kept\n"
         "  --allow-host NAME  a Host name the endpoint answers besides loopback's (repeatable)\n"
         "  --allow-origin ORIGIN  a web origin whose pages may call the endpoint (repeatable)\n"
         "  --models-dir DIR another folder of GGUF models (repeatable)\n"
         "  --load-timeout SECONDS  how long a request waits for its model to load, or for\n"
         "                   room, before it gets 503 (default: 600)\n"
         "  --queue-limit N  how many requests may wait for one model to load, or for room;\n"
         "                   one more gets 503 at once (default: " +
         std::to_string(SERVE_QUEUE_LIMIT) +
         ")\n"
         "  --fairness SECONDS  how long a model waiting for room waits for busy models: then\n"
         "                   the least recently used one takes no new requests, lets those in\n"
         "                   flight finish and is unloaded (default: " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(SERVE_FAIRNESS).count()) +
         ")\n"
         "  --server PATH    the llama-server to run (default: LLAMA_SERVER, else the pinned build)\n"
         "  -h, --help       show this help message and exit\n"
         "  --version        show the version and exit\n"
         "\n"
         "Files:\n"
         "  $XDG_CONFIG_HOME/kelmarin/models.toml  per model: alias, flags, context, ttl, pinned\n";
}

int usage_error(const std::string& message) {
  std::cerr << "Usage: " << SERVE_USAGE << "\n" << PROGRAM << ": error: " << message << "\n";
  return 2;
}

struct ServeArgs {
  std::optional<int> port;
  std::string listen = "127.0.0.1";
  std::vector<std::string> allow_hosts;
  std::vector<std::string> allow_origins;
  std::vector<fs::path> models_dirs;
  std::int64_t load_timeout_s = std::chrono::duration_cast<std::chrono::seconds>(LOAD_TIMEOUT).count();
  std::size_t queue_limit = SERVE_QUEUE_LIMIT;
  std::chrono::milliseconds fairness = SERVE_FAIRNESS;
  std::optional<std::string> server;
};

ServeArgs parse_serve_args(const std::vector<std::string>& args) {
  ServeArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const auto eq = a.find('=');
    const std::string name = a.rfind("--", 0) == 0 ? a.substr(0, eq) : a;
    const auto value = [&]() -> std::string {
      if (eq != std::string::npos && a.rfind("--", 0) == 0) return a.substr(eq + 1);
      if (i + 1 >= args.size()) throw std::invalid_argument("argument " + name + ": expected one argument");
      return args[++i];
    };
    if (name == "--port") {
      const auto v = parse_int(trim(value()));
      if (!v || *v < 1 || *v > 65535) throw std::invalid_argument("argument --port: a port from 1 to 65535");
      out.port = static_cast<int>(*v);
    } else if (name == "--listen") {
      out.listen = value();
    } else if (name == "--allow-host") {
      out.allow_hosts.push_back(value());
    } else if (name == "--allow-origin") {
      out.allow_origins.push_back(value());
    } else if (name == "--models-dir") {
      out.models_dirs.emplace_back(value());
    } else if (name == "--load-timeout") {
      const auto v = parse_int(trim(value()));
      if (!v || *v < 1) throw std::invalid_argument("argument --load-timeout: a whole number of seconds, 1 or more");
      out.load_timeout_s = *v;
    } else if (name == "--queue-limit") {
      const auto v = parse_int(trim(value()));
      if (!v || *v < 1) throw std::invalid_argument("argument --queue-limit: a whole number of requests, 1 or more");
      out.queue_limit = static_cast<std::size_t>(*v);
    } else if (name == "--fairness") {
      const auto v = parse_int(trim(value()));
      if (!v || *v < 0 || *v > 86400)
        throw std::invalid_argument("argument --fairness: a whole number of seconds from 0 to 86400");
      out.fairness = std::chrono::seconds(*v);
    } else if (name == "--server") {
      out.server = value();
    } else if (a.size() > 1 && a[0] == '-') {
      throw std::invalid_argument("unrecognised option " + quote_literal(a));
    } else {
      throw std::invalid_argument("unrecognised argument " + quote_literal(a));
    }
  }
  return out;
}

// How often the idle thread looks: often enough that the shortest time to
// live models.toml gives at start is kept to within a quarter of it.
std::chrono::milliseconds idle_check_for(const CatalogueSnapshot& snapshot) {
  std::chrono::milliseconds check = IDLE_CHECK;
  for (const auto& e : snapshot.entries)
    if (e.settings.ttl && e.settings.ttl->count() > 0)
      check = std::min(check, std::chrono::duration_cast<std::chrono::milliseconds>(*e.settings.ttl) / 4);
  return std::max(check, MIN_IDLE_CHECK);
}

// The web UI's address with its token, in a file of this user's alone for as
// long as this lives.
class UiAddressFile {
 public:
  UiAddressFile(fs::path path, const std::string& url) : path_(std::move(path)) { write_private_file(path_, url + "\n"); }
  ~UiAddressFile() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  UiAddressFile(const UiAddressFile&) = delete;
  UiAddressFile& operator=(const UiAddressFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

int serve_guarded(const ServeArgs& a) {
  // Provisioning reads LLAMA_SERVER itself, and says so.
  std::string server = a.server.value_or("");
  if (server.empty()) {
    server = find_or_fetch_server();
    std::cout << "llama-server: " << printable(server) << std::endl;
  }

  const Environment env = Environment::current();
  CatalogueOptions catalogue_options;
  catalogue_options.folders = model_folders(env, a.models_dirs);
  catalogue_options.config_file = models_config_path(env);
  try {
    for (const auto& m : ConfigStore::open_read_only(DB_PATH()).recent_models(REMEMBERED_LIMIT))
      catalogue_options.remembered.push_back(m.path);
  } catch (const std::exception& e) {
    std::cout << "warning: the remembered models are not listed: " << printable(e.what()) << std::endl;
  }
  auto catalogue = std::make_shared<Catalogue>(std::move(catalogue_options));
  // A wrong models.toml is refused here, before the port is taken.
  const std::chrono::milliseconds idle_check = idle_check_for(catalogue->rescan());

  const RunFolder run_folder;
  if (run_folder.warning()) std::cout << "  [run] warning: " << printable(*run_folder.warning()) << std::endl;
  ServeOptions options;
  options.server_bin = server;
  options.db = DB_PATH();
  options.key_dir = run_folder.path();
  options.queue_limit = a.queue_limit;
  options.fairness = a.fairness;
  options.idle_check = idle_check;
  options.log = [](const std::string& line) { std::cout << printable(line) << std::endl; };
  auto backend = std::make_shared<ServeBackend>(catalogue, std::move(options));
  const CatalogueSnapshot snapshot = catalogue->snapshot();
  for (const auto& w : snapshot.warnings) std::cout << "warning: " << printable(w) << "\n";
  std::size_t usable = 0;
  for (const auto& e : snapshot.entries) usable += e.usable();
  std::cout << "models: " << usable << " to serve" << (usable == snapshot.entries.size() ? "" : ", others unusable")
            << " (`kelmarin models` lists them)" << std::endl;

  const ListenKey door_key = listen_key(a.listen, get_env_nonempty("LLAMA_API_KEY"));
  FrontDoorOptions door_options;
  door_options.address = a.listen;
  door_options.port = a.port;
  door_options.allow_hosts = a.allow_hosts;
  door_options.allow_origins = a.allow_origins;
  door_options.api_key = door_key.key;
  door_options.admin_token = random_secret();
  door_options.load_timeout = std::chrono::seconds(a.load_timeout_s);
  door_options.on_stop = [] { program_interrupts().request_stop(); };
  // The page: it outlives the door, whose request threads it serves.
  ServeUiOptions ui_options;
  ui_options.catalogue = catalogue;
  ui_options.backend = backend;
  ui_options.load_timeout = door_options.load_timeout;
  ui_options.api_key = door_key.key;
  ServeUi ui(std::move(ui_options));
  door_options.ui = ui.handler();
  FrontDoor door(door_options, backend);
  door.bind();
  ui.set_endpoint(door.endpoint());
  for (const auto& line : listen_key_lines(door_key, stdout_is_terminal())) std::cout << printable(line) << "\n";
  std::cout << "OpenAI endpoint (each model loads on its first request): " << door.endpoint() << std::endl;
  // Under systemd the output is the journal, which others may read (the adm
  // group): the address with the owner's token goes to a file of the user's
  // own there, and the journal gets the address without it.
  std::optional<UiAddressFile> ui_address_file;
  const std::string ui_url = serve_ui_url(door.endpoint(), door_options.admin_token);
  if (get_env_nonempty("JOURNAL_STREAM")) {
    ui_address_file.emplace(run_folder.path() / ("ui-" + std::to_string(current_process_id()) + ".url"), ui_url);
    std::cout << "Kelmarin UI -> " << ui_url.substr(0, ui_url.find('?')) << " (the address with its token is in "
              << printable(ui_address_file->path().string()) << ", readable by you alone)" << std::endl;
  } else {
    std::cout << "Kelmarin UI -> " << ui_url << std::endl;
  }
  const FrontDoorThread serving(door, PROGRAM);
  std::optional<InstanceRegistration> registration;
  if (run_folder.shared()) {
    InstanceRecord record = door.instance_record("");  // "": several
    record.on_demand = true;
    registration.emplace(std::move(record), run_folder.path());
  }

  program_interrupts().begin_serving();
  std::cout << "Ctrl-C to stop." << std::endl;
  while (!program_interrupts().event().wait_for(std::chrono::hours(1))) {
  }
  // The models' servers end with grace; the door stops after them.
  backend->stop_all();
  return SERVING_INTERRUPTED_STATUS;
}

}  // namespace

std::string serve_command_usage() { return std::string("  or:  ") + SERVE_USAGE + "\n"; }

int serve_cmd(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {PROGRAM};
  for (const auto& s : args) argv.push_back(s.c_str());
  if (const auto status = answer_help_or_version(static_cast<int>(argv.size()), argv.data(), serve_help(),
                                                 VERSION_LINE))
    return *status;
  ServeArgs parsed;
  try {
    parsed = parse_serve_args(args);
  } catch (const std::invalid_argument& e) {
    return usage_error(e.what());
  }
  program_interrupts().watch();
  int status = 1;
  try {
    status = serve_guarded(parsed);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << PROGRAM << ": error: " << printable(e.what()) << "\n";
    status = 1;
  }
  // Whatever this run started and is still running ends with it.
  end_all_processes(SERVING_STOP_GRACE);
  program_interrupts().leave_if_interrupted_before_serving();
  return status;
}

}  // namespace kelmarin
