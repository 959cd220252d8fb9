// SPDX-License-Identifier: MIT
// Microbenchmark of fold_char alone: folds each corpus file named on the
// command line into an in-memory buffer and reports bytes per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "line_folder.h"

namespace {

std::string read_file(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void fold_corpus(benchmark::State& state, const std::string& corpus) {
  // Folding adds at most one LF per ten input bytes (ten tabs fill a line).
  std::vector<char> output(corpus.size() * 2 + 1);
  for (auto _ : state) {
    char* end = output.data();
    line_folder folder;
    for (const char c : corpus) {
      folder.fold_char(static_cast<unsigned char>(c),
                       [&end](int b) { *end++ = static_cast<char>(b); });
    }
    benchmark::DoNotOptimize(end);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(corpus.size()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<std::string> corpora;
  corpora.reserve(static_cast<std::size_t>(argc));  // registered benchmarks keep references
  for (int i = 1; i < argc; ++i) {
    corpora.push_back(read_file(argv[i]));
    const std::string path = argv[i];
    const std::string name = path.substr(path.find_last_of('/') + 1);
    // Google Benchmark takes the name as a std::string since 1.8, as a
    // const char* before; Debian 12 has 1.7.
    // NOLINTNEXTLINE(readability-redundant-string-cstr)
    benchmark::RegisterBenchmark(name.c_str(), fold_corpus, corpora.back());
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
