#include "cli.h"

#include <boost/program_options.hpp>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "store.h"
#include "util/text.h"

namespace kelmarin {

namespace po = boost::program_options;

namespace {

const char* const PROGRAM = "kelmarin";
const char* const SERVER_HELP =
    "llama-server binary (default: $LLAMA_SERVER, PATH, or fetch the pinned build)";
const char* const NO_CACHE_HELP = "ignore persisted configs, replan from scratch";
const char* const NO_WATCHDOG_HELP = "don't watch VRAM/health while serving";

// Integers as the user may write them: digits with an optional sign, blanks
// around them allowed; "80.5" and "abc" are not integers.
std::int64_t integer_option(const std::string& option, const std::string& text) {
  if (const auto v = parse_int(trim(text))) return *v;
  throw UsageError("argument " + option + ": invalid int value: '" + text + "'");
}

po::options_description option_table() {
  po::options_description opts;
  // clang-format off
  opts.add_options()
      ("help,h", po::bool_switch())
      ("ctx", po::value<std::string>())
      ("port", po::value<std::string>())
      ("server", po::value<std::string>())
      ("plan-only", po::bool_switch())
      ("no-cache", po::bool_switch())
      ("no-watchdog", po::bool_switch())
      ("model", po::value<std::vector<std::string>>());
  // clang-format on
  return opts;
}

int usage_error(const std::string& message) {
  std::cerr << usage_text() << "\n" << PROGRAM << ": error: " << message << "\n";
  return 2;
}

// Runs `step`; a failure ends the command with its message and status 1.
template <class Step>
int guarded(Step step) {
  try {
    return step();
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << e.what() << "\n";
    return 1;
  }
}

}  // namespace

std::string usage_text() {
  return std::string("usage: ") + PROGRAM +
         " [-h] [--ctx CTX] [--port PORT] [--server SERVER] [--plan-only] [--no-cache] [--no-watchdog] model";
}

std::string help_text() {
  std::ostringstream out;
  out << usage_text() << "\n"
      << "       " << PROGRAM << " configs\n"
      << "\n"
      << "positional arguments:\n"
      << "  model\n"
      << "\n"
      << "options:\n"
      << "  -h, --help       show this help message and exit\n"
      << "  --ctx CTX\n"
      << "  --port PORT\n"
      << "  --server SERVER  " << SERVER_HELP << "\n"
      << "  --plan-only\n"
      << "  --no-cache       " << NO_CACHE_HELP << "\n"
      << "  --no-watchdog    " << NO_WATCHDOG_HELP << "\n";
  return out.str();
}

Options parse_options(const std::vector<std::string>& args) {
  const po::options_description table = option_table();
  po::positional_options_description positional;
  positional.add("model", -1);
  po::parsed_options parsed(&table);
  try {
    parsed = po::command_line_parser(args)
                 .options(table)
                 .positional(positional)
                 .style(po::command_line_style::unix_style)
                 .run();
  } catch (const po::error& e) {
    throw UsageError(e.what());
  }

  // The options are read in the order given rather than stored in a map, which
  // would refuse an option given twice: a later value replaces an earlier one.
  Options o;
  std::vector<std::string> models, ctx_texts, port_texts;
  for (const auto& opt : parsed.options) {
    const std::string& key = opt.string_key;
    const std::string value = opt.value.empty() ? std::string() : opt.value.front();
    if (key == "model") {
      // The model is positional only; the parser would also take it as "--model".
      if (opt.position_key < 0) throw UsageError("unrecognised option '" + opt.original_tokens.front() + "'");
      models.push_back(value);
    } else if (key == "help") {
      o.help = true;
    } else if (key == "ctx") {
      ctx_texts.push_back(value);
    } else if (key == "port") {
      port_texts.push_back(value);
    } else if (key == "server") {
      o.server = value;
    } else if (key == "plan-only") {
      o.plan_only = true;
    } else if (key == "no-cache") {
      o.no_cache = true;
    } else if (key == "no-watchdog") {
      o.no_watchdog = true;
    }
  }
  if (o.help) return o;

  if (models.empty()) throw UsageError("the following arguments are required: model");
  if (models.size() > 1)
    throw UsageError("unrecognized arguments: " + join({models.begin() + 1, models.end()}, " "));
  o.model = models.front();
  // Every value given is checked, also one that a later value replaces.
  for (const auto& text : ctx_texts) o.ctx = integer_option("--ctx", text);
  for (const auto& text : port_texts) o.port = integer_option("--port", text);
  return o;
}

void report(const ModelMeta& meta, const GpuInfo& gpu, const PlanRationale& why, std::ostream& out) {
  const std::string model =
      meta.name && !meta.name->empty() ? *meta.name : std::filesystem::path(meta.path).filename().string();
  const std::string moe = meta.is_moe ? ", MoE " + std::to_string(meta.n_experts) + " experts" : "";
  out << "\n"
      << "=== Kelmarin \u2014 honest plan ===\n"
      << "model : " << model << "  (" << format_real(meta.size_gb) << " GB, " << meta.arch.value_or("None")
      << ", " << meta.n_layers << " layers" << moe << ")\n"
      << "GPU   : " << gpu.name << "  (" << gpu.vendor << ", " << format_real(gpu.free_gb) << "/"
      << format_real(gpu.total_gb) << " GB free, " << gpu.source << ")\n"
      << "plan  : " << why.strategy << "\n"
      << "KV    : " << why.kv_cache.precision << " @ ctx " << why.requested_ctx << " (~"
      << format_real(why.kv_cache.gb) << " GB)\n"
      << "flags : " << join(why.flags, " ") << "\n";
  const auto costs = lossiness_of(why.flags);
  if (!costs.empty()) out << "honest lossiness: " << join(costs, " | ") << "\n";
}

int configs_cmd() {
  std::vector<ConfigRecord> records;
  try {
    records = list_configs();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  const std::string path = DB_PATH().string();
  if (records.empty()) {
    std::cout << "(empty \u2014 nothing persisted yet in " << path << ")\n" << std::flush;
    return 0;
  }
  std::cout << "=== persisted configs (" << path << ") ===\n";
  for (const auto& r : records) {
    const std::string& model = r.model.empty() ? r.model_hash : r.model;
    std::cout << "#" << r.id << " [" << r.status << "] " << model << "  ctx=" << r.want_ctx
              << "  hits=" << r.hits << "  " << r.created_at << "\n";
    std::cout << "    flags  : " << join(r.flags, " ") << "\n";
    // The system always records a version text; a row without one reads as unknown.
    std::cout << "    server : " << r.server.value_or("unknown") << "   machine " << r.machine << "  model "
              << r.model_hash << "\n";
  }
  std::cout << std::flush;
  return 0;
}

int launch_and_serve(const Options&) {
  std::cerr << PROGRAM << ": launching a server is not built yet; use --plan-only" << std::endl;
  return 1;
}

int main_cli(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // "configs" is a command of its own, whatever follows it.
  if (!args.empty() && args.front() == "configs") return guarded([] { return configs_cmd(); });

  Options options;
  try {
    options = parse_options(args);
  } catch (const UsageError& e) {
    return usage_error(e.what());
  }
  if (options.help) {
    std::cout << help_text() << std::flush;
    return 0;
  }

  return guarded([&] {
    // Nothing is printed before the model has been read.
    const ModelMeta meta = read_meta(options.model);
    const GpuInfo gpu = detect();
    const auto [flags, why] = plan(meta, gpu.free_gb, options.ctx);
    report(meta, gpu, why, std::cout);
    std::cout.flush();
    if (options.plan_only) {
      std::cout << "\n(plan-only) " << dump_json(to_json(why)) << std::endl;
      return 0;
    }
    return launch_and_serve(options);
  });
}

int plan_diag_main(int argc, char** argv) {
  const std::string usage = "usage: kelmarin-plan MODEL [CTX]";
  if (argc < 2 || argc > 3) {
    std::cerr << usage << "\n";
    return 2;
  }
  std::int64_t ctx = DEFAULT_CTX;
  if (argc == 3) {
    const auto v = parse_int(trim(argv[2]));
    if (!v) {
      std::cerr << usage << "\nkelmarin-plan: error: CTX must be an integer, got '" << argv[2] << "'\n";
      return 2;
    }
    ctx = *v;
  }
  return guarded([&] {
    const ModelMeta meta = read_meta(argv[1]);
    const auto [flags, why] = plan(meta, detect().free_gb, ctx);
    std::cout << dump_json(to_json(why), 2) << "\nFLAGS: " << join(flags, " ") << std::endl;
    return 0;
  });
}

}  // namespace kelmarin
