#include <pthread.h>

#include <cstring>

#include "util/thread_name.h"

namespace kelmarin {

void set_current_thread_name(const std::string& name) noexcept {
#ifdef __APPLE__
  ::pthread_setname_np(name.c_str());
#else
  // Linux refuses a name longer than 15 bytes outright; keep what fits.
  char buf[16] = {};
  std::strncpy(buf, name.c_str(), sizeof buf - 1);
  ::pthread_setname_np(::pthread_self(), buf);
#endif
}

}  // namespace kelmarin
