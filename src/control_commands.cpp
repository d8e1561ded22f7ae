/*
 * Answers `ps` and `stop` by reading the records of running processes and turning the results into
 * lines of text and an exit status. Both commands deal with help and version first, then check
 * their arguments, and only then touch the records. `ps` lists the records, queries each one and
 * prints the formatted result. `stop` turns its arguments into a StopSelector, fills one in from
 * the records when none was given, and reports what stop_instances returns. No state is kept
 * between calls.
 */
#include "control_commands.h"

#include <iostream>
#include <optional>
#include <stdexcept>

#include "instances.h"
#include "util/standard_options.h"
#include "util/text.h"
#include "version.h"

namespace kelmarin {

namespace {

const char* const PROGRAM = "kelmarin";
const char* const PS_USAGE = "kelmarin ps";
const char* const STOP_USAGE = "kelmarin stop [PORT|MODEL|--all]";

const char* const RECORDS_HELP =
    "Environment:\n"
    "  XDG_RUNTIME_DIR  base of the running processes' records, in kelmarin (without it:\n"
    "                   kelmarin/run in XDG_STATE_HOME, default ~/.local/state)\n";

std::string ps_help() {
  return std::string("Usage: ") + PS_USAGE +
         "\n"
         "Lists every Kelmarin of this user that is running: a line for each model of each\n"
         "process, with its process id, endpoint, model, state, uptime, rung of the recovery\n"
         "ladder and restarts. A process that does not answer is shown \"unreachable\".\n"
         "\n"
         "Options:\n"
         "  -h, --help  show this help message and exit\n"
         "  --version   show the version and exit\n"
         "\n" +
         RECORDS_HELP;
}

// The wait is read from INSTANCE_STOP_GRACE in both places, so the text follows the constant when
// it changes.
std::string stop_help() {
  return std::string("Usage: ") + STOP_USAGE +
         "\n"
         "Ends running Kelmarin processes of this user as Ctrl-C does: each is asked to stop\n"
         "its servers with their grace; one still running " +
         std::to_string(INSTANCE_STOP_GRACE.count()) +
         " s later is sent a termination\n"
         "request, and another " +
         std::to_string(INSTANCE_STOP_GRACE.count()) +
         " s later it is killed (its servers end with it).\n"
         "Without an argument it ends the one process that runs; when several run it lists\n"
         "them and ends none.\n"
         "\n"
         "Arguments:\n"
         "  PORT        the process whose endpoint is on this port (1-65535)\n"
         "  MODEL       the processes serving the model of this name (as `kelmarin ps` shows it)\n"
         "              (`kelmarin serve` unloads the model instead, once its requests in\n"
         "              flight end, and serves on)\n"
         "\n"
         "Options:\n"
         "  --all       every running process\n"
         "  -h, --help  show this help message and exit\n"
         "  --version   show the version and exit\n"
         "\n" +
         RECORDS_HELP +
         "\n"
         "Exit status: 0 when every process named has ended, or none matched (\"nothing to\n"
         "stop\"); 1 when one could not be ended; 2 on a usage error, or when several run\n"
         "and none was named.\n";
}

// Thrown by parse_stop_args and caught in stop_cmd, which turns it into status 2; an exception of
// another type goes on to the caller.
class CommandUsage : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Returns the usage status itself, so a caller can print and leave in one statement.
int command_usage_error(const std::string& usage, const std::string& message) {
  std::cerr << "Usage: " << usage << "\n" << PROGRAM << ": error: " << message << "\n";
  return 2;
}

// -h/--help and --version as every command answers them, up to a "--".
std::optional<int> answer_standard_options(const std::vector<std::string>& args, const std::string& help) {
  // The program name fills the slot that main's argv[0] would have, so the arguments start at
  // index 1. The pointers borrow from `args`, which must stay unchanged until the call returns.
  std::vector<const char*> argv = {PROGRAM};
  for (const auto& a : args) argv.push_back(a.c_str());
  return answer_help_or_version(static_cast<int>(argv.size()), argv.data(), help, VERSION_LINE);
}

// What `stop` was asked to end; nothing when no argument was given.
std::optional<StopSelector> parse_stop_args(const std::vector<std::string>& args) {
  bool all = false;
  std::vector<std::string> words;  // after "--", even "--all" is a model's name
  bool only_words = false;
  for (const std::string& a : args) {
    if (!only_words && a == "--") {
      only_words = true;
    } else if (!only_words && a == "--all") {
      all = true;
    } else if (!only_words && a.size() > 1 && a[0] == '-') {
      // A lone "-" is one character long, so it passes this test and is kept as a word.
      throw CommandUsage("unrecognised option " + quote_literal(a));
    } else if (a.empty()) {
      throw CommandUsage("an empty argument names no port or model");
    } else {
      words.push_back(a);
    }
  }
  // Counts the targets, with --all as one however often it is given: `--all 8080` makes 1 + 1 = 2
  // and is refused, and so are two words.
  if (words.size() + (all ? 1 : 0) > 1) {
    std::vector<std::string> given;
    if (all) given.push_back("--all");
    for (const auto& w : words) given.push_back(quote_literal(w));
    throw CommandUsage("one of PORT, MODEL or --all at a time, not " + join(given, " and "));
  }
  // A default StopSelector selects every process; stop_cmd relies on this too.
  if (all) return StopSelector{};
  if (words.empty()) return std::nullopt;
  StopSelector s;
  const std::string& word = words.front();
  // Digits are a port, whatever their value: no model is named so.
  if (word.find_first_not_of("0123456789") == std::string::npos) {
    // The range is tested before the cast to int below, so 0 and 70000 end here as usage errors
    // and are never looked up as model names.
    const auto port = parse_int(word);
    if (!port || *port < 1 || *port > 65535)
      throw CommandUsage("port " + word + " is out of range (1-65535)");
    s.kind = StopSelector::Kind::Port;
    s.port = static_cast<int>(*port);
  } else {
    s.kind = StopSelector::Kind::Model;
    s.model = word;
  }
  return s;
}

// Queries one record after another and keeps their order.
std::vector<InstanceStatus> query_all(const std::vector<InstanceRecord>& records) {
  std::vector<InstanceStatus> statuses;
  for (const auto& r : records) statuses.push_back(query_instance(r));
  return statuses;
}

}  // namespace

std::string control_commands_usage() {
  return std::string("  or:  ") + PS_USAGE + "\n  or:  " + STOP_USAGE + "\n";
}

int ps_cmd(const std::vector<std::string>& args) {
  if (const auto status = answer_standard_options(args, ps_help())) return *status;
  // Only the first argument is named in the message, even when several were given.
  if (!args.empty()) {
    const std::string& a = args.front();
    return command_usage_error(
        PS_USAGE,
        (a.size() > 1 && a[0] == '-' ? "unrecognised option " : "unrecognised argument ") + quote_literal(a));
  }
  for (const auto& line : format_instances(query_all(list_instances()))) std::cout << line << "\n";
  std::cout.flush();
  return 0;
}

int stop_cmd(const std::vector<std::string>& args) {
  // This has to come before parse_stop_args, which would refuse --help as an unrecognised option.
  if (const auto status = answer_standard_options(args, stop_help())) return *status;
  std::optional<StopSelector> selector;
  try {
    selector = parse_stop_args(args);
  } catch (const CommandUsage& e) {
    return command_usage_error(STOP_USAGE, e.what());
  }
  if (!selector) {
    const auto running = list_instances();
    if (running.size() > 1) {
      std::cerr << PROGRAM << ": error: " << running.size()
                << " Kelmarin processes are running; name the one to stop by PORT or MODEL, or give --all:\n";
      // The list goes to standard error with the message, so standard output stays empty when
      // nothing was stopped.
      for (const auto& line : format_instances(query_all(running))) std::cerr << line << "\n";
      return 2;
    }
    // The one that runs, by its port; none: nothing to stop.
    selector = StopSelector{};
    // With one record, say on port 8080, the selector is narrowed to that port; with none it keeps
    // its default, and an empty result gives "nothing to stop" and status 0.
    if (running.size() == 1) {
      selector->kind = StopSelector::Kind::Port;
      selector->port = running.front().port;
    }
  }
  const auto outcomes = stop_instances(*selector);
  if (outcomes.empty()) std::cout << "nothing to stop\n";
  int status = 0;
  for (const auto& o : outcomes) {
    if (o.how == StopOutcome::How::Failed) {
      // Earlier lines are written out first, so a terminal showing both streams keeps the order of
      // the outcomes.
      std::cout.flush();
      std::cerr << PROGRAM << ": error: " << o.message << "\n";
      // One failure settles the exit status, but the loop goes on so that the remaining outcomes
      // are still reported.
      status = 1;
    } else {
      std::cout << o.message << "\n";
    }
  }
  std::cout.flush();
  return status;
}

}  // namespace kelmarin
