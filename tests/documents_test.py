# SPDX-License-Identifier: MIT
"""What the README, the man page and the zip's README.txt tell a user of
hem, held to the hem under test: each command that can run here is taken
from the document itself and run as it stands, by sh in a scratch folder
with the files it names and the hem under test first on PATH, and must do
what the text says of it; the man page's width and tab stops are those that
hem folds at. With --wine, the Command Prompt lines of README.txt run so
under Wine's cmd, from a batch file, with hem.exe in the current folder, and
the width that hem.exe's version resource names is the one it folds at.

  /usr/bin/python3 -B -m pytest tests/documents_test.py --hem HEM
  /usr/bin/python3 -B -m pytest tests/documents_test.py --hem HEM.EXE --wine WINE64

Left to reading, as they cannot run here: `git log | hem | less` and
`hem < server.log | less`, whose pager waits for a reader; the Quick start
and the install commands, which the fresh Debian steps run; the commands of
docs/scaling.md, which tests/scaling_test.py runs; and README.txt's
PowerShell lines, which rest on Microsoft's own pages.
"""
import os
import pty
import re
import select
import shlex
import shutil
import signal
import subprocess
import time

import pytest

import harness

README = os.path.join(harness.ROOT, "README.md")
MAN_PAGE = os.path.join(harness.ROOT, "docs", "hem.1")
WINDOWS_README = os.path.join(harness.ROOT, "docs", "windows-readme.txt")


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
    if document == MAN_PAGE:
        with open(document, encoding="utf-8") as f:
            roff = f.read().replace("\\-", "-")
        blocks = re.findall(r"^\.EX\n(.*?)^\.EE", roff, re.M | re.S)
        # .B sets its words in bold, .BR its first word alone, the rest roman.
        bold = [" ".join(words[:1] if request == "BR" else words)
                for request, words in ((request, shlex.split(rest)) for request, rest in
                                       re.findall(r"^\.(BR?) (.+)$", roff, re.M))]
        return [line for block in blocks for line in block.splitlines()] + bold
    text = text_of(document)
    found = []
    for block in re.findall(r"^```\w*\n(.*?)^```", text, re.M | re.S):
        found += [line.removeprefix("$ ") for line in block.splitlines()]
    prose = re.sub(r"^```.*?^```", "", text, flags=re.M | re.S)
    return found + [" ".join(code.split()) for code in re.findall(r"`([^`]+)`", prose)]


def command(document, start):
    """The command of the document that is `start`, or else the one command
    that begins with it."""
    shown = commands(document)
    if start in shown:
        return start
    found = {line for line in shown if line.startswith(start)}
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

    def run(self, shown):
        """The command run as it stands by sh, with nothing on its standard
        input: (status, output, errors)."""
        done = subprocess.run(["sh", "-c", shown], cwd=self.folder, env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        return done.returncode, done.stdout, done.stderr

    def folded(self, name):
        """What hem writes for the file `name` given on its standard input."""
        with open(os.path.join(self.folder, name), "rb") as f:
            return subprocess.run([self.hem], stdin=f, capture_output=True, check=True).stdout


@pytest.fixture
def place(hem, native_hem, tmp_path):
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
    pytest.param(README, "hem < notes.txt > folded.txt", "folded.txt",
                 id="README: a file into a file"),
    pytest.param(MAN_PAGE, "hem < notes.txt > notes.folded ||", "notes.folded",
                 id="man page: a file into a file, or a message"),
    pytest.param(README, "hem < notes.txt > folded.txt &&", "notes.txt",
                 id="README: a file in its place"),
    pytest.param(MAN_PAGE, "hem < notes.txt > notes.folded &&", "notes.txt",
                 id="man page: a file in its place"),
])
def test_a_file_folded_into_a_file(place, document, start, output):
    place.write("notes.txt", SAMPLE)
    place.write("original.txt", SAMPLE)
    assert place.run(command(document, start)) == (0, b"", b"")
    assert place.read(output) == place.folded("original.txt")


@pytest.mark.parametrize("document", [pytest.param(README, id="README"),
                                      pytest.param(MAN_PAGE, id="man page")])
def test_the_output_is_emptied_before_hem_reads(place, document):
    """hem < notes.txt > notes.txt loses the text, as the warning says."""
    place.write("notes.txt", SAMPLE)
    assert place.run(command(document, "hem < notes.txt > notes.txt")) == (0, b"", b"")
    assert place.read("notes.txt") == b""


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
        while len(got) < len(expected) and select.select(
                [watch.stdout], [], [], max(0, deadline - time.monotonic()))[0]:
            chunk = os.read(watch.stdout.fileno(), 65536)
            if not chunk:
                break
            got += chunk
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


