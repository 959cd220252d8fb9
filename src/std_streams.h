// SPDX-License-Identifier: MIT
// Byte calls on the C runtime's buffered streams, in their lock-free forms,
// and the buffering of standard output. This is the one place where the
// platforms differ.
//
// hem is single-threaded, so it takes no stream lock per byte. These are the
// same streams, buffers and error indicators that getc and putc use; a write
// error is left for the caller to find with ferror at the end.
//
// must_flush_each_line(out) is called once, before the first byte is
// written. It gives `out` the buffer that its device needs, and returns true
// when the caller must then flush `out` at every LF: on a console, so that
// each line shows as soon as it is complete. Otherwise `out` is fully
// buffered, as a file or a pipe is, and needs nothing more.
#ifndef HEM_STD_STREAMS_H_
#define HEM_STD_STREAMS_H_

#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#define WIN32_LEAN_AND_MEAN  // the console calls alone, without a global `byte` type
#include <windows.h>

// msvcrt.dll's text-mode translation (CR LF in, LF out as CR LF, Ctrl-Z as end
// of input) happens below these calls, in the runtime's own reads and writes.
inline int read_byte(FILE* in) { return _getc_nolock(in); }
inline void write_byte(int byte, FILE* out) { (void)_putc_nolock(byte, out); }

// msvcrt.dll leaves a stream on a character device (a console, NUL, a serial
// port) without a buffer, so that every byte would be a WriteFile of its own,
// and its _IOLBF means full buffering. Such a device gets the buffer that a
// file's stream has; a console is told apart by its console mode.
inline bool must_flush_each_line(FILE* out) {
  const int fd = _fileno(out);
  if (_isatty(fd) == 0) return false;
  static char buffer[4096];  // msvcrt.dll's own size for a file's stream
  (void)setvbuf(out, buffer, _IOFBF, sizeof buffer);
  DWORD mode = 0;
  return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &mode) != 0;
}
#else
inline int read_byte(FILE* in) { return getc_unlocked(in); }
inline void write_byte(int byte, FILE* out) { (void)putc_unlocked(byte, out); }

// glibc line-buffers a terminal and fully buffers every other output itself.
constexpr bool must_flush_each_line(FILE* /*out*/) { return false; }
#endif

#endif  // HEM_STD_STREAMS_H_
