/* SPDX-License-Identifier: MIT */
/* The plain form of hem's folding rule: the same rule written the obvious
 * way, with the locking getchar and putchar. */
#include <stdio.h>

int main(void) {
  int column = 0;
  for (int byte; (byte = getchar()) != EOF;) {
    if (byte == '\r' || byte == '\n') {
      column = 0;
    } else if (byte == '\t') {
      column += 8 - column % 8;
      if (column > 80) {
        putchar('\n');
        column = 8;
      }
    } else if (++column > 80) {
      putchar('\n');
      column = 1;
    }
    putchar(byte);
  }
  return ferror(stdin) || ferror(stdout) || fflush(stdout) == EOF;
}
