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

#include <cstdint>

inline constexpr int32_t LINE_WIDTH = 80;
inline constexpr int32_t TAB_WIDTH = 8;

struct line_folder {
  int32_t column = 0;

  // Hands `byte` (0 to 255, never EOF) to `sink`, preceded by an inserted LF
  // when the byte would pass LINE_WIDTH. `sink` is called as sink(int).
  template <typename Sink>
  void fold_char(int byte, Sink&& sink) {
    // The bytes with a meaning of their own are all <= CR, so a byte above CR
    // on a line with room left is the whole common case: one column more.
    if (byte > '\r' && column < LINE_WIDTH) [[likely]] {
      ++column;
    } else {
      column = advanced(column, byte);
      if (column > LINE_WIDTH) {
        sink('\n');
        // Only a byte met at LINE_WIDTH gets here, so what passed the limit
        // is exactly the byte's own width on the fresh line.
        column -= LINE_WIDTH;
      }
    }
    sink(byte);
  }

 private:
  // The column after `byte` if no break were inserted.
  static constexpr int32_t advanced(int32_t column, int byte) {
    switch (byte) {
      case '\r':
      case '\n':
        return 0;
      case '\t':
        return column + TAB_WIDTH - column % TAB_WIDTH;
      default:
        return column + 1;
    }
  }
};

#endif  // HEM_LINE_FOLDER_H_
