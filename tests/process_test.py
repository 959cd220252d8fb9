# SPDX-License-Identifier: MIT
"""Tests of the built hem executable as a process: bytes in, bytes out, status.

  /usr/bin/python3 -B -m pytest tests/process_test.py --hem HEM [--runner COMMAND]
  /usr/bin/python3 -B -m pytest tests/process_test.py --hem HEM.EXE --wine WINE64 \
      --console-fixture FIXTURE

With --wine, HEM.EXE runs under Wine in a prefix of the run's own, and the
expectations are those of the Windows runtime's text-mode streams; FIXTURE
is tests/read_only_console.cpp built for Windows. With --runner, HEM is a
program for another processor, run under COMMAND (an emulator and its
options). Every run also checks that nothing reaches standard error. Tests
that do not apply to the platform are reported as skipped, with the reason.
"""
import dataclasses
import os
import re
import select
import shutil
import signal
import subprocess
import time
import typing

import pytest

import harness


def folded(line):
    """A line of ordinary bytes as hem must fold it: rows of 80, no LF at the end."""
    return b"\n".join(line[i:i + 80] for i in range(0, len(line), 80))


def folded_x(n):
    """n ordinary bytes as hem must fold them."""
    return folded(b"x" * n)


class Hem:
    """The hem under test, with a scratch folder for its inputs."""

    def __init__(self, path, runner, wine_prefix, folder, cleanups):
        self.path, self.runner, self.wine_prefix = path, runner, wine_prefix
        self.folder, self.cleanups = folder, cleanups

    def text_mode(self, data):
        """What hem writes for data: under Windows text mode every LF as CR LF."""
        return data.replace(b"\n", b"\r\n") if self.wine_prefix else data

    def environment(self, debug=None):
        """The environment of a run: under Wine, the prefix's, with WINEDEBUG
        set to the channels `debug` when given."""
        if self.wine_prefix is None:
            return None
        return self.wine_prefix.environment(debug) if debug else self.wine_prefix.env

    def input_file(self, data, name="input"):
        """An open read-only descriptor on a file holding data, at offset 0."""
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(data)
        fd = os.open(path, os.O_RDONLY)
        self.cleanups.append(lambda: os.close(fd))
        return fd

    def run(self, stdin, args=(), stdout=subprocess.PIPE, preexec_fn=None, prefix=(),
            env=None):
        """Runs hem in the scratch folder and returns (status, output);
        standard error must stay empty. Under Wine, a run that Wine failed to
        start is made again."""
        def attempt():
            if isinstance(stdin, int) and os.path.isfile(f"/proc/self/fd/{stdin}"):
                os.lseek(stdin, 0, os.SEEK_SET)
            done = subprocess.run([*prefix, *self.runner, self.path, *args], stdin=stdin,
                                  stdout=stdout, stderr=subprocess.PIPE, preexec_fn=preexec_fn,
                                  env=env or self.environment(), cwd=self.folder, timeout=120)
            if self.wine_prefix:
                harness.Wine.check_started(done.returncode, done.stderr)
            return done
        done = harness.retried(attempt)
        assert done.stderr == b"", "hem wrote to standard error"
        return done.returncode, done.stdout

    def fold(self, data, args=()):
        status, output = self.run(self.input_file(data), args)
        assert status == 0
        return output


@pytest.fixture
def subject(hem, runner, request, tmp_path):
    cleanups = []
    prefix = request.getfixturevalue("wine_prefix") if request.config.getoption("wine") else None
    yield Hem(hem, runner, prefix, str(tmp_path), cleanups)
    for cleanup in cleanups:
        cleanup()


def assert_read_to_end(fd, size):
    assert os.lseek(fd, 0, os.SEEK_CUR) == size, "input not read to its end"


# Every byte but those that the folding rules or Windows text mode single
# out (tab, LF, CR and Ctrl-Z), once each, in one line.
EVERY_PLAIN_BYTE = bytes(byte for byte in range(256) if byte not in b"\t\n\r\x1a")

