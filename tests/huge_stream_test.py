# SPDX-License-Identifier: MIT
"""Streams of more than 4 GiB through hem, from a generator pipe into a
checking reader, never a file: no counter may wrap past 2^32 bytes unseen.

  /usr/bin/python3 -B -m pytest tests/huge_stream_test.py --hem HEM [--runner COMMAND]

With --runner, HEM is a program for another processor, run under COMMAND,
and only the first stream runs: an emulator takes many times as long.
"""
import subprocess
import threading

import pytest

TOTAL = 2**32 + 2**20  # past 2^32 bytes of input


def lines(data, width):
    """data cut into rows of `width` bytes, each followed by LF."""
    return b"".join(data[i:i + width] + b"\n" for i in range(0, len(data), width))


def stream(command, unit_in, unit_out, last_out):
    """Feeds unit_in to command again and again, TOTAL bytes or just past
    them, and checks that every unit comes out as unit_out and the last as
    last_out."""
    units = -(-TOTAL // len(unit_in))
    hem = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)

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
            if hem.stdout.read(len(expected)) != expected:
                pytest.fail(f"unit {index} of {units} differs from what is due")
        assert hem.stdout.read() == b"", "output goes on past the input"
    finally:
        hem.stdout.close()
        writer.join()
    assert hem.wait() == 0


@pytest.fixture
def command(hem, runner):
    return [*runner, hem]


@pytest.fixture
def not_emulated(runner):
    if runner:
        pytest.skip("one stream is enough under an emulator")


def test_no_line_feed_at_all(command):
    # 80 KiB of varied bytes, none of them LF, CR or HT: one LF every 80.
    unit = bytes(b for b in range(256) if b not in b"\t\n\r") * 350
    unit = unit[: 80 * 1024]
    out = lines(unit, 80)
    stream(command, unit, out, out[:-1])


@pytest.mark.usefixtures("not_emulated")
def test_tabs_only(command):
    # Ten tabs fill a line; the eleventh starts the next.
    unit = b"\t" * 81920
    out = lines(unit, 10)
    stream(command, unit, out, out[:-1])


@pytest.mark.usefixtures("not_emulated")
def test_carriage_return_every_79_bytes(command):
    # The count never passes 78, so nothing is inserted at all.
    unit = (b"y" * 78 + b"\r") * 1024
    stream(command, unit, unit, unit)
