# SPDX-License-Identifier: MIT
"""Tests of the built hem executable as a process: bytes in, bytes out, status.

With --wine, HEM is hem.exe, run under Wine in a prefix of the run's own, and
the expectations are those of the Windows runtime's text-mode streams;
FIXTURE is tests/read_only_console.cpp built for Windows. With --runner, HEM
is a program for another processor, run under COMMAND (an emulator and its
options). Every run also checks that nothing reaches standard error. Every
class of tests is collected: those that do not apply to the platform are
reported as skipped, with the reason.
"""
import fcntl
import functools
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "scripts"))
import tool  # noqa: E402

HEM = None  # set from the command line
WINE = None  # a tool.Wine, when testing hem.exe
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


def under_wine():
    return WINE is not None


def natively():
    return WINE is None


class HemTestCase(unittest.TestCase):
    def __init_subclass__(cls, **kwargs):
        # A test is made again from its start when Wine itself failed to
        # start hem.exe in it.
        super().__init_subclass__(**kwargs)
        for name, test in list(vars(cls).items()):
            if name.startswith("test") and callable(test):
                setattr(cls, name, functools.wraps(test)(
                    lambda self, test=test: tool.retried(lambda: test(self))))

    def environment(self, debug=None):
        """The environment of a run of hem: under Wine, the prefix's, with
        WINEDEBUG set to the channels `debug` when given."""
        if WINE is None:
            return None
        return WINE.environment(debug) if debug else WINE.env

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
            env=env or self.environment(),
            timeout=120,
        )
        if WINE:
            WINE.check_started(proc.returncode, proc.stderr)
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


@tool.runs_if(natively, "Windows text mode translates CR LF and Ctrl-Z")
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


@tool.runs_if(under_wine, "text mode is the Windows runtime's")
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


@tool.runs_if(natively, "closed descriptors, strace and SIGPIPE are Linux's")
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
                                   env=WINE.environment("trace+console"))
        os.close(self.terminal)
        return process

    @staticmethod
    def ended(process, trace):
        """Waits for process to end: (its status, its trace)."""
        status = process.wait(timeout=120)
        trace.seek(0)
        log = trace.read()
        WINE.check_started(status, log)
        return status, log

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


@tool.runs_if(under_wine, "character devices without a buffer are msvcrt.dll's")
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
                                    stdout=stdout, stderr=trace, env=self.environment(channel),
                                    timeout=120).returncode
        with open(path, "rb") as trace:
            log = trace.read()
        WINE.check_started(status, log)
        return status, log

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
                shown = console.read(len(expected))
                if shown != expected and hem.poll() is not None:
                    Console.ended(hem, trace)  # did Wine start it at all?
                self.assertEqual(shown, expected,
                                 f"line {index} was not shown before the next was given")
            status, log = Console.ended(hem, trace)
            self.assertEqual(status, 0)
            self.assertEqual(console.read(), expected)
            writes = traced_console_writes(log)
        self.assertGreater(writes, 0, "Wine's trace shows no write to the console")
        self.assertLessEqual(writes, expected.count(b"\n") + 1, "more writes than lines")

    def test_failing_console_write(self):
        # Input that ends in LF has no last flush to fail as well: only the
        # failed flush at a line feed can give status 1.
        for data in (b"y" * 100_000, b"y\n" * 50_000):
            with self.subTest(last_byte=data[-1:]):
                fd = self.input_file(data)
                console = Console(self)
                with open(os.path.join(self.tmp, "trace"), "wb+") as trace:
                    hem = console.start([*RUNNER, READ_ONLY_CONSOLE, HEM], fd, trace)
                    console.read()
                    status, log = Console.ended(hem, trace)
                self.assertEqual(status, 1)
                self.assertGreater(traced_console_writes(log), 0, "nothing was written")
                self.assert_read_to_end(fd, len(data))


def set_up(args):
    global HEM, WINE, READ_ONLY_CONSOLE, RUNNER
    HEM = args.hem
    if args.wine:
        loader, READ_ONLY_CONSOLE = args.wine
        WINE = tool.Wine(loader)
        RUNNER = [WINE.loader]
    elif args.runner:
        RUNNER = shlex.split(args.runner)


if __name__ == "__main__":
    parser = tool.Parser(__doc__)
    platform = parser.add_mutually_exclusive_group()
    platform.add_argument("--wine", nargs=2, metavar=("WINE64", "FIXTURE"),
                          type=tool.existing_file,
                          help="hem.exe runs under Wine's loader WINE64; FIXTURE gives it a "
                          "console that refuses writes")
    platform.add_argument("--runner", metavar="COMMAND",
                          help="the emulator, with its options, for a cross-built hem")
    parser.add_argument("hem", metavar="HEM", type=tool.existing_file, help="the hem to test")
    tool.test_main(parser, set_up)
