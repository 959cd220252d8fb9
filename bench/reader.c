/* SPDX-License-Identifier: MIT */
/* The reading end of the benchmark's pipeline: drains standard input in
 * 128 KiB blocks, as a consumer of hem's output would. */
#include <unistd.h>

int main(void) {
  static char block[128 * 1024];
  while (read(0, block, sizeof block) > 0) {
  }
  return 0;
}
