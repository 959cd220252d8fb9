// SPDX-License-Identifier: MIT
// libFuzzer target: folds the fuzzer's bytes, keeps `column` within 0 to
// LINE_WIDTH after every byte, and judges the output from the bytes alone with
// the same checker as the property test.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fold_check.h"
#include "line_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string output;
  line_folder folder;
  for (std::size_t i = 0; i < size; ++i) {
    folder.fold_char(data[i], [&output](int b) { output.push_back(static_cast<char>(b)); });
    if (folder.column < 0 || folder.column > LINE_WIDTH) {
      std::fprintf(stderr, "column %d after a byte\n", static_cast<int>(folder.column));
      std::abort();
    }
  }
  const std::string fault = check_folding(input, output);
  if (!fault.empty()) {
    std::fprintf(stderr, "%s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
