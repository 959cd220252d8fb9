# SPDX-License-Identifier: MIT
"""Streams of more than 4 GiB through hem, from a generator pipe into a
checking reader, never a file: no counter may wrap past 2^32 bytes unseen.

With --runner, HEM is a program for another processor, run under COMMAND,
and only the first stream runs: an emulator takes many times as long.
"""
import os
import shlex
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "scripts"))
import tool  # noqa: E402

HEM = None
RUNNER = []  # an emulator and its options, or nothing
TOTAL = 2**32 + 2**20  # past 2^32 bytes of input


def lines(data, width):
    """data cut into rows of `width` bytes, each followed by LF."""
    return b"".join(data[i:i + width] + b"\n" for i in range(0, len(data), width))


class HugeStreamTest(unittest.TestCase):
    def stream(self, unit_in, unit_out, last_out):
        """Feeds unit_in again and again, TOTAL bytes or just past them, and
        checks that every unit comes out as unit_out and the last as last_out."""
        units = -(-TOTAL // len(unit_in))
        hem = subprocess.Popen([*RUNNER, HEM], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

        def generate():
            try:
                for _ in range(units):
                    hem.stdin.write(unit_in)
            finally:
                hem.stdin.close()

        writer = threading.Thread(target=generate)
        writer.start()
        try:
            for index in range(units):
                expected = unit_out if index < units - 1 else last_out
                got = hem.stdout.read(len(expected))
                if got != expected:
                    self.fail(f"unit {index} of {units} differs from what is due")
            self.assertEqual(hem.stdout.read(), b"", "output goes on past the input")
        finally:
            hem.stdout.close()
            writer.join()
        self.assertEqual(hem.wait(), 0)

    def skip_under_an_emulator(self):
        if RUNNER:
            self.skipTest("one stream is enough under an emulator")

    def test_no_line_feed_at_all(self):
        # 80 KiB of varied bytes, none of them LF, CR or HT: one LF every 80.
        unit = bytes(b for b in range(256) if b not in b"\t\n\r") * 350
        unit = unit[: 80 * 1024]
        out = lines(unit, 80)
        self.stream(unit, out, out[:-1])

    def test_tabs_only(self):
        self.skip_under_an_emulator()
        # Ten tabs fill a line; the eleventh starts the next.
        unit = b"\t" * 81920
        out = lines(unit, 10)
        self.stream(unit, out, out[:-1])

    def test_carriage_return_every_79_bytes(self):
        self.skip_under_an_emulator()
        # The count never passes 78, so nothing is inserted at all.
        unit = (b"y" * 78 + b"\r") * 1024
        self.stream(unit, unit, unit)


def set_up(args):
    global HEM, RUNNER
    HEM = args.hem
    RUNNER = shlex.split(args.runner or "")


if __name__ == "__main__":
    parser = tool.Parser(__doc__)
    parser.add_argument("--runner", metavar="COMMAND",
                        help="the emulator, with its options, for a cross-built hem")
    parser.add_argument("hem", metavar="HEM", type=tool.existing_file, help="the hem to test")
    tool.test_main(parser, set_up)
