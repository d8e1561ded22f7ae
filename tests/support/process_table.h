// What the system's process table says, for tests that must see processes
// themselves rather than the handles that started them (Linux /proc).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kelmarin::testing {

// Processes whose command line holds `marker` in one of its arguments (as a
// substring), zombies and the process layer's guardians (a fork of the
// program that started servers, named "kelmarin-guard") excluded. Our own
// process is never listed.
std::vector<int> pids_with_arg(const std::string& marker);

// The guardians among the processes whose command line holds `marker`: they
// must leave with the program they guard.
std::vector<int> guardians_with_arg(const std::string& marker);

// Children of this process that have ended and were not reaped.
std::vector<int> zombie_children();

// Polls `done` until it holds or `limit` passes; returns its last answer. For
// events that take an unknown short while (a killed process leaving the table).
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kelmarin::testing
