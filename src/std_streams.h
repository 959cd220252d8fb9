// SPDX-License-Identifier: MIT
// Byte calls on the C runtime's buffered streams, in their lock-free forms.
//
// hem is single-threaded, so it takes no stream lock per byte. These are the
// same streams, buffers and error indicators that getc and putc use; a write
// error is left for the caller to find with ferror at the end. This is the one
// place where the platforms differ.
#ifndef HEM_STD_STREAMS_H_
#define HEM_STD_STREAMS_H_

#include <cstdio>

#if defined(_WIN32)
// msvcrt.dll's text-mode translation (CR LF in, LF out as CR LF, Ctrl-Z as end
// of input) happens below these calls, in the runtime's own reads and writes.
inline int read_byte(FILE* in) { return _getc_nolock(in); }
inline void write_byte(int byte, FILE* out) { (void)_putc_nolock(byte, out); }
#else
inline int read_byte(FILE* in) { return getc_unlocked(in); }
inline void write_byte(int byte, FILE* out) { (void)putc_unlocked(byte, out); }
#endif

#endif  // HEM_STD_STREAMS_H_
