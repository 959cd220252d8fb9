"""Tests of the built hem executable as a process: bytes in, bytes out, status.

Usage: process_test.py HEM [unittest options]
Every run also checks that nothing reaches standard error.
"""
import os
import signal
import subprocess
import sys
import tempfile
import unittest
import shutil

HEM = None  # set from the command line


def folded_x(n):
    """n ordinary bytes as hem must fold them: lines of 80, no LF at the end."""
    return b"\n".join(b"x" * min(80, n - i) for i in range(0, n, 80))


class HemTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="hem-test-")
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
            [*prefix, HEM, *args],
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
    CASES = [
        (b"", b""),
        (b"abc", b"abc"),
        (b"x" * 80 + b"\n", b"x" * 80 + b"\n"),
        (b"x" * 81 + b"\n", b"x" * 80 + b"\nx\n"),
        (b"x" * 161, folded_x(161)),
        (b"\t" * 11, b"\t" * 10 + b"\n\t"),
        (b"x" * 80 + b"\r\n", b"x" * 80 + b"\r\n"),
        (b"x" * 80 + b"\ry", b"x" * 80 + b"\ry"),
        (b"\0" * 81, b"\0" * 80 + b"\n\0"),
        (b"\xff" * 81 + b"\xff", b"\xff" * 80 + b"\n\xff\xff"),
        (b"\0\xff\x1a\n" + b"x" * 81, b"\0\xff\x1a\n" + b"x" * 80 + b"\nx"),
    ]

    def test_byte_exact(self):
        for data, expected in self.CASES:
            with self.subTest(data=data[:20]):
                self.assertEqual(self.fold(data), expected)

    def test_long_stream_crosses_buffer_boundaries(self):
        self.assertEqual(self.fold(b"x" * 1_000_003), folded_x(1_000_003))

    def test_arguments_change_nothing(self):
        data = b"x" * 100 + b"\n\t\ty\n"
        expected = self.fold(data)
        for args in (["-w", "10"], ["--help"], ["/nonexistent"], ["-"], [""]):
            with self.subTest(args=args):
                self.assertEqual(self.fold(data, args), expected)


class StatusTest(HemTestCase):
    BIG = 4 * 1024 * 1024

    def test_empty_input_succeeds(self):
        self.assertEqual(self.run_hem(self.input_file(b"")), (0, b""))

    def test_full_device_at_final_flush(self):
        with open("/dev/full", "wb") as full:
            status, _ = self.run_hem(self.input_file(b"small\n"), stdout=full)
        self.assertEqual(status, 1)

    def test_full_device_while_writing_still_reads_all(self):
        fd = self.input_file(b"y" * self.BIG)
        with open("/dev/full", "wb") as full:
            status, _ = self.run_hem(fd, stdout=full)
        self.assertEqual(status, 1)
        self.assert_read_to_end(fd, self.BIG)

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

    def test_read_error_keeps_earlier_output(self):
        strace = shutil.which("strace")
        self.assertIsNotNone(strace, "strace is needed to inject a read error")
        data = b"x" * 100_000
        path = os.path.join(self.tmp, "input")
        log = os.path.join(self.tmp, "strace.log")
        # Only reads of the input file count, so the loader's reads are left alone.
        prefix = [strace, "-qq", "-o", log, "-P", path, "-e", "trace=read",
                  "-e", "inject=read:error=EIO:when=2"]
        # A sanitizer build's leak check cannot run under a tracer.
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        status, output = self.run_hem(self.input_file(data), prefix=prefix, env=env)
        self.assertEqual(status, 1)
        with open(log) as f:
            self.assertIn("EIO", f.read(), "the read error was not injected")
        self.assertGreater(len(output), 0, "output before the error was lost")
        self.assertLess(len(output), len(data))
        self.assertTrue(folded_x(len(data)).startswith(output))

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


if __name__ == "__main__":
    HEM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
