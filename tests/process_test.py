# SPDX-License-Identifier: MIT
"""Tests of the built hem executable as a process: bytes in, bytes out, status.

Usage: process_test.py [--wine WINE64 --read-only-console FIXTURE | --runner COMMAND] HEM
                       [unittest options]
With --wine, HEM is hem.exe run under Wine, and the expectations are those of
the Windows runtime's text-mode streams; FIXTURE is tests/read_only_console.cpp
built for Windows. With --runner, HEM is a program for another processor, run
under COMMAND (an emulator and its options). Every run also checks that
nothing reaches standard error.
"""
import fcntl
import os
import pty
import re
import select
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

HEM = None  # set from the command line
WINE = None  # the wine64 loader, when testing hem.exe
READ_ONLY_CONSOLE = None  # the fixture that runs hem.exe on a console that refuses writes
RUNNER = []  # what HEM runs under: Wine, an emulator, or nothing
MIB = 1024 * 1024


def text_mode(data):
    """What a Windows text-mode stream writes for data: every LF as CR LF."""
    return data.replace(b"\n", b"\r\n") if WINE else data


def folded(line):
    """A line of ordinary bytes as hem must fold it: rows of 80, no LF at the end."""
    return b"\n".join(line[i:i + 80] for i in range(0, len(line), 80))


def folded_x(n):
    """n ordinary bytes as hem must fold them."""
    return folded(b"x" * n)


class HemTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)

    def input_file(self, data):
        """An open read-only descriptor on a file holding data, at offset 0."""
        path = os.path.join(self.tmp, "input")
        with open(path, "wb") as f:
            f.write(data)
        fd = os.open(path, os.O_RDONLY)
        self.addCleanup(os.close, fd)
        return fd

    def run_hem(self, stdin, args=(), stdout=subprocess.PIPE, preexec_fn=None, prefix=(),
                env=None):
        """Runs hem and returns (status, output); standard error must stay empty."""
        proc = subprocess.run(
            [*prefix, *RUNNER, HEM, *args],
            stdin=stdin,
            stdout=stdout,
            stderr=subprocess.PIPE,
            preexec_fn=preexec_fn,
            env=env,
            timeout=120,
        )
        self.assertEqual(proc.stderr, b"", "hem wrote to standard error")
        return proc.returncode, proc.stdout

    def fold(self, data, args=()):
        status, output = self.run_hem(self.input_file(data), args)
        self.assertEqual(status, 0)
        return output

    def assert_read_to_end(self, fd, size):
        self.assertEqual(os.lseek(fd, 0, os.SEEK_CUR), size, "input not read to its end")


class OutputTest(HemTestCase):
    # Inputs without CR LF and Ctrl-Z, which mean the same on every platform.
    CASES = [
        (b"", b""),
        (b"abc", b"abc"),
        (b"x" * 80 + b"\n", b"x" * 80 + b"\n"),
        (b"x" * 81 + b"\n", b"x" * 80 + b"\nx\n"),
        (b"x" * 161, folded_x(161)),
        (b"\t" * 11, b"\t" * 10 + b"\n\t"),
        (b"x" * 80 + b"\ry", b"x" * 80 + b"\ry"),
        (b"xxx\rxxx" + b"x" * 80, b"xxx\r" + b"x" * 80 + b"\nxxx"),
        (b"\0" * 81, b"\0" * 80 + b"\n\0"),
        (b"\xff" * 81 + b"\xff", b"\xff" * 80 + b"\n\xff\xff"),
        (b"\0\xff\x01\n" + b"x" * 81, b"\0\xff\x01\n" + b"x" * 80 + b"\nx"),
    ]

    def test_byte_exact(self):
        for data, expected in self.CASES:
            with self.subTest(data=data[:20]):
                self.assertEqual(self.fold(data), text_mode(expected))

    def test_long_stream_crosses_buffer_boundaries(self):
        self.assertEqual(self.fold(b"x" * 1_000_003), text_mode(folded_x(1_000_003)))

    def test_arguments_change_nothing(self):
        data = b"x" * 100 + b"\n\t\ty\n"
        expected = self.fold(data)
        for args in (["-w", "10"], ["--help"], ["/nonexistent"], ["-"], [""]):
            with self.subTest(args=args):
                self.assertEqual(self.fold(data, args), expected)


