// `kelmarin serve`: the front door over the whole catalogue (model_server.h),
// each model loaded on the first request that names it and unloaded when idle
// or when another needs its memory. Runs until Ctrl-C, a termination request
// or `kelmarin stop`, then ends every model's server.
//
//   kelmarin serve [--port N] [--listen ADDRESS] [--allow-host NAME]...
//                  [--allow-origin ORIGIN]... [--models-dir DIR]...
//                  [--load-timeout SECONDS] [--queue-limit N] [--server PATH]
//
// Takes the arguments after "serve"; returns the exit status: 0 after a stop,
// 1 a failure (the message on standard error: a wrong models.toml with its
// line and column, a port that is taken), 2 a usage error. Answers -h/--help
// and --version itself.
// Threads: main thread only; it watches the process's interrupts.
#pragma once

#include <string>
#include <vector>

namespace kelmarin {

int serve_cmd(const std::vector<std::string>& args);

// The usage line of the command, for the program's help.
std::string serve_command_usage();

}  // namespace kelmarin