# Inputs without CR LF and Ctrl-Z, which mean the same on every platform.
BYTE_EXACT = [
    pytest.param(b"", b"", id="empty"),
    pytest.param(b"abc", b"abc", id="short line, nothing appended"),
    pytest.param(b"x" * 80 + b"\n", b"x" * 80 + b"\n", id="80 then LF"),
    pytest.param(b"x" * 81 + b"\n", b"x" * 80 + b"\nx\n", id="81 then LF"),
    pytest.param(b"x" * 161, folded_x(161), id="161"),
    pytest.param(b"\t" * 11, b"\t" * 10 + b"\n\t", id="eleventh tab breaks"),
    pytest.param(b"x" * 80 + b"\ry", b"x" * 80 + b"\ry", id="80, CR, byte: CR never breaks"),
    pytest.param(b"xxx\rxxx" + b"x" * 80, b"xxx\r" + b"x" * 80 + b"\nxxx",
                 id="CR restarts the count"),
    pytest.param(b"\0" * 81, b"\0" * 80 + b"\n\0", id="NUL is data"),
    pytest.param(b"\xff" * 81 + b"\xff", b"\xff" * 80 + b"\n\xff\xff", id="255 is data"),
    pytest.param(b"\0\xff\x01\n" + b"x" * 81, b"\0\xff\x01\n" + b"x" * 80 + b"\nx",
                 id="control bytes, then 81"),
    pytest.param(EVERY_PLAIN_BYTE, folded(EVERY_PLAIN_BYTE), id="every byte but 9, 10, 13 and 26"),
]


@pytest.mark.parametrize("data, expected", BYTE_EXACT)
def test_byte_exact(subject, data, expected):
    assert subject.fold(data) == subject.text_mode(expected)


def test_long_stream_crosses_buffer_boundaries(subject):
    assert subject.fold(b"x" * 1_000_003) == subject.text_mode(folded_x(1_000_003))


@pytest.mark.parametrize("args", [["-w", "10"], ["--help"], ["/nonexistent"], ["-"], [""],
                                  ["other.txt"], ["-w", "10", "other.txt"]],
                         ids=["-w 10", "--help", "a file that does not exist", "-",
                              "an empty argument", "a file that exists", "-w 10 and a file"])
def test_arguments_change_nothing(subject, args):
    # A file that exists in the folder where hem runs, which it must not read.
    with open(os.path.join(subject.folder, "other.txt"), "wb") as f:
        f.write(b"other text, " * 20 + b"\n")
    data = b"x" * 100 + b"\n\t\ty\n"
    assert subject.fold(data, args) == subject.fold(data)


@pytest.mark.usefixtures("native_hem")
@pytest.mark.parametrize("data, expected", [
    (b"x" * 80 + b"\r\n", b"x" * 80 + b"\r\n"),
    (b"x" * 81 + b"\r\n", b"x" * 80 + b"\nx\r\n"),
    (b"a\x1ab" + b"x" * 80, b"a\x1ab" + b"x" * 77 + b"\nxxx"),
], ids=["CR LF at 80", "CR LF at 81", "Ctrl-Z is data"])
def test_bytes_are_copied_untranslated(subject, data, expected):
    """Without text mode, CR LF and Ctrl-Z are bytes like others."""
    assert subject.fold(data) == expected