class PosixOutputTest(HemTestCase):
    """Without text mode, CR LF and Ctrl-Z are bytes like others."""

    def test_bytes_are_copied_untranslated(self):
        for data, expected in [
            (b"x" * 80 + b"\r\n", b"x" * 80 + b"\r\n"),
            (b"x" * 81 + b"\r\n", b"x" * 80 + b"\nx\r\n"),
            (b"a\x1ab" + b"x" * 80, b"a\x1ab" + b"x" * 77 + b"\nxxx"),
        ]:
            with self.subTest(data=data[:20]):
                self.assertEqual(self.fold(data), expected)


class TextModeTest(HemTestCase):
    """Windows text mode: CR LF reads as LF, LF writes as CR LF, Ctrl-Z ends the input."""

    def test_text_mode_translation(self):
        for data, expected in [
            (b"x" * 80 + b"\r\n", b"x" * 80 + b"\r\n"),
            (b"x" * 81 + b"\r\n", b"x" * 80 + b"\r\nx\r\n"),
            (b"a\r\nb\r\n", b"a\r\nb\r\n"),
            (b"a\nb", b"a\r\nb"),
            # A lone CR is kept and still brings the count back to 0.
            (b"x" * 80 + b"\ry", b"x" * 80 + b"\ry"),
            (b"\r\r\n", b"\r\r\n"),
            # Ctrl-Z ends the input; what follows it is never read.
            (b"ab\x1a" + b"x" * 100, b"ab"),
            (b"x" * 81 + b"\x1a\n", b"x" * 80 + b"\r\nx"),
        ]:
            with self.subTest(data=data[:20]):
                self.assertEqual(self.fold(data), expected)

    def test_cr_lf_across_the_read_buffer(self):
        # CR LF pairs at every offset near the runtime's 4 KiB buffer edge.
        data = b"".join(b"y" * n + b"\r\n" for n in range(4000, 4200))
        expected = b"".join(text_mode(folded_x(n).replace(b"x", b"y")) + b"\r\n"
                            for n in range(4000, 4200))
        self.assertEqual(self.fold(data), expected)


class StatusTest(HemTestCase):
    BIG = 4 * MIB  # far more than a stream buffer, so that writes fail before the end

    def test_empty_input_succeeds(self):
        self.assertEqual(self.run_hem(self.input_file(b"")), (0, b""))

    def test_full_device_at_final_flush(self):
        with open("/dev/full", "wb") as full:
            status, _ = self.run_hem(self.input_file(b"small\n"), stdout=full)
        self.assertEqual(status, 1)

    def test_full_device_while_writing_still_reads_all(self):
        size = self.BIG
        fd = self.input_file(b"y" * size)
        with open("/dev/full", "wb") as full:
            status, _ = self.run_hem(fd, stdout=full)
        self.assertEqual(status, 1)
        self.assert_read_to_end(fd, size)


