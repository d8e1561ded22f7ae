// Test helper: appends rows to a configuration database as fast as it can, so
// tests can run several writers at once or kill one in the middle of a write.
//
//   store-writer DB WRITER_ID COUNT
//
// Row i of writer W has flags ["-c", "W", "i"] and an event "writer-W" with
// detail {"i": i}. Prints "done" and exits 0 after COUNT rows; on the first
// failure prints the message on standard error and exits 1.
#include "store.h"
#include "util/text.h"

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: store-writer DB WRITER_ID COUNT\n";
    return 2;
  }
  const kelmarin::ConfigStore store = kelmarin::ConfigStore::open(argv[1]);
  const std::string writer = argv[2];
  const auto count = kelmarin::parse_int(argv[3]);
  if (!count) return 2;
  try {
    for (std::int64_t i = 0; i < *count; ++i) {
      const std::string n = std::to_string(i);
      const kelmarin::StoreKey key{"fp-" + writer, "mh", 8192};
      store.record_success(key, {{"-c", writer, n}, {kelmarin::Json{{"phase", "plan"}, {"attempt", i}}}, "unknown",
                                 "writer " + writer});
      store.record_event(key, "writer-" + writer, kelmarin::Json{{"i", i}});
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  std::cout << "done\n";
  return 0;
}