@pytest.mark.usefixtures("wine_prefix")
@pytest.mark.parametrize("data, expected", [
    pytest.param(b"x" * 80 + b"\r\n", b"x" * 80 + b"\r\n", id="CR LF at 80"),
    pytest.param(b"x" * 81 + b"\r\n", b"x" * 80 + b"\r\nx\r\n", id="CR LF at 81"),
    pytest.param(b"a\r\nb\r\n", b"a\r\nb\r\n", id="CR LF lines"),
    pytest.param(b"a\nb", b"a\r\nb", id="LF written as CR LF"),
    # A lone CR is kept and still brings the count back to 0.
    pytest.param(b"x" * 80 + b"\ry", b"x" * 80 + b"\ry", id="a lone CR is kept"),
    pytest.param(b"\r\r\n", b"\r\r\n", id="CR before CR LF"),
    # Ctrl-Z ends the input; what follows it is never read.
    pytest.param(b"ab\x1a" + b"x" * 100, b"ab", id="Ctrl-Z ends the input"),
    pytest.param(b"x" * 81 + b"\x1a\n", b"x" * 80 + b"\r\nx", id="Ctrl-Z after a break"),
])
def test_text_mode_translation(subject, data, expected):
    """Windows text mode: CR LF reads as LF, LF writes as CR LF, Ctrl-Z ends the input."""
    assert subject.fold(data) == expected


@pytest.mark.usefixtures("wine_prefix")
def test_cr_lf_across_the_read_buffer(subject):
    # CR LF pairs at every offset near the runtime's 4 KiB buffer edge.
    data = b"".join(b"y" * n + b"\r\n" for n in range(4000, 4200))
    expected = b"".join(subject.text_mode(folded_x(n).replace(b"x", b"y")) + b"\r\n"
                        for n in range(4000, 4200))
    assert subject.fold(data) == expected


# What is given to hem a piece at a time, and what more of its output must
# show before the next piece is given: each line as soon as it is complete,
# whether its line end is the input's own or one that hem inserts, as a
# short line, a long one, one of 80 and one of 81 do. The partial line left
# at the end shows when the input ends. No blanks or tabs, which a terminal
# may draw as cursor movements.
LIVE_PIECES = [
    (b"first\n", b"first\n"),
    (b"0123456789" * 20 + b"\n", folded(b"0123456789" * 20) + b"\n"),
    (b"=" * 80 + b"\n", b"=" * 80 + b"\n"),
    (b"#" * 81 + b"\n", b"#" * 80 + b"\n#\n"),
    (b"y" * 100, b"y" * 80 + b"\n"),  # no LF of the input's own
]
LIVE_REST = b"y" * 20


def watch_live(hem, shown):
    """Gives hem (a Popen with a stdin pipe) LIVE_PIECES, reading what
    `shown` (a Console or a Pipe) shows after each, and then ends its
    input. Returns what was shown in all, as it was expected."""
    expected = b""
    for index, (given, more) in enumerate(LIVE_PIECES):
        hem.stdin.write(given)
        hem.stdin.flush()
        expected += more
        assert shown.read(len(expected)) == expected, \
            f"piece {index} was not shown before the next was given"
    hem.stdin.close()
    expected += LIVE_REST
    assert shown.read(len(expected)) == expected, "the last line was not shown at the end"
    return expected


class Pipe:
    """hem's output into a pipe, read as it comes, as a Console is read."""

    def __init__(self, process):
        self.out, self.received = process.stdout, b""

    def read(self, size, seconds=60):
        """Reads until `size` bytes have come, the output ends or `seconds`
        pass; returns what came."""
        deadline = time.monotonic() + seconds
        while len(self.received) < size and \
                select.select([self.out], [], [], max(0, deadline - time.monotonic()))[0]:
            chunk = os.read(self.out.fileno(), 65536)
            if not chunk:
                break
            self.received += chunk
        return self.received


@pytest.mark.parametrize("output", ["terminal", "stdbuf"],
                         ids=["on a terminal", "stdbuf -oL into a pipe"])