class PosixStatusTest(HemTestCase):
    BIG = 4 * MIB

    def test_standard_output_closed(self):
        status, _ = self.run_hem(self.input_file(b"text\n"), stdout=None,
                                 preexec_fn=lambda: os.close(1))
        self.assertEqual(status, 1)

    def test_standard_input_closed(self):
        status, output = self.run_hem(None, preexec_fn=lambda: os.close(0))
        self.assertEqual((status, output), (1, b""))

    def test_directory_as_input(self):
        fd = os.open(self.tmp, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, fd)
        self.assertEqual(self.run_hem(fd), (1, b""))

    def run_with_injected_error(self, call, path, stdin, stdout=subprocess.PIPE):
        """Runs hem under strace, which fails the second `call` (read or write)
        on the file at `path` with EIO; calls on other files, such as the
        loader's, are left alone. Returns (status, output, strace's log)."""
        strace = shutil.which("strace")
        self.assertIsNotNone(strace, "strace is needed to inject an I/O error")
        log = os.path.join(self.tmp, "strace.log")
        prefix = [strace, "-qq", "-o", log, "-P", path, "-e", f"trace={call}",
                  "-e", f"inject={call}:error=EIO:when=2"]
        # A sanitizer build's leak check cannot run under a tracer.
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        status, output = self.run_hem(stdin, stdout=stdout, prefix=prefix, env=env)
        with open(log) as f:
            traced = f.read()
        self.assertIn("EIO", traced, f"the {call} error was not injected")
        return status, output, traced

    def test_read_error_keeps_earlier_output(self):
        data = b"x" * 100_000
        fd = self.input_file(data)
        status, output, _ = self.run_with_injected_error("read", os.path.join(self.tmp, "input"),
                                                         fd)
        self.assertEqual(status, 1)
        self.assertGreater(len(output), 0, "output before the error was lost")
        self.assertLess(len(output), len(data))
        self.assertTrue(folded_x(len(data)).startswith(output))

    def test_write_error_is_not_hidden_by_later_writes(self):
        # The second write of the output fails and those after it succeed: the
        # bytes of that write are lost, yet the final flush succeeds, so only
        # the stream's error indicator can tell. Numbered words, so that the
        # lost bytes can be placed exactly.
        data = b"".join(b"%d\t" % i for i in range(30_000))
        expected = self.fold(data)
        fd = self.input_file(data)
        path = os.path.join(self.tmp, "output")
        with open(path, "wb") as out:
            status, _, traced = self.run_with_injected_error("write", path, fd, stdout=out)
        self.assertEqual(status, 1)
        self.assert_read_to_end(fd, len(data))
        writes = re.findall(r"^write\(1, .*, (\d+)\) = (.+)$", traced, re.M)
        self.assertGreater(len(writes), 2, "no write followed the failed one")
        self.assertTrue(writes[1][1].startswith("-1 EIO"), writes[1])
        for size, result in writes[:1] + writes[2:]:
            self.assertEqual(result, size, "a write other than the second did not succeed")
        # What the runtime drops besides the failed write's bytes (glibc also
        # drops the byte whose putc made that write) is its own affair; what
        # was written before stays, and what follows is the true tail.
        written, lost = int(writes[0][0]), int(writes[1][0])
        with open(path, "rb") as f:
            output = f.read()
        self.assertEqual(output[:written], expected[:written])
        self.assertTrue(expected.endswith(output[written:]))
        self.assertGreaterEqual(len(expected) - len(output), lost)

    def closed_pipe(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        self.addCleanup(os.close, write_end)
        return write_end

    def test_closed_pipe_with_sigpipe_ignored(self):
        fd = self.input_file(b"y" * self.BIG)
        status, _ = self.run_hem(
            fd, stdout=self.closed_pipe(),
            preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
        self.assertEqual(status, 1)
        self.assert_read_to_end(fd, self.BIG)

    def test_closed_pipe_with_default_sigpipe_ends_by_signal(self):
        status, _ = self.run_hem(self.input_file(b"y" * self.BIG), stdout=self.closed_pipe())
        self.assertEqual(status, -signal.SIGPIPE)


# A stream buffer of msvcrt.dll: what it gives a file, and hem.exe a device.
STREAM_BUFFER = 4096
# What Wine's console sends a terminal besides the text: control sequences,
# and the CR that the terminal's own line discipline puts before each LF.
CONSOLE_CODES = re.compile(rb"\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07]*\x07|\r")


def traced_writes(trace):
    """The sizes of the WriteFile calls in a log of Wine's trace+file channel."""
    return [int(size) for size in re.findall(rb":trace:file:WriteFile \S+ \S+ (\d+) ", trace)]


def relayed_stream_writes(trace):
    """How often, in a log of Wine's relay channel, the program asked
    msvcrt.dll to write out a stream's buffer: _flsbuf, which the byte calls
    make when the buffer is full (or for every byte, when there is none), and
    fflush."""
    return len(re.findall(rb":Call msvcrt\.(?:_flsbuf|fflush)\(", trace))


def traced_console_writes(trace):
    """The number of writes to a console in a log of Wine's trace+console channel."""
    return len(re.findall(rb":trace:console:WriteConsoleW ", trace))


class Console:
    """A pseudo-terminal, which Wine makes the console of a program whose
    standard output it is, and the text that the console shows on it."""

    def __init__(self, test):
        self.master, self.terminal = pty.openpty()
        test.addCleanup(os.close, self.master)
        # Wide and tall enough that no line wraps and nothing scrolls.
        fcntl.ioctl(self.terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 60, 200, 0, 0))
        self.received = b""

    def start(self, command, stdin, trace):
        """Starts command on the console, with Wine's trace+console log in trace."""
        process = subprocess.Popen(command, stdin=stdin, stdout=self.terminal, stderr=trace,
                                   env=dict(os.environ, WINEDEBUG="trace+console"))
        os.close(self.terminal)
        return process

    def text(self):
        return CONSOLE_CODES.sub(b"", self.received)

    def read(self, size=None, seconds=60):
        """Reads until the text is `size` bytes long or longer, or, without a
        size, until the console is closed; returns the text."""
        deadline = time.monotonic() + seconds
        while size is None or len(self.text()) < size:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                break
            try:
                chunk = os.read(self.master, 65536)
            except OSError:  # EIO: the console has closed the terminal
                break
            self.received += chunk
        return self.text()


class DeviceTest(HemTestCase):
    """hem.exe on character devices, which msvcrt.dll itself leaves without a
    buffer: NUL gets the buffer of a file, a console gets each line in one
    write as soon as it is complete. Wine's traces count the writes."""

    # Lines of every length up to 199 bytes, folded and not, over 1 MiB.
    LINES = [b"w" * (n % 200) + b"\n" for n in range(12_000)]
    INPUT = b"".join(LINES)
    OUTPUT = b"".join(folded(line) for line in LINES)

    def traced(self, channel, stdout, data=INPUT):
        """Runs hem.exe on data with Wine's trace channel on: (status, trace)."""
        path = os.path.join(self.tmp, "trace")
        with open(path, "wb") as trace:
            status = subprocess.run([*RUNNER, HEM], stdin=self.input_file(data),
                                    stdout=stdout, stderr=trace,
                                    env=dict(os.environ, WINEDEBUG=channel),
                                    timeout=120).returncode
        with open(path, "rb") as trace:
            return status, trace.read()

    def test_nul_is_written_a_buffer_at_a_time(self):
        with open(os.devnull, "wb") as nul:
            status, trace = self.traced("+relay", nul)
        self.assertEqual(status, 0)
        writes = relayed_stream_writes(trace)
        self.assertGreater(writes, 0, "Wine's relay trace shows no write, not even the last flush")
        self.assertGreater(len(self.OUTPUT), MIB)
        self.assertLessEqual(writes, len(self.OUTPUT) // STREAM_BUFFER + 2)

    def test_nul_gets_the_writes_of_a_file(self):
        # Text mode turns each buffer into CR LF lines, which msvcrt.dll hands
        # the system in pieces of its own: the same pieces for NUL as for a
        # file. A tenth of the input shows them, and keeps a failure short.
        data = self.INPUT[:len(self.INPUT) // 10]
        with open(os.devnull, "wb") as nul:
            status, into_nul = self.traced("trace+file", nul, data)
        self.assertEqual(status, 0)
        with open(os.path.join(self.tmp, "output"), "wb") as file:
            status, into_file = self.traced("trace+file", file, data)
        self.assertEqual(status, 0)
        writes = traced_writes(into_file)
        self.assertGreater(len(writes), 1)
        self.assertEqual(traced_writes(into_nul), writes)

    def test_console_shows_each_line_when_it_is_complete(self):
        # No blanks or tabs: the console may draw those as cursor movements.
        lines = [b"first", b"0123456789" * 20, b"=" * 80, b"#" * 81, b"last"]
        console = Console(self)
        with open(os.path.join(self.tmp, "trace"), "wb+") as trace:
            hem = console.start([*RUNNER, HEM], subprocess.PIPE, trace)
            expected = b""
            for index, line in enumerate(lines):
                last = index == len(lines) - 1
                expected += folded(line) + (b"" if last else b"\n")
                if last:
                    # A partial last line shows when the input ends.
                    hem.stdin.write(line)
                    hem.stdin.close()
                else:
                    hem.stdin.write(line + b"\n")
                    hem.stdin.flush()
                self.assertEqual(console.read(len(expected)), expected,
                                 f"line {index} was not shown before the next was given")
            self.assertEqual(hem.wait(timeout=120), 0)
            self.assertEqual(console.read(), expected)
            trace.seek(0)
            writes = traced_console_writes(trace.read())
        self.assertGreater(writes, 0, "Wine's trace shows no write to the console")
        self.assertLessEqual(writes, expected.count(b"\n") + 1, "more writes than lines")

    def test_failing_console_write(self):
        size = 100_000
        fd = self.input_file(b"y" * size)
        console = Console(self)
        with open(os.path.join(self.tmp, "trace"), "wb+") as trace:
            hem = console.start([WINE, READ_ONLY_CONSOLE, HEM], fd, trace)
            console.read()
            self.assertEqual(hem.wait(timeout=120), 1)
            trace.seek(0)
            self.assertGreater(traced_console_writes(trace.read()), 0, "nothing was written")
        self.assert_read_to_end(fd, size)


def wine_server():
    """The wineserver that goes with WINE."""
    wineserver = os.path.join(os.path.dirname(WINE), "wineserver")
    return wineserver if os.access(wineserver, os.X_OK) else shutil.which("wineserver")


def start_wine(wineserver):
    """Creates the Wine prefix and keeps one wineserver for the whole run."""
    os.environ["WINESERVER"] = wineserver
    os.environ.setdefault("WINEDEBUG", "-all")
    os.makedirs(os.environ["WINEPREFIX"], exist_ok=True)
    # A server left over from an interrupted run would refuse a second one.
    subprocess.run([wineserver, "-k"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run([wineserver, "-p"], check=True)
    # The first start creates the prefix and talks about it. Wine's services
    # inherit the output and outlive wineboot, so it goes to a file, not a pipe.
    with tempfile.TemporaryFile() as log:
        boot = subprocess.run([WINE, "wineboot.exe", "--init"], stdin=subprocess.DEVNULL,
                              stdout=log, stderr=log)
        if boot.returncode != 0:
            log.seek(0)
            sys.exit("Wine cannot start here:\n" + log.read().decode(errors="replace"))


if __name__ == "__main__":
    if sys.argv[1] == "--wine":
        WINE = sys.argv.pop(2)
        RUNNER = [WINE]
        sys.argv.pop(1)
        if sys.argv[1] == "--read-only-console":
            READ_ONLY_CONSOLE = os.path.abspath(sys.argv.pop(2))
            sys.argv.pop(1)
    elif sys.argv[1] == "--runner":
        RUNNER = shlex.split(sys.argv.pop(2))
        sys.argv.pop(1)
    HEM = os.path.abspath(sys.argv.pop(1))
    # A run that is stopped (a time-out's SIGTERM, a closed terminal) ends as
    # one that is interrupted does: its Wine server and its folders go too.
    for stop in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(stop, signal.default_int_handler)
    # Every test's folder is made inside this one.
    tempfile.tempdir = tempfile.mkdtemp(prefix="hem-test-")
    wineserver = wine_server() if WINE else None
    try:
        if WINE:
            start_wine(wineserver)
            suites = ["OutputTest", "TextModeTest", "StatusTest", "DeviceTest"]
        else:
            suites = ["OutputTest", "PosixOutputTest", "StatusTest", "PosixStatusTest"]
        unittest.main(defaultTest=suites)
    finally:
        if wineserver:
            subprocess.run([wineserver, "-k"])
        shutil.rmtree(tempfile.tempdir)