def named_widths(text):
    """The widths that a text names (at 80 columns, beyond 80 columns, pass
    column 80; column 0 is where a line starts) and its tab stops (every 8
    columns, a multiple of 8), as two sets."""
    text = " ".join(text.split())
    widths = re.findall(r"\b(?:at|beyond|past|pass)(?: column)? (\d+)", text)
    tab_stops = re.findall(r"\b(?:every (\d+) columns|multiple of (\d+))", text)
    return {int(n) for n in widths} - {0}, {int(a or b) for a, b in tab_stops}


def measured_widths(fold):
    """The width and the tab stop at which `fold`, a function from an input to
    what hem writes for it, folds: the length of the first line of 200
    bytes, and that over the tabs in the first line of 40 tabs. (hem.exe
    ends its lines with CR LF.)"""
    def first_line(data):
        return fold(data).split(b"\n")[0].removesuffix(b"\r")
    width = len(first_line(b"x" * 200))
    return width, width // len(first_line(b"\t" * 40))


@pytest.mark.parametrize("document", [pytest.param(README, id="README"),
                                      pytest.param(MAN_PAGE, id="man page")])
def test_the_width_and_the_tab_stops_are_hems(place, document):
    """Each width that the text names and each tab stop is the one that hem
    folds at."""
    def fold(data):
        place.write("input", data)
        return place.folded("input")
    width, tab_stop = measured_widths(fold)
    widths, tab_stops = named_widths(text_of(document))
    assert widths and tab_stops, "the text names no width or no tab stops"
    assert (widths, tab_stops) == ({width}, {tab_stop})


def test_the_width_in_hem_exes_description_is_hem_exes(hem, wine_prefix):
    """The FileDescription of hem.exe's version resource, which Windows shows
    in the file's properties, names the width that hem.exe folds at, and
    only tab stops that it keeps."""
    resource = subprocess.run([shutil.which("x86_64-w64-mingw32-windres"), "-i", hem, "-J",
                               "coff", "-O", "rc"], capture_output=True, text=True,
                              check=True).stdout
    description = re.search(r'VALUE "FileDescription", "([^"]*)"', resource)[1]

    def fold(data):
        done = harness.retried(lambda: wine_prefix.run(hem, input=data, stdout=subprocess.PIPE))
        assert done.returncode == 0
        return done.stdout
    width, tab_stop = measured_widths(fold)
    widths, tab_stops = named_widths(description)
    assert widths == {width} and tab_stops <= {tab_stop}, description


def command_prompt_lines():
    """README.txt's lines for the Command Prompt: the indented lines of its
    section, each without the words beside it that say what it does."""
    with open(WINDOWS_README, encoding="ascii") as f:
        text = f.read()
    section = text[text.index("In Command Prompt (cmd.exe)"):text.index("In PowerShell")]
    return [re.split(r"\s{2,}", line.strip())[0] for line in section.splitlines()
            if line.startswith("    ")]


def test_readme_txt_command_prompt_lines(hem, wine_prefix, runnable):
    """Each line in turn, from a batch file under Wine's cmd, with hem.exe in
    the current folder, where cmd finds it; then the same file on both sides
    of hem, which cmd must refuse without emptying it, and a program that it
    cannot find, whose output file it empties all the same."""
    folder = runnable("cmd")
    shutil.copy(hem, os.path.join(folder, "hem.exe"))
    text = b"a line of 100 letters " + b"x" * 78 + b"\r\n" + b"\t" * 11 + b"tabs\r\n"
    files = {"in.txt": text, "my notes.txt": text * 2, "notes.txt": text * 3,
             "same.txt": text, "emptied.txt": text}
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    lines = command_prompt_lines()
    assert "hem < in.txt > NUL" in lines, lines
    # After each line, its index and status.
    batch = ["@echo off", *(f"{line}\r\necho {index} %ERRORLEVEL% >> statuses.txt"
                           for index, line in enumerate(lines)),
             "hem < same.txt > same.txt", "nosuchprogram < in.txt > emptied.txt"]
    with open(os.path.join(folder, "lines.bat"), "w", newline="\r\n") as f:
        f.write("\n".join(batch) + "\n")

    def folded(data):
        done = wine_prefix.run(hem, input=data, stdout=subprocess.PIPE)
        assert done.returncode == 0
        return done.stdout

    def attempt():
        return wine_prefix.run("cmd", "/c", "lines.bat", cwd=folder, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE)
    done = harness.retried(attempt)

    def read(name):
        with open(os.path.join(folder, name), "rb") as f:
            return f.read()
    # What the console shows: type in.txt | hem, then hem < in.txt.
    assert done.stdout == folded(text) * 2
    assert read("out.txt") == folded(text)
    assert read("folded notes.txt") == folded(text * 2)
    assert read("notes.txt") == folded(text * 3), "not folded in its place"
    statuses = dict(line.split() for line in read("statuses.txt").decode().splitlines())
    assert statuses[str(lines.index("hem < in.txt > NUL"))] == "0"
    assert read("same.txt") == text, "the same file on both sides was changed"
    assert read("emptied.txt") == b""
