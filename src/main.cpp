// SPDX-License-Identifier: MIT
// hem: copies standard input to standard output, inserting a line feed
// wherever a line would pass 80 columns. Arguments are ignored; nothing is
// ever written to standard error. Exit status 0 when reading, writing and the
// final flush all succeeded, 1 otherwise.
#include <cstdio>

#include "line_folder.h"
#include "std_streams.h"

namespace {

// Reads `in` to its end (or its first error) and folds every byte into `sink`.
template <typename Sink>
void fold_stream(FILE* in, Sink sink) {
  line_folder folder;
  for (int byte; (byte = read_byte(in)) != EOF;) {
    folder.fold_char(byte, sink);
  }
}

}  // namespace

int main() {
  // Local copies of the stream pointers stay in registers: the stream's own
  // byte stores could otherwise alias the globals and force a reload per byte.
  FILE* const in = stdin;
  FILE* const out = stdout;

  if (must_flush_each_line(out)) [[unlikely]] {
    // A console: each line goes out whole when its LF is written. A failed
    // flush sets the stream's error indicator, which decides the status below.
    fold_stream(in, [out](int folded) {
      write_byte(folded, out);
      if (folded == '\n') (void)fflush(out);
    });
  } else {
    fold_stream(in, [out](int folded) { write_byte(folded, out); });
  }

  // A read or write error is final; the runtime still flushes what is left at
  // exit, but that flush cannot change the status.
  if (ferror(in) != 0 || ferror(out) != 0) {
    return 1;
  }
  return fflush(out) == EOF ? 1 : 0;
}
