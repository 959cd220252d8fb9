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
    // Every byte moves the column the same way, without a branch on its kind:
    // tabs and line ends are as cheap as letters, however they are mixed.
    const advance& rule = advances[static_cast<unsigned char>(byte)];
    column = (column + rule.step) & rule.mask;
    if (column > LINE_WIDTH) [[unlikely]] {
      // Past the limit (81, or 88 for a tab met at 80): the byte opens a new
      // line and keeps the columns it takes, 1 or 8.
      sink('\n');
      column -= LINE_WIDTH;
    }
    sink(byte);
  }

 private:
  static_assert((TAB_WIDTH & (TAB_WIDTH - 1)) == 0, "tab stops are found by masking");
  static_assert(LINE_WIDTH % TAB_WIDTH == 0, "a tab met at the limit overflows by TAB_WIDTH");

  // The new column is (column + step) & mask: an ordinary byte adds one; a
  // tab adds TAB_WIDTH and masks down to the stop; CR and LF mask to 0.
  struct advance {
    int32_t step;
    int32_t mask;
  };
  static constexpr std::array<advance, 256> advances = [] {
    std::array<advance, 256> table{};
    table.fill({.step = 1, .mask = -1});
    table['\t'] = {.step = TAB_WIDTH, .mask = -TAB_WIDTH};
    table['\n'] = table['\r'] = {.step = 0, .mask = 0};
    return table;
  }();
};

#endif  // HEM_LINE_FOLDER_H_
