// SPDX-License-Identifier: MIT
// line_folder: decides where line feeds must be inserted so that no output
// line is wider than LINE_WIDTH columns.
//
// The folder sees the input one byte at a time and keeps one counter,
// `column`: the columns already used on the current output line. It is 0 at
// start and 0 <= column <= LINE_WIDTH after every byte. For each byte,
// fold_char hands the sink either the byte alone or an inserted LF followed by
// the byte, so the output is always the input with zero or more LFs inserted.
// There is no lookahead and no end-of-input step: nothing is ever appended.
//
//   CR     column back to 0; never breaks.
//   LF     column back to 0; never breaks, whatever the column.
//   HT     column to the next multiple of TAB_WIDTH; breaks first when met at
//          column LINE_WIDTH, and is then the first 8 columns of the new line.
//   other  one column (NUL, backspace and bytes above 127 alike); breaks
//          first when met at column LINE_WIDTH.
//
// The inserted break is always the single byte LF (10).
#ifndef HEM_LINE_FOLDER_H_
#define HEM_LINE_FOLDER_H_

#include <array>
#include <cstdint>

inline constexpr int32_t LINE_WIDTH = 80;
inline constexpr int32_t TAB_WIDTH = 8;

struct line_folder {
  int32_t column = 0;

  // Hands `byte` (0 to 255, never EOF) to `sink`, preceded by an inserted LF
  // when the byte would pass LINE_WIDTH. `sink` is called as sink(int).
  template <typename Sink>
  void fold_char(int byte, Sink&& sink) {
    if (column < common_limit[static_cast<unsigned char>(byte)]) [[likely]] {
      ++column;
    } else if (byte == '\t') {
      column = (column | (TAB_WIDTH - 1)) + 1;  // the next tab stop
      if (column > LINE_WIDTH) {
        // Met at LINE_WIDTH: the tab opens a new line and fills its first stop.
        sink('\n');
        column = TAB_WIDTH;
      }
    } else if (byte == '\n' || byte == '\r') {
      column = 0;
    } else {
      // An ordinary byte met at LINE_WIDTH opens a new line.
      sink('\n');
      column = 1;
    }
    sink(byte);
  }

 private:
  static_assert((TAB_WIDTH & (TAB_WIDTH - 1)) == 0, "tab stops are found by masking");

  // An ordinary byte takes one column while `column` is below LINE_WIDTH;
  // CR, LF and HT never take that path (their limit is 0). The lookup leaves
  // the common byte a single comparison.
  static constexpr std::array<int32_t, 256> common_limit = [] {
    std::array<int32_t, 256> limit{};
    limit.fill(LINE_WIDTH);
    limit['\t'] = limit['\n'] = limit['\r'] = 0;
    return limit;
  }();
};

#endif  // HEM_LINE_FOLDER_H_
