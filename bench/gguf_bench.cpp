// read_meta on a model with a 256,000-token vocabulary and 250,000 merges,
// against reading the same bytes from the page cache and nothing more (the
// physical limit for any reader of the metadata).
#include "gguf.h"
#include "gguf_vocab_model.h"
#include "util/host.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmarin::bench {
namespace {

constexpr std::size_t VOCAB_TOKENS = 256000;
constexpr std::size_t VOCAB_MERGES = 250000;
// Large enough that the raw figure is the speed of copying out of the page
// cache rather than of the calls.
constexpr std::size_t RAW_BUFFER_BYTES = std::size_t{1} << 20;

// Written once per run, removed at exit.
class VocabFile {
 public:
  VocabFile() : path_(make_temp_file("kelmarin-bench-", ".gguf")) {
    vocab_model(VOCAB_TOKENS, VOCAB_MERGES).write(path_);
    size_ = std::filesystem::file_size(path_);
  }
  ~VocabFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  std::string path() const { return path_.string(); }
  std::uintmax_t size() const { return size_; }

 private:
  std::filesystem::path path_;
  std::uintmax_t size_ = 0;
};

const VocabFile& vocab_file() {
  static const VocabFile file;
  return file;
}

void BM_GgufReadMeta(benchmark::State& state) {
  const VocabFile& file = vocab_file();
  for (auto _ : state) {
    ModelMeta meta = read_meta(file.path());
    benchmark::DoNotOptimize(meta);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_GgufReadMeta)->Unit(benchmark::kMillisecond);

void BM_GgufRawReadSameBytes(benchmark::State& state) {
  const VocabFile& file = vocab_file();
  std::vector<char> buffer(RAW_BUFFER_BYTES);
  for (auto _ : state) {
    std::FILE* f = std::fopen(file.path().c_str(), "rb");
    if (!f) throw std::runtime_error("cannot open " + file.path());
    std::setvbuf(f, nullptr, _IONBF, 0);
    std::size_t total = 0;
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0;) total += n;
    std::fclose(f);
    benchmark::DoNotOptimize(total);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_GgufRawReadSameBytes)->Unit(benchmark::kMillisecond);

// The walk alone, over bytes already in memory: what read_meta adds to the
// raw read. Each string's length gives the next one's position, so this part
// is one long chain of dependent loads.
void BM_GgufParseInMemory(benchmark::State& state) {
  const std::string bytes = vocab_model(VOCAB_TOKENS, VOCAB_MERGES).bytes();
  for (auto _ : state) {
    ModelMeta meta = parse_meta(bytes, "memory.gguf");
    benchmark::DoNotOptimize(meta);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["strings"] = static_cast<double>(VOCAB_TOKENS + VOCAB_MERGES);
}
BENCHMARK(BM_GgufParseInMemory)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelmarin::bench
