# SPDX-License-Identifier: MIT
"""What the README and the man page tell a user of hem, held to the hem
under test: each command that can run here is taken from the document
itself and run as it stands by sh, in a scratch folder with the files it
names and the hem under test first on PATH, and must do what the text says
of it; the man page's width and tab stops are those that hem folds at.

  /usr/bin/python3 -B -m pytest tests/documents_test.py --hem HEM

Left to reading, as they cannot run here: `git log | hem | less` and
`hem < server.log | less`, whose pager waits for a reader; the Quick start
and the install commands, which the fresh Debian steps run; the commands of
docs/scaling.md, which tests/scaling_test.py runs; and README.txt, for
Windows, whose lines rest on the Wine suite's text mode.
"""
import os
import pty
import re
import shlex
import signal
import subprocess
import time

import pytest

import tool

README = os.path.join(tool.ROOT, "README.md")
MAN_PAGE = os.path.join(tool.ROOT, "docs", "hem.1")


def text_of(document):
    """The document's text: the man page without its requests and escapes."""
    with open(document, encoding="utf-8") as f:
        text = f.read()
    if document != MAN_PAGE:
        return text
    lines = [re.sub(r"^\.[A-Z]+ ?", "", line) for line in text.splitlines()
             if not line.startswith('.\\"')]
    return "\n".join(lines).replace("\\-", "-").replace('"', "")


def commands(document):
    """Every command that the document shows: each line of its code blocks
    (of a console block, the lines after its prompt), its inline code, and
    the man page's bold text."""
    text = text_of(document)
    if document == MAN_PAGE:
        with open(document, encoding="utf-8") as f:
            roff = f.read()
        roff = roff.replace("\\-", "-")
        blocks = re.findall(r"^\.EX\n(.*?)^\.EE", roff, re.M | re.S)
        # .B sets its words in bold, .BR its first word alone, the rest roman.
        bold = [" ".join(words[:1] if request == "BR" else words)
                for request, words in ((request, shlex.split(rest)) for request, rest in
                                       re.findall(r"^\.(BR?) (.+)$", roff, re.M))]
        return [line for block in blocks for line in block.splitlines()] + bold
    found = []
    for block in re.findall(r"^```\w*\n(.*?)^```", text, re.M | re.S):
        found += [line.removeprefix("$ ") for line in block.splitlines()]
    prose = re.sub(r"^```.*?^```", "", text, flags=re.M | re.S)
    return found + [" ".join(code.split()) for code in re.findall(r"`([^`]+)`", prose)]


def command(document, start):
    """The one command of the document that begins with `start`."""
    found = {line for line in commands(document) if line.startswith(start)}
    assert len(found) == 1, f"{os.path.basename(document)} shows {found or 'none'} for {start}"
    return found.pop()