def test_each_line_shows_before_the_input_ends(subject, output):
    """On a terminal, and into a pipe under stdbuf -oL, hem writes each line
    as soon as it is complete, for output that is watched as it comes."""
    if subject.wine_prefix:
        pytest.skip({"terminal": "Wine makes a terminal hem.exe's console, which TestDevice "
                                 "watches with Wine's trace",
                     "stdbuf": "stdbuf sets glibc's buffers, and hem.exe's are msvcrt.dll's"}
                    [output])
    if output == "stdbuf" and subject.runner:
        pytest.skip("stdbuf's library cannot load into a program for another processor")
    command = [*subject.runner, subject.path]
    if output == "terminal":
        shown = harness.Console(60, 200)
        subject.cleanups.append(shown.close)
        hem = shown.start(command, stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    else:
        hem = subprocess.Popen(["stdbuf", "-oL", *command], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        shown = Pipe(hem)
    try:
        watch_live(hem, shown)
        assert hem.wait(timeout=60) == 0
        assert hem.stderr.read() == b"", "hem wrote to standard error"
    finally:
        if hem.poll() is None:
            hem.kill()
            hem.wait()


MIB = 1024 * 1024
# Far more than a stream buffer, so that writes fail before the end.
BIG_INPUT = b"y" * (4 * MIB)


@dataclasses.dataclass(frozen=True)
class StatusCase:
    """A run of hem and the exit status that it must end with. Every case
    is made natively and for hem.exe under Wine: strace injects its errors
    into Wine's loader and what it starts as into a native hem, and a
    descriptor closed before Wine's loader starts is one that hem.exe can
    neither read nor write (the loader opens its working folder there). A
    run that reads a file without an injected read error, and ends by
    itself, must have read the file to its end."""
    status: int
    windows_status: int | None = None  # hem.exe's status, where it is another
    stdin: str = "file"   # a file holding data; "closed"; "directory"
    stdout: str = "pipe"  # "file"; "full" (/dev/full); "closed"; "closed_pipe" (no reader)
    data: bytes = b"text\n"
    sigpipe_ignored: bool = False
    injected: str = ""    # "read" or "write": strace fails the second such call on a file with EIO
    check: typing.Callable = None  # check(subject, case, run): what else the run must show


class Run(typing.NamedTuple):
    """What a run of a status case made: hem's status, its output (from a
    pipe or a file, else empty), and strace's log of the calls on hem's
    files where an error was injected (else empty)."""
    status: int
    output: bytes
    trace: str


def opened(subject, path, flags):
    """A descriptor on path, closed when the test ends."""
    fd = os.open(path, flags)
    subject.cleanups.append(lambda: os.close(fd))
    return fd


def closed_pipe(subject):
    """The write end of a pipe whose read end is closed."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    subject.cleanups.append(lambda: os.close(write_end))
    return write_end


INPUTS = {
    "file": lambda subject, case: subject.input_file(case.data),
    "closed": lambda subject, case: None,
    "directory": lambda subject, case: opened(subject, subject.folder,
                                              os.O_RDONLY | os.O_DIRECTORY),
}
OUTPUT_FILE = "output"
OUTPUTS = {
    "pipe": lambda subject: subprocess.PIPE,
    "file": lambda subject: opened(subject, os.path.join(subject.folder, OUTPUT_FILE),
                                   os.O_WRONLY | os.O_CREAT | os.O_TRUNC),
    "full": lambda subject: opened(subject, "/dev/full", os.O_WRONLY),
    "closed": lambda subject: None,
    "closed_pipe": closed_pipe,
}


def injecting(subject, call, streams):
    """The strace command that fails the second `call` (read or write) on the
    files of `streams` (descriptors) with EIO, and logs the reads and writes
    on them; calls on other files, such as the loader's, are left alone.
    -f follows Wine's loader into the threads and processes it starts."""
    strace = shutil.which("strace")
    assert strace, "strace is needed to inject an I/O error"
    # A pipe's link is no path, as "pipe:[1234]".
    paths = [os.readlink(f"/proc/self/fd/{fd}") for fd in streams if fd is not None and fd >= 0]
    return [strace, "-f", "-qq", "-o", os.path.join(subject.folder, "strace.log"),
            *(option for path in paths if path.startswith("/") for option in ("-P", path)),
            "-e", "trace=read,write", "-e", f"inject={call}:error=EIO:when=2"]


def run_status_case(subject, case):
    """Runs hem as case says: (its Run, the descriptor of its input)."""
    stdin, stdout = INPUTS[case.stdin](subject, case), OUTPUTS[case.stdout](subject)
    closed = [fd for fd, stream in ((0, case.stdin), (1, case.stdout)) if stream == "closed"]

    def before_hem():
        for fd in closed:
            os.close(fd)
        if case.sigpipe_ignored:
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    prefix = injecting(subject, case.injected, (stdin, stdout)) if case.injected else ()
    # A sanitizer build's leak check cannot run under a tracer.
    env = dict(subject.environment() or os.environ,
               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    status, output = subject.run(stdin, stdout=stdout, preexec_fn=before_hem, prefix=prefix,
                                 env=env)
    trace = ""
    if case.injected:
        with open(os.path.join(subject.folder, "strace.log")) as f:
            trace = f.read()
        assert "EIO" in trace, f"the {case.injected} error was not injected"
    if case.stdout == "file":
        with open(os.path.join(subject.folder, OUTPUT_FILE), "rb") as f:
            output = f.read()
    return Run(status, output or b"", trace), stdin


def writes_nothing(subject, case, run):
    assert run.output == b"", "hem wrote what it cannot have read"


def keeps_the_output_before_the_error(subject, case, run):
    whole = subject.text_mode(folded(case.data))
    assert len(run.output) > 0, "output before the error was lost"
    assert len(run.output) < len(whole)
    assert whole.startswith(run.output)


def a_write_fails_before_the_read(subject, case, run):
    failed = re.findall(r"^(?:\d+ +)?(read|write)\(.*\) += -1 (E[A-Z]+)", run.trace, re.M)
    assert failed[:1] == [("write", "ENOSPC")], "no write failed before the read error"
    assert ("read", "EIO") in failed


def loses_only_the_failed_write(subject, case, run):
    # The second write of the output fails and those after it succeed: the
    # bytes of that write are lost, yet the final flush succeeds, so only
    # the stream's error indicator can tell. The words are numbered, so that
    # the lost bytes can be placed exactly.
    writes = re.findall(r"^(?:\d+ +)?write\(\d+, .*, (\d+)\) += (.+)$", run.trace, re.M)
    assert len(writes) > 2, "no write followed the failed one"
    assert writes[1][1].startswith("-1 EIO"), writes[1]
    for size, result in writes[:1] + writes[2:]:
        assert result == size, "a write other than the second did not succeed"
    # What the runtime drops besides the failed write's bytes (glibc also
    # drops the byte whose putc made that write, msvcrt.dll the rest of the
    # buffer that it wrote in pieces) is its own affair; what was written
    # before stays, and what follows is the true tail.
    expected = subject.fold(case.data)
    written, lost = int(writes[0][0]), int(writes[1][0])
    assert run.output[:written] == expected[:written]
    assert expected.endswith(run.output[written:])
    assert len(expected) - len(run.output) >= lost


# strace injects the read and write errors.
STRACE = pytest.mark.packages("strace")
STATUS_CASES = [
    pytest.param(StatusCase(0, data=b""), id="empty > pipe"),
    pytest.param(StatusCase(1, stdout="full", data=b"small\n"),
                 id="line > full: the final flush fails"),
    pytest.param(StatusCase(1, stdout="full", data=BIG_INPUT),
                 id="4 MiB > full: writes fail, and reading goes on"),
    pytest.param(StatusCase(1, stdout="closed"), id="line > closed"),
    pytest.param(StatusCase(1, stdin="closed", check=writes_nothing), id="closed > pipe"),
    pytest.param(StatusCase(1, stdin="directory", check=writes_nothing), id="directory > pipe"),
    pytest.param(StatusCase(1, stdin="directory", stdout="full"), id="directory > full"),
    pytest.param(StatusCase(1, stdout="closed_pipe", data=BIG_INPUT, sigpipe_ignored=True),
                 id="4 MiB > closed_pipe, SIGPIPE ignored"),
    # Windows has no SIGPIPE: hem.exe finds the failed write at the end, as
    # any write error.
    pytest.param(StatusCase(-signal.SIGPIPE, windows_status=1, stdout="closed_pipe",
                            data=BIG_INPUT),
                 id="4 MiB > closed_pipe, SIGPIPE at its default"),
    pytest.param(StatusCase(1, data=b"x" * 100_000, injected="read",
                            check=keeps_the_output_before_the_error),
                 id="100 kB, its second read failing > pipe", marks=STRACE),
    # The first read fills a buffer, whose folded bytes overflow the output's
    # buffer, whose write fails; then the second read fails.
    pytest.param(StatusCase(1, stdout="full", data=b"x" * 100_000, injected="read",
                            check=a_write_fails_before_the_read),
                 id="100 kB, its second read failing > full: both fail", marks=STRACE),
    pytest.param(StatusCase(1, stdout="file", data=b"".join(b"%d\t" % i for i in range(30_000)),
                            injected="write", check=loses_only_the_failed_write),
                 id="numbered words > file, its second write failing", marks=STRACE),
]


@pytest.mark.parametrize("case", STATUS_CASES)
def test_exit_status(subject, case):
    run, stdin = run_status_case(subject, case)
    windows = subject.wine_prefix and case.windows_status is not None
    assert run.status == (case.windows_status if windows else case.status)
    if case.stdin == "file" and case.injected != "read" and run.status >= 0:
        assert_read_to_end(stdin, len(case.data))
    if case.check:
        case.check(subject, case, run)


# A stream buffer of msvcrt.dll: what it gives a file, and hem.exe a device.
STREAM_BUFFER = 4096


def relayed_stream_writes(trace):
    """How often, in a log of Wine's relay channel, the program asked
    msvcrt.dll to write out a stream's buffer: _flsbuf, which the byte calls
    make when the buffer is full (or for every byte, when there is none), and
    fflush."""
    return len(re.findall(rb":Call msvcrt\.(?:_flsbuf|fflush)\(", trace))


@pytest.mark.usefixtures("wine_prefix")
class TestDevice:
    """hem.exe's calls into msvcrt.dll, and its writes on character devices,
    which msvcrt.dll itself leaves without a buffer: NUL gets the buffer of a
    file, a console gets each line in one write as soon as it is complete.
    Wine's traces count the calls and the writes."""

    # Lines of every length up to 199 bytes, folded and not, over 1 MiB.
    LINES = [b"w" * (n % 200) for n in range(12_000)]
    INPUT = b"".join(line + b"\n" for line in LINES)
    OUTPUT = b"".join(folded(line) + b"\n" for line in LINES)

    @staticmethod
    def traced(subject, channel, stdout, data=INPUT):
        """Runs hem.exe on data with Wine's trace channel on: (status, trace)."""
        path = os.path.join(subject.folder, "trace")

        def attempt():
            with open(path, "wb") as trace:
                status = subprocess.run([*subject.runner, subject.path],
                                        stdin=subject.input_file(data), stdout=stdout,
                                        stderr=trace, env=subject.environment(channel),
                                        timeout=120).returncode
            with open(path, "rb") as trace:
                log = trace.read()
            harness.Wine.check_started(status, log)
            return status, log
        return harness.retried(attempt)

    def test_the_loop_calls_the_runtime_once_a_buffer(self, subject):
        # The lock-free byte calls read and write the runtime's buffers in
        # hem.exe's own loop, and call msvcrt.dll only to fill or empty a
        # buffer; getc and putc, which take the stream's lock, are calls of
        # their own for every byte.
        data = self.INPUT[:256 * 1024]
        path = os.path.join(subject.folder, "output")
        with open(path, "wb") as out:
            status, trace = self.traced(subject, "+relay", out, data)
        assert status == 0
        buffers = len(data) // STREAM_BUFFER + os.path.getsize(path) // STREAM_BUFFER + 2
        calls = len(re.findall(rb":Call msvcrt\.", trace))
        assert buffers < calls <= buffers + 64, "calls into msvcrt.dll beside one a buffer"

    def test_nul_is_written_a_buffer_at_a_time(self, subject):
        with open(os.devnull, "wb") as nul:
            status, trace = self.traced(subject, "+relay,trace+file", nul)
        assert status == 0
        # What reached NUL, which keeps nothing to read back, is all of the
        # output, in its CR LF lines: more than 1 MiB, so that a write a line
        # would pass the bound many times over.
        assert sum(harness.traced_writes(trace)) == len(subject.text_mode(self.OUTPUT)) > MIB
        writes = relayed_stream_writes(trace)
        assert writes > 0, "Wine's relay trace shows no write, not even the last flush"
        assert writes <= len(self.OUTPUT) // STREAM_BUFFER + 2

    def test_nul_gets_the_writes_of_a_file(self, subject):
        # Text mode turns each buffer into CR LF lines, which msvcrt.dll hands
        # the system in pieces of its own: the same pieces for NUL as for a
        # file. A tenth of the input shows them, and keeps a failure short.
        data = self.INPUT[:len(self.INPUT) // 10]
        with open(os.devnull, "wb") as nul:
            status, into_nul = self.traced(subject, "trace+file", nul, data)
        assert status == 0
        with open(os.path.join(subject.folder, "output"), "wb") as file:
            status, into_file = self.traced(subject, "trace+file", file, data)
        assert status == 0
        writes = harness.traced_writes(into_file)
        assert len(writes) > 1
        assert harness.traced_writes(into_nul) == writes

    @staticmethod
    def on_console(subject, command, stdin):
        """A Console, wide and tall enough that no line wraps and nothing
        scrolls, with command started on it: (console, process, trace file)."""
        console = harness.Console(60, 200)
        subject.cleanups.append(console.close)
        trace = open(os.path.join(subject.folder, "trace"), "wb+")
        subject.cleanups.append(trace.close)
        process = console.start(command, stdin=stdin, stderr=trace,
                                env=subject.environment("trace+console"))
        return console, process, trace

    @staticmethod
    def ended(process, trace):
        """Waits for process to end: (its status, its trace)."""
        status = process.wait(timeout=120)
        trace.seek(0)
        log = trace.read()
        harness.Wine.check_started(status, log)
        return status, log

    def test_console_shows_each_line_when_it_is_complete(self, subject):
        def attempt():
            console, hem, trace = self.on_console(subject, [*subject.runner, subject.path],
                                                  subprocess.PIPE)
            try:
                expected = watch_live(hem, console)
            except (AssertionError, BrokenPipeError):
                if hem.poll() is not None:
                    self.ended(hem, trace)  # did Wine start it at all?
                raise
            status, log = self.ended(hem, trace)
            return status, console.read(), expected, log
        status, shown, expected, log = harness.retried(attempt)
        assert status == 0
        assert shown == expected
        writes = harness.traced_console_writes(log)
        assert writes > 0, "Wine's trace shows no write to the console"
        assert writes <= expected.count(b"\n") + 1, "more writes than lines"

    @pytest.mark.parametrize("data", [b"y" * 100_000, b"y\n" * 50_000],
                             ids=["no final LF", "final LF"])
    def test_failing_console_write(self, subject, request, data):
        # Input that ends in LF has no last flush to fail as well: only the
        # failed flush at a line feed can give status 1.
        fixture = request.config.getoption("console_fixture")
        if not fixture:
            pytest.skip("needs --console-fixture")

        def attempt():
            fd = subject.input_file(data)
            console, hem, trace = self.on_console(subject, [*subject.runner, fixture,
                                                            subject.path], fd)
            console.read()
            return fd, self.ended(hem, trace)
        fd, (status, log) = harness.retried(attempt)
        assert status == 1
        assert harness.traced_console_writes(log) > 0, "nothing was written"
        assert_read_to_end(fd, len(data))
