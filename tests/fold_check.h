// SPDX-License-Identifier: MIT
// check_folding: judges a folded output against its input from the bytes
// alone, without asking the folder anything.
//
// It accepts `output` exactly when it is `input` with line feeds inserted
// such that (a) removing them gives back the input, (b) no output line is
// wider than LINE_WIDTH columns counted by the folding rules, and (c) every
// inserted line feed was due: the line before it plus the next input byte
// would not have fit. (b) and (c) together leave only one correct output.
// Returns an empty string when the output is correct, else what is wrong.
#ifndef HEM_TESTS_FOLD_CHECK_H_
#define HEM_TESTS_FOLD_CHECK_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "line_folder.h"

// The column after byte `b` met at `column`, with no break.
inline int32_t column_after(int32_t column, unsigned char b) {
  if (b == '\r' || b == '\n') return 0;
  if (b == '\t') return (column / TAB_WIDTH + 1) * TAB_WIDTH;
  return column + 1;
}

inline std::string check_folding(std::string_view input, std::string_view output) {
  std::size_t next = 0;  // the next input byte still to be found in the output
  int32_t column = 0;
  for (std::size_t at = 0; at < output.size(); ++at) {
    const auto fault = [at](const char* what) {
      return std::string(what) + " at output byte " + std::to_string(at);
    };
    const auto b = static_cast<unsigned char>(output[at]);
    // An LF that the input does not have next is an inserted break: an
    // inserted LF is always followed by an input byte other than LF.
    if (b == '\n' && (next == input.size() || input[next] != '\n')) {
      if (next == input.size()) return fault("line feed appended at the end");
      if (column_after(column, static_cast<unsigned char>(input[next])) <= LINE_WIDTH) {
        return fault("break inserted though the next byte fit");
      }
      column = 0;
      continue;
    }
    if (next == input.size() || input[next] != output[at]) {
      return fault("output differs from the input");
    }
    ++next;
    column = column_after(column, b);
    if (column > LINE_WIDTH) return fault("line wider than the limit");
  }
  if (next != input.size()) return "output ends before the input does";
  return {};
}

#endif  // HEM_TESTS_FOLD_CHECK_H_