class Place:
    """A scratch folder, with the hem under test first on the PATH of what
    runs there."""

    def __init__(self, hem, folder):
        self.hem, self.folder = hem, folder
        self.env = dict(os.environ, PATH=os.path.dirname(hem) + os.pathsep + os.environ["PATH"])

    def write(self, name, data):
        with open(os.path.join(self.folder, name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(os.path.join(self.folder, name), "rb") as f:
            return f.read()

    def run(self, shown, **options):
        """The command run as it stands by sh, with nothing on its standard
        input: (status, output, errors)."""
        done = subprocess.run(["sh", "-c", shown], cwd=self.folder, env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                              **options)
        return done.returncode, done.stdout, done.stderr

    def folded(self, name):
        """What hem writes for the file `name` given on its standard input."""
        with open(os.path.join(self.folder, name), "rb") as f:
            return subprocess.run([self.hem], stdin=f, capture_output=True, check=True).stdout


@pytest.fixture
def place(hem, tmp_path):
    return Place(hem, str(tmp_path))


# Text of every kind that hem folds: long lines, tabs at the limit, a CR,
# letters beyond ASCII.
SAMPLE = ("a line of 100 letters " + "x" * 78 + "\n" + "\t" * 11 + "tabs\n" +
          "y" * 90 + "\rcr\n" + "Grüße, déjà vu " * 8 + "\n").encode()


def test_the_console_example(place):
    """The README's console block: each command and the output it shows."""
    with open(README, encoding="utf-8") as f:
        blocks = re.findall(r"^```console\n(.*?)^```", f.read(), re.M | re.S)
    assert blocks, "the README shows no console block"
    for block in blocks:
        for shown, output in re.findall(r"^\$ (.+)\n((?:[^$].*\n)*)", block, re.M):
            assert place.run(shown) == (0, output.encode(), b""), shown


@pytest.mark.parametrize("document, start, output", [
    pytest.param(README, "hem < notes.txt >", "folded.txt", id="README: a file into a file"),
    pytest.param(MAN_PAGE, "hem < notes.txt >", "notes.folded",
                 id="man page: a file into a file, or a message"),
])
def test_a_file_folded_into_a_file(place, document, start, output):
    place.write("notes.txt", SAMPLE)
    assert place.run(command(document, start)) == (0, b"", b"")
    assert place.read(output) == place.folded("notes.txt")


@pytest.mark.parametrize("document, start", [
    pytest.param(README, "iconv -f UTF-16", id="README"),
    pytest.param(MAN_PAGE, "iconv -f UTF-16", id="man page"),
])
def test_utf16_converted_first(place, document, start):
    """UTF-16 text converted to UTF-8 and folded, as the text says."""
    place.write("in.txt", SAMPLE.decode().encode("utf-16"))
    place.write("utf8.txt", SAMPLE)
    shown = command(document, start)
    status, output, errors = place.run(shown)
    if "> out.txt" in shown:
        output = place.read("out.txt")
    assert (status, output, errors) == (0, place.folded("utf8.txt"), b"")


@pytest.mark.parametrize("lines, broken", [
    pytest.param("é" * 30 + "\n" + "ü" * 40 + "\n", False, id="lines within 80 bytes"),
    pytest.param("x" + "é" * 45 + "\n", True, id="a break inside a character"),
])
def test_iconv_tells_whether_a_break_fell_inside_a_character(place, lines, broken):
    place.write("in.txt", lines.encode())
    place.write("folded.txt", place.folded("in.txt"))
    status, _, _ = place.run(command(README, "iconv -f UTF-8 -t UTF-8 folded.txt"))
    assert (status != 0) == broken


@pytest.mark.parametrize("document", [pytest.param(README, id="README"),
                                      pytest.param(MAN_PAGE, id="man page")])
def test_a_growing_log_watched_as_it_comes(place, document):
    """tail -f ... | stdbuf -oL hem | grep: each line shows as it comes."""
    shown = command(document, "tail -f app.log | stdbuf -oL hem")
    place.write("app.log", b"")
    watch = subprocess.Popen(["sh", "-c", shown], cwd=place.folder, env=place.env,
                             stdout=subprocess.PIPE, start_new_session=True)
    try:
        with open(os.path.join(place.folder, "app.log"), "ab") as log:
            log.write(b"INFO started\nERROR " + b"e" * 90 + b"\n")
        expected = b"ERROR " + b"e" * 74 + b"\n"
        got = b""
        deadline = time.monotonic() + 60
        while len(got) < len(expected) and time.monotonic() < deadline:
            got += os.read(watch.stdout.fileno(), 65536)
        assert got == expected, "the line did not show while the log was watched"
    finally:
        os.killpg(watch.pid, signal.SIGTERM)
        watch.wait()
        watch.stdout.close()


def test_an_endless_input_ends_with_its_reader(place):
    """yes | hem | head ends: hem ends by SIGPIPE when its reader goes."""
    status, output, errors = place.run(command(README, "yes | hem | head"))
    assert (status, output, errors) == (0, b"y\n" * 10, b"")


def test_a_file_name_is_not_read(place):
    """hem notes.txt reads the terminal, whose Ctrl-D ends the input."""
    place.write("notes.txt", SAMPLE)
    shown = command(README, "hem notes.txt")
    terminal, typed = pty.openpty()
    try:
        hem = subprocess.Popen(["sh", "-c", shown], cwd=place.folder, env=place.env,
                               stdin=typed, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(typed)
        os.write(terminal, b"typed\n\x04")
        output, errors = hem.communicate(timeout=60)
    finally:
        os.close(terminal)
    assert (hem.returncode, output, errors) == (0, b"typed\n", b"")


def test_the_man_page_gives_the_width_and_the_tab_stops(place):
    place.write("long", b"x" * 200)
    width = len(place.folded("long").split(b"\n")[0])
    place.write("tabs", b"\t" * 40)
    tab_stop = width // len(place.folded("tabs").split(b"\n")[0])
    text = " ".join(text_of(MAN_PAGE).split())
    widths = re.findall(r"(?:at|beyond|pass column) (\d+)", text)
    tab_stops = re.findall(r"every (\d+) columns", text)
    assert widths and tab_stops, "the man page names no width or no tab stops"
    assert {int(n) for n in widths} == {width}
    assert {int(n) for n in tab_stops} == {tab_stop}
