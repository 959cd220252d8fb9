/* SPDX-License-Identifier: MIT */
/* The floor of hem's design: a byte-at-a-time copy through the same lock-free
 * stream calls, with no folding at all. */
#include <stdio.h>

int main(void) {
  FILE *const in = stdin;
  FILE *const out = stdout;
  for (int byte; (byte = getc_unlocked(in)) != EOF;) {
    putc_unlocked(byte, out);
  }
  return ferror(in) || ferror(out) || fflush(out) == EOF;
}
