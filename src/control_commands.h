// The commands that control this user's running Kelmarin processes from
// another terminal, through the records they leave (instances.h):
//
//   kelmarin ps
//   kelmarin stop [PORT|MODEL|--all]
//
// `stop` without an argument ends the one process that runs; when several run
// it lists them and ends none, so that a user with several never loses the
// wrong one.
//
// Each takes the arguments after its own name and returns the exit status: 0
// done (also when nothing matched: "nothing to stop"); 1 a process could not be
// ended (the message on standard error); 2 a usage error, or `stop` without an
// argument while several run. Each answers -h/--help and --version itself.
// Threads: main thread only.
#pragma once

#include <string>
#include <vector>

namespace kelmarin {

int ps_cmd(const std::vector<std::string>& args);
int stop_cmd(const std::vector<std::string>& args);

// The usage lines of the two commands, for the program's help.
std::string control_commands_usage();

}  // namespace kelmarin
