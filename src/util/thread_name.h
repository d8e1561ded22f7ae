// Naming the calling thread, for debuggers, profilers and process listings.
#pragma once

#include <string>

namespace kelmarin {

// Gives the calling thread the name `name` where the platform allows it (Linux
// keeps its first 15 bytes). Does nothing where it cannot; never throws.
void set_current_thread_name(const std::string& name) noexcept;

}  // namespace kelmarin
