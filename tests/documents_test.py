# SPDX-License-Identifier: MIT
"""What the README, the man page and the zip's README.txt tell a user of
hem, held to the hem under test. Each command that a document shows is
taken from the document itself and run as it stands: the README's and the
man page's by sh in a scratch folder with the files it names and the hem
under test first on PATH, the pagers' too (less, its output a pipe, copies
its input as cat does); with --wine, README.txt's Command Prompt lines, and
what its PowerShell lines hand to cmd, from a batch file under Wine's cmd,
with hem.exe in the current folder. Each claim that a document makes of hem
is read from the document and held to what hem does: its width and tab
stops, each folding rule at column 80, its exit statuses, that a write
error does not stop it, a line that fits in 80 columns, the key that ends
typed input, and the blocks that hem.exe writes. The README and the man
page speak of the native hem; README.txt, and the README's words on
Windows, of hem.exe, which the run with --wine holds them to, as it holds
the width that hem.exe's version resource names.

  /usr/bin/python3 -B -m pytest tests/documents_test.py --hem HEM
  /usr/bin/python3 -B -m pytest tests/documents_test.py --hem HEM.EXE --wine WINE64

Left to reading, as they cannot run here: the Quick start and the install
commands, which the fresh Debian steps run; the commands of
docs/scaling.md, which tests/scaling_test.py runs; the README's pipes into
Windows's more (hem < big | more, yes | hem | more); and README.txt's
PowerShell lines, but for what they hand to cmd, which rest on Microsoft's
own pages.
"""
import os
import pty
import re
import select
import shlex
import shutil
import signal
import stat
import subprocess
import termios
import threading
import time

import pytest

import harness

README = os.path.join(harness.ROOT, "README.md")
MAN_PAGE = os.path.join(harness.ROOT, "docs", "hem.1")
WINDOWS_README = os.path.join(harness.ROOT, "docs", "windows-readme.txt")
# The documents of each hem: the native hem's, and hem.exe's, which the
# README also speaks of.
NATIVE_DOCUMENTS = [pytest.param(README, id="README"), pytest.param(MAN_PAGE, id="man page")]
ALL_DOCUMENTS = [*NATIVE_DOCUMENTS, pytest.param(WINDOWS_README, id="README.txt")]
WINDOWS_DOCUMENTS = [pytest.param(README, id="README"),
                     pytest.param(WINDOWS_README, id="README.txt")]


def source_of(document):
    with open(document, encoding="utf-8") as f:
        return f.read()


def text_of(document):
    """The document's text: the man page without its requests and escapes."""
    text = source_of(document)
    if document != MAN_PAGE:
        return text
    lines = [re.sub(r"^\.[A-Z]+ ?", "", line) for line in text.splitlines()
             if not line.startswith('.\\"')]
    return "\n".join(lines).replace("\\-", "-").replace('"', "")


def prose_of(document):
    """The document's text on one line, its blanks and line ends one space."""
    return " ".join(text_of(document).split())


def section(document, title):
    """The source of the document's section `title`: in the README a `##`
    section, in the man page a `.SH` one, in README.txt one whose title is
    underlined with dashes."""
    heading = {README: rf"^## {title}\n", MAN_PAGE: rf"^\.SH {title}\n",
               WINDOWS_README: rf"^{title}\n-+\n"}[document]
    following = {README: r"^## ", MAN_PAGE: r"^\.SH ", WINDOWS_README: r"^\S[^\n]*\n-+\n"}[document]
    found = re.search(heading + rf"(.*?)(?={following}|\Z)", source_of(document), re.M | re.S)
    assert found, f"{os.path.basename(document)} has no section {title}"
    return found.group(1)


def commands(document):
    """Every command that the document shows: each line of its code blocks
    (of a console block, the lines after its prompt), its inline code, and
    the man page's bold text."""
    if document == MAN_PAGE:
        roff = source_of(document).replace("\\-", "-")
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
    runs there; what git and less read of the environment is left out, so
    that they do only what the command asks."""

    def __init__(self, hem, folder):
        self.hem, self.folder = hem, folder
        self.env = {name: value for name, value in os.environ.items()
                    if not name.startswith(("GIT_", "LESS"))}
        self.env.update(PATH=os.path.dirname(hem) + os.pathsep + os.environ["PATH"],
                        GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=os.devnull)
        self.sh = shutil.which("sh")

    def path(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def run(self, shown, path=None):
        """The command run as it stands by sh, with nothing on its standard
        input, and with `path` as its PATH when given: (status, output,
        errors)."""
        env = self.env if path is None else dict(self.env, PATH=path)
        done = subprocess.run([self.sh, "-c", shown], cwd=self.folder, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        return done.returncode, done.stdout, done.stderr

    def start(self, shown):
        """The command started by sh in a session of its own, its output a pipe."""
        return subprocess.Popen([self.sh, "-c", shown], cwd=self.folder, env=self.env,
                                stdout=subprocess.PIPE, start_new_session=True)

    def folded(self, data):
        """What hem writes for data."""
        return subprocess.run([self.hem], input=data, capture_output=True, check=True).stdout


@pytest.fixture
def place(hem, native_hem, tmp_path):
    return Place(hem, str(tmp_path))


class Subject:
    """The hem that a document speaks of, run by itself: the native hem, or
    hem.exe under Wine (`wine_prefix`); its input and output as a test
    gives them, its standard error empty."""

    def __init__(self, hem, wine_prefix, folder):
        self.hem, self.wine_prefix, self.folder = hem, wine_prefix, folder
        self.opened = []

    def input_file(self, data):
        """A read-only descriptor on a new file that holds data."""
        path = os.path.join(self.folder, f"input-{len(self.opened)}")
        with open(path, "wb") as f:
            f.write(data)
        self.opened.append(os.open(path, os.O_RDONLY))
        return self.opened[-1]

    def folder_input(self):
        """A descriptor on a folder, which hem cannot read."""
        self.opened.append(os.open(self.folder, os.O_RDONLY | os.O_DIRECTORY))
        return self.opened[-1]

    def run(self, stdin, stdout=subprocess.PIPE):
        """hem's (status, output), its input `stdin`: bytes, or a descriptor
        (a file's from its start); under Wine a run that Wine failed to
        start is made again."""
        if isinstance(stdin, bytes):
            stdin = self.input_file(stdin)

        def attempt():
            if stat.S_ISREG(os.fstat(stdin).st_mode):
                os.lseek(stdin, 0, os.SEEK_SET)
            if self.wine_prefix is None:
                return subprocess.run([self.hem], stdin=stdin, stdout=stdout,
                                      stderr=subprocess.PIPE, timeout=120)
            return self.wine_prefix.run(self.hem, stdin=stdin, stdout=stdout, timeout=120)
        done = harness.retried(attempt)
        assert done.stderr == b"", "hem wrote to standard error"
        return done.returncode, done.stdout

    def traced(self, data, stdout, channels):
        """hem.exe's (status, output, Wine's trace of `channels`) for data."""
        stdin = self.input_file(data)
        path = os.path.join(self.folder, "trace")

        def attempt():
            os.lseek(stdin, 0, os.SEEK_SET)
            with open(path, "wb") as trace:
                done = subprocess.run([self.wine_prefix.loader, self.hem], stdin=stdin,
                                      stdout=stdout, stderr=trace, timeout=120,
                                      env=self.wine_prefix.environment(channels))
            with open(path, "rb") as trace:
                log = trace.read()
            harness.Wine.check_started(done.returncode, log)
            return done.returncode, done.stdout, log
        return harness.retried(attempt)

    def lines(self, output):
        """hem's output with the line ends that hem.exe writes, CR LF, as LF."""
        return output.replace(b"\r\n", b"\n") if self.wine_prefix else output

    def close(self):
        for fd in self.opened:
            os.close(fd)


@pytest.fixture
def subjects(request, hem, tmp_path):
    """A function that gives the hem that documents speak of, a Subject:
    hem.exe for windows=True, else the native hem. The test is skipped
    where this run tests the other."""
    made = []

    def subject(windows):
        if windows:
            prefix = request.getfixturevalue("wine_prefix")
        else:
            request.getfixturevalue("native_hem")
            prefix = None
        made.append(Subject(hem, prefix, str(tmp_path)))
        return made[-1]
    yield subject
    for each in made:
        each.close()


# Text of every kind that hem folds: long lines, tabs at the limit, a CR,
# letters beyond ASCII.
SAMPLE = ("a line of 100 letters " + "x" * 78 + "\n" + "\t" * 11 + "tabs\n" +
          "y" * 90 + "\rcr\n" + "Grüße, déjà vu " * 8 + "\n").encode()


def test_the_console_example(place):
    """The README's console block: each command and the output it shows."""
    blocks = re.findall(r"^```console\n(.*?)^```", source_of(README), re.M | re.S)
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
    assert place.run(command(document, start)) == (0, b"", b"")
    assert place.read(output) == place.folded(SAMPLE)


@pytest.mark.parametrize("document, start", [
    pytest.param(README, "hem < notes.txt > folded.txt &&", id="README"),
    pytest.param(MAN_PAGE, "hem < notes.txt > notes.folded &&", id="man page"),
])
@pytest.mark.parametrize("case", ["hem fails", "hem is not found", "the input is missing"])
def test_a_file_in_its_place_stays_unless_hem_succeeds(place, document, start, case):
    """The fold-in-place recipe renames the folded file over the original
    only after hem succeeded: not when hem fails (its input is a folder),
    nor when the shell cannot find hem (PATH holds mv alone) or open the
    input."""
    path = None
    if case == "hem fails":
        os.mkdir(place.path("notes.txt"))
    elif case == "hem is not found":
        place.write("notes.txt", SAMPLE)
        path = place.path("bin")
        os.mkdir(path)
        os.symlink(shutil.which("mv"), os.path.join(path, "mv"))
    status, _, _ = place.run(command(document, start), path=path)
    assert status != 0
    if case == "hem fails":
        assert os.listdir(place.path("notes.txt")) == [], "the folded file was moved"
    elif case == "hem is not found":
        assert place.read("notes.txt") == SAMPLE
    else:
        assert not os.path.exists(place.path("notes.txt"))


@pytest.mark.parametrize("document, shown", [
    pytest.param(document, shown, id=f"{name}: {shown}")
    for document, name in ((README, "README"), (MAN_PAGE, "man page"))
    for shown in ("hem < notes.txt > notes.txt", "hem notes.txt > notes.txt")])
def test_the_output_is_emptied_before_hem_reads(place, document, shown):
    """The same file on both sides, or named as an argument, loses its
    text, as the warning says."""
    place.write("notes.txt", SAMPLE)
    assert place.run(command(document, shown)) == (0, b"", b"")
    assert place.read("notes.txt") == b""


@pytest.mark.parametrize("document, start", [
    pytest.param(README, "iconv -f UTF-16", id="README"),
    pytest.param(MAN_PAGE, "iconv -f UTF-16", id="man page"),
])
def test_utf16_converted_first(place, document, start):
    """UTF-16 text converted to UTF-8 and folded, as the text says."""
    place.write("in.txt", SAMPLE.decode().encode("utf-16"))
    shown = command(document, start)
    status, output, errors = place.run(shown)
    if "> out.txt" in shown:
        output = place.read("out.txt")
    assert (status, output, errors) == (0, place.folded(SAMPLE), b"")


@pytest.mark.parametrize("lines, broken", [
    pytest.param("é" * 30 + "\n" + "ü" * 40 + "\n", False, id="lines within 80 bytes"),
    pytest.param("x" + "é" * 45 + "\n", True, id="a break inside a character"),
])
def test_iconv_tells_whether_a_break_fell_inside_a_character(place, lines, broken):
    place.write("folded.txt", place.folded(lines.encode()))
    status, _, _ = place.run(command(README, "iconv -f UTF-8 -t UTF-8 folded.txt"))
    assert (status != 0) == broken


def test_a_short_line_with_tabs_is_broken(place):
    """The README's line of 18 bytes: nine tabs and seven letters bring "é"
    to column 80, and hem breaks it between its two bytes."""
    status, output, errors = place.run(command(README, "printf '\\t"))
    assert (status, output, errors) == (0, b"\t" * 9 + b"aaaaaaa\xc3\n\xa9\n", b"")


# Lines as (bytes, the columns they take): tabs and letters beyond ASCII
# make the two differ; the last fits in neither, and would in a limit above
# 80.
LINES = [(b"\t" * 9 + b"aaaaaaa\xc3\xa9", 81), (b"\t" * 9 + b"aaaaaa\xc3\xa9", 80),
         (("é" * 40).encode(), 80), (b"\t" * 10, 80), (b"x" * 81, 81)]


@pytest.mark.parametrize("document", ALL_DOCUMENTS)
def test_a_line_that_fits_is_never_broken(subjects, document):
    """What the document says is never broken, a line within so many
    columns or bytes, is left whole by hem, tabs and multi-byte characters
    included."""
    claims = re.findall(r"(?:within|at most) (\d+) (columns|bytes) (?:is|are) never broken",
                        prose_of(document))
    assert len(claims) == 1, "the text says no one thing of lines never broken"
    limit, unit = int(claims[0][0]), claims[0][1]
    subject = subjects(document == WINDOWS_README)
    for line, columns in LINES:
        if (columns if unit == "columns" else len(line)) <= limit:
            status, output = subject.run(line + b"\n")
            assert (status, subject.lines(output)) == (0, line + b"\n"), \
                f"a line of {len(line)} bytes in {columns} columns was broken"


@pytest.mark.parametrize("shown, at_once", [
    pytest.param(command(README, "tail -f app.log | stdbuf -oL hem"), True,
                 id="README: each line at once"),
    pytest.param(command(MAN_PAGE, "tail -f app.log | stdbuf -oL hem"), True,
                 id="man page: each line at once"),
    pytest.param(command(README, "tail -f app.log | hem | grep ERROR"), False,
                 id="README: a buffer at a time"),
])
def test_a_growing_log_watched_as_it_comes(place, shown, at_once):
    """tail -f ... | hem | grep: the first folded ERROR line shows while
    the log is watched: at once, after one line; or, where hem's output and
    grep's go out a buffer at a time, once the log keeps growing by ERROR
    lines, more than fill a buffer. (tail shows the last lines that it
    finds, then those that come: more than a few at once may come too early
    for it.)"""
    line = b"ERROR " + b"e" * 90 + b"\n"
    place.write("app.log", b"")
    watch = place.start(shown)
    watched = threading.Event()

    def grow():
        with open(place.path("app.log"), "ab", buffering=0) as log:
            log.write(b"INFO started\n" + line)
            while not at_once and not watched.wait(0.05):
                log.write(line * 100)
    growing = threading.Thread(target=grow, daemon=True)
    try:
        growing.start()
        expected = b"ERROR " + b"e" * 74 + b"\n"
        got = b""
        deadline = time.monotonic() + 60
        while len(got) < len(expected) and select.select(
                [watch.stdout], [], [], max(0, deadline - time.monotonic()))[0]:
            chunk = os.read(watch.stdout.fileno(), len(expected) - len(got))
            if not chunk:
                break
            got += chunk
        assert got == expected, "the line did not show while the log was watched"
    finally:
        watched.set()
        growing.join()
        os.killpg(watch.pid, signal.SIGTERM)
        watch.wait()
        watch.stdout.close()


def test_an_endless_input_ends_with_its_reader(place):
    """yes | hem | head ends: hem ends by SIGPIPE when its reader goes."""
    status, output, errors = place.run(command(README, "yes | hem | head"))
    assert (status, output, errors) == (0, b"y\n" * 10, b"")


def test_a_big_input_is_not_read_for_nothing(place):
    """hem < big | head ends, though big never does: big is a FIFO that yes
    writes until hem, gone by SIGPIPE, no longer reads it."""
    os.mkfifo(place.path("big"))
    writer = place.start("exec yes > big")
    try:
        status, output, errors = place.run(command(README, "hem < big | head"))
    finally:
        # The writer's open waits for a reader, had sh opened none.
        os.close(os.open(place.path("big"), os.O_RDONLY | os.O_NONBLOCK))
        writer.wait(timeout=60)
        writer.stdout.close()
    assert (status, output, errors) == (0, b"y\n" * 10, b"")


def test_a_log_in_a_pager(place):
    """The man page's hem < server.log | less, less copying the folded log."""
    log = b"".join(b"2027-01-01 12:00:%02d request %d took " % (n % 60, n) + b"9" * n + b" ms\n"
                   for n in range(120))
    place.write("server.log", log)
    assert place.run(command(MAN_PAGE, "hem < server.log | less")) == \
        (0, place.folded(log), b"")


def test_git_log_in_a_pager(place):
    """The README's git log | hem | less, in a repository of the test's own
    with a long commit message."""
    def git(*args):
        return subprocess.run(["git", *args], cwd=place.folder, env=place.env, check=True,
                              capture_output=True).stdout
    git("init", "-q")
    place.write("notes.txt", SAMPLE)
    git("add", "notes.txt")
    git("-c", "user.name=A. Writer", "-c", "user.email=writer@example.org", "commit", "-q",
        "-m", "Notes, with a subject line that is far longer than the eighty columns of a "
        "terminal")
    log = git("log")
    assert max(len(line) for line in log.splitlines()) > 80
    assert place.run(command(README, "git log | hem | less")) == (0, place.folded(log), b"")


def end_keys(document):
    """The keys that the document says end typed input, on each platform:
    {platform: (the byte that the key sends, whether Enter follows)}."""
    key = r"Ctrl-([A-Z])(, then Enter,)?"
    if document == WINDOWS_README:
        found = [(*said, "Windows") for said in re.findall(key + r" ends the input",
                                                           prose_of(document))]
    else:
        found = re.findall(rf"\bwith {key} on (Linux|Windows)", prose_of(document))
    keys = {platform: (ord(letter) & 0x1f, bool(enter)) for letter, enter, platform in found}
    assert len(keys) == len(found), "the text names more than one key for a platform"
    return keys


def test_a_file_name_is_not_read(place):
    """hem notes.txt reads the terminal, whose end-of-input key is the one
    that the README names for Linux."""
    place.write("notes.txt", SAMPLE)
    key, enter = end_keys(README)["Linux"]
    terminal, typed = pty.openpty()
    try:
        hem = subprocess.Popen([place.sh, "-c", command(README, "hem notes.txt")],
                               cwd=place.folder, env=place.env, stdin=typed,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(typed)
        os.write(terminal, b"typed\n" + bytes([key]) + b"\n" * enter)
        try:
            output, errors = hem.communicate(timeout=60)
        finally:
            if hem.poll() is None:
                hem.kill()
                hem.wait()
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


@pytest.mark.parametrize("document", WINDOWS_DOCUMENTS)
def test_the_end_of_input_key_on_windows(subjects, document):
    """The key that the document names for Windows, as a pipe brings its
    byte and Enter to hem.exe: it ends the input, and what follows is not
    read."""
    key, enter = end_keys(document)["Windows"]
    subject = subjects(windows=True)
    status, output = subject.run(b"typed\r\n" + bytes([key]) + b"\r\n" * enter + b"after\r\n")
    assert (status, output) == (0, b"typed\r\n")


def test_the_end_of_input_key_on_a_console(subjects):
    """README.txt's key, typed on hem.exe's console, ends the input. Wine's
    console, a pseudo-terminal here, drops Ctrl-Z: hem.exe then reads an
    empty line where the key was typed, and the test is skipped."""
    key, enter = end_keys(WINDOWS_README)["Windows"]
    subject = subjects(windows=True)
    # What shows of each typed line: the console's echo, then hem.exe's copy.
    typed = b"typed\n" * 2
    dropped = typed + b"\n" * 2 + b"after\n" * 2

    def attempt():
        console = harness.Console(60, 200)
        hem = console.start([subject.wine_prefix.loader, subject.hem], stdin=console.terminal,
                            stderr=subprocess.PIPE, env=subject.wine_prefix.env)
        try:
            # The console reads keys once it has taken the terminal out of
            # its line discipline.
            deadline = time.monotonic() + 60
            while termios.tcgetattr(console.master)[3] & termios.ICANON and hem.poll() is None \
                    and time.monotonic() < deadline:
                time.sleep(0.01)
            os.write(console.master, b"typed\r")
            console.read(len(typed))
            os.write(console.master, bytes([key]) + b"\r" * enter + b"after\r")
            shown = console.read(len(dropped))
            if shown == dropped:
                hem.kill()
            status = hem.wait(timeout=60)
            harness.Wine.check_started(status, hem.stderr.read())
            return status, shown
        finally:
            if hem.poll() is None:
                hem.kill()
                hem.wait()
            hem.stderr.close()
            console.close()
    status, shown = harness.retried(attempt)
    if shown == dropped:
        pytest.skip("Wine's console drops Ctrl-Z: hem.exe read an empty line where it was "
                    "typed")
    assert status == 0
    assert shown.count(b"after") <= 1, "hem.exe read on after the key"


@pytest.mark.parametrize("document", NATIVE_DOCUMENTS)
def test_the_width_and_the_tab_stops_are_hems(place, document):
    """Each width that the text names and each tab stop is the one that hem
    folds at."""
    width, tab_stop = measured_widths(place.folded)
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


# What a folding rule says, in the documents' words: the column that a byte
# met at column c leaves the count at, and whether a line break goes before
# it; each pattern's number, if it has one, is n.
COLUMN_CLAIMS = [
    (r"^0$|\bcolumn 0\b", lambda c, n: 0),
    (r"\bnext multiple of (\d+)", lambda c, n: (c // n + 1) * n),
    (r"\bone (?:more|column)\b", lambda c, n: c + 1),
]
BREAK_CLAIMS = [
    (r"\bnever\b", lambda c, n: False),
    (r"\bmet at column (\d+)", lambda c, n: c == n),
]
# The kinds of byte that the rules name, and the bytes that stand for each.
BYTE_KINDS = [
    (r"line feed|\bLF\b", b"\n"),
    (r"carriage return|\bCR\b", b"\r"),
    (r"^tab\b", b"\t"),
    (r"^any other byte\b", bytes([0, 8, 27, ord("a"), 127, 0xc3, 0xff])),
]


def the_claim(text, claims, what):
    """The one claim of `claims` that `text` makes, as a function of the
    column."""
    made = [(claim, int(found.group(1)) if found.groups() else None)
            for pattern, claim in claims for found in re.finditer(pattern, text)]
    assert len(made) == 1, f"the rule '{text}' says {len(made)} things of {what}"
    claim, n = made[0]
    return lambda column: claim(column, n)


def folding_rules(document):
    """The document's folding rules, each as (what it names, the bytes that
    stand for it, its words on the column after the byte, its words on a
    break before it): the README's table, README.txt's, and the man page's
    items."""
    if document == README:
        rows = re.findall(r"^\| (.+?) \| (.+?) \| (.+?) \|$", section(README, "Folding rules"),
                          re.M)[1:]
    elif document == WINDOWS_README:
        rows = [re.split(r"\s{2,}", line.strip()) for line in
                section(WINDOWS_README, "How lines fold").splitlines()
                if line.startswith("    ")][1:]
    else:
        rows = [(head, body, body) for head, body in re.findall(
            r"^\.TP\n\.B (.+)\n((?:[^.].*\n)+)", section(MAN_PAGE, "DESCRIPTION"), re.M)]
    rules = []
    for head, column, line_break in rows:
        kinds = [stand_ins for pattern, stand_ins in BYTE_KINDS if re.search(pattern, head)]
        assert len(kinds) == 1, f"the rule for '{head}' names {len(kinds)} kinds of byte"
        rules.append((head, kinds[0], " ".join(column.split()), " ".join(line_break.split())))
    assert sorted(stand_ins for _, stand_ins, _, _ in rules) == \
        sorted(stand_ins for _, stand_ins in BYTE_KINDS), "a kind of byte has no rule"
    return rules


@pytest.mark.parametrize("document", ALL_DOCUMENTS)
def test_each_folding_rule_is_hems(subjects, document):
    """Each rule, for each byte that stands for what it names, met at
    columns 0, 5, 79 and 80: hem inserts a line feed before the byte where
    the rule says so, and the bytes that follow take the columns from
    where the rule leaves the count. Every case is a line of its own in
    one input, so that the whole output holds them all in turn."""
    cases, expected = [], []
    for head, stand_ins, column, line_break in folding_rules(document):
        after = the_claim(column, COLUMN_CLAIMS, "the column after the byte")
        breaks = the_claim(line_break, BREAK_CLAIMS, "a break before the byte")
        for byte in stand_ins:
            for met_at in (0, 5, 79, 80):
                broken = breaks(met_at)
                left_at = after(0 if broken else met_at)
                assert 0 <= left_at <= 80, f"the rule for '{head}' leaves column {left_at}"
                # 80 letters z after the byte: they fill the line up to
                # column 80, and those beyond it start the next.
                rest = b"z" * (80 - left_at) + (b"\n" + b"z" * left_at if left_at else b"")
                cases.append((head, byte, met_at))
                expected.append(b"x" * met_at + b"\n" * broken + bytes([byte]) + rest + b"\n")
    subject = subjects(document == WINDOWS_README)
    data = b"".join(b"x" * met_at + bytes([byte]) + b"z" * 80 + b"\n"
                    for _, byte, met_at in cases)
    status, output = subject.run(data)
    output = subject.lines(output)
    assert status == 0
    at = 0
    for (head, byte, met_at), case in zip(cases, expected):
        assert output[at:at + len(case)] == case, \
            f"the rule for '{head}' does not hold for byte {byte} met at column {met_at}"
        at += len(case)
    assert output[at:] == b""


BIG = 4 * 1024 * 1024  # far more than a stream buffer, so that writes fail before the end


def status_runs(subject, meaning):
    """The runs of hem that a row of a status table speaks of, each named
    and as (standard input, standard output): all of them succeed for a row
    of input read to its end, and a row of failures names which fail."""
    if re.search(r"\bread to its end\b", meaning):
        runs = {"a run that succeeds": (subject.input_file(b"x" * 100 + b"\n"), None)}
        if "Ctrl-Z" in meaning:
            runs["input that a Ctrl-Z ends"] = (subject.input_file(b"text\x1arest"), None)
        return runs
    assert re.search(r"\bfailed\b", meaning), f"the row '{meaning}' speaks of no status"
    failing = {"reading": (subject.folder_input(), None),
               "writing": (subject.input_file(b"y" * BIG), "/dev/full"),
               "final flush": (subject.input_file(b"small\n"), "/dev/full")}
    runs = {f"{name} failing": run for name, run in failing.items()
            if re.search(rf"\b{name}\b", meaning, re.I)}
    assert runs, f"the row '{meaning}' names nothing that fails"
    return runs


def status_table(document):
    """The document's table of exit statuses: [(status, meaning)]."""
    if document == README:
        rows = re.findall(r"^\| (\d+) \| (.+?) \|$", section(README, "Exit status"), re.M)
    elif document == WINDOWS_README:
        rows = re.findall(r"^    (\d+)   (.*(?:\n        .*)*)",
                          section(WINDOWS_README, "Exit status"), re.M)
    else:
        rows = re.findall(r"^\.TP\n\.B (\d+)\n(.*?)(?=^\.TP|^\.PP|\Z)",
                          section(MAN_PAGE, "EXIT STATUS"), re.M | re.S)
    assert len(rows) > 1, "the document has no table of statuses"
    return [(int(status), " ".join(meaning.split())) for status, meaning in rows]


@pytest.mark.parametrize("document", ALL_DOCUMENTS)
def test_each_exit_status_is_hems(subjects, document):
    """Each row of the status table, held to the runs that it speaks of:
    hem exits with the row's status in each."""
    subject = subjects(document == WINDOWS_README)
    for status, meaning in status_table(document):
        for name, (stdin, into) in status_runs(subject, meaning).items():
            if into:
                with open(into, "wb") as stdout:
                    real, _ = subject.run(stdin, stdout=stdout)
            else:
                real, _ = subject.run(stdin)
            assert real == status, f"{name}, hem exits with {real}, not {status}"


@pytest.mark.parametrize("document", ALL_DOCUMENTS)
def test_what_a_write_error_does(subjects, document):
    """What the document says of a write error, held to hem writing into a
    full device: whether it reads its whole input."""
    said = re.findall(r"A write error (does not stop|stops) hem", prose_of(document))
    assert len(said) == 1, "the text says no one thing of a write error"
    subject = subjects(document == WINDOWS_README)
    fd = subject.input_file(b"y" * BIG)
    with open("/dev/full", "wb") as full:
        status, _ = subject.run(fd, stdout=full)
    assert status == 1
    read = os.lseek(fd, 0, os.SEEK_CUR)
    assert (read == BIG) == (said[0] == "does not stop"), \
        f"a write error {said[0]} hem, yet it read {read} bytes of {BIG}"


def stream_writes(trace, total):
    """What each write of hem.exe's output stream hands Windows, in a log of
    Wine's relay channel: the bytes of the WriteFile calls that a call of
    msvcrt.dll's _flsbuf (a full buffer) or fflush makes. The calls are
    those of the one thread whose writes come to `total` bytes."""
    threads, inside = {}, {}
    for thread, what, name, args in re.findall(
            rb"^(\w+):(Call|Ret) +([\w.]+)\((.*?)\)", trace, re.M):
        if name in (b"msvcrt._flsbuf", b"msvcrt.fflush"):
            if what == b"Call":
                inside[thread] = 0
            elif thread in inside:
                threads.setdefault(thread, []).append(inside.pop(thread))
        elif name == b"KERNEL32.WriteFile" and what == b"Call" and thread in inside:
            inside[thread] += int(args.split(b",")[2], 16)
    hems = [[size for size in writes if size] for writes in threads.values()
            if sum(writes) == total]
    assert len(hems) == 1, "no one thread of Wine's trace made hem.exe's writes"
    return hems[0]


@pytest.mark.parametrize("into", ["a pipe", "a file", "NUL"])
def test_the_blocks_that_hem_exe_writes(subjects, into):
    """The block size that each document names for hem.exe's output into a
    pipe, a file or NUL is the size of each write of its stream but the
    last. The input has a CR every 79 bytes and no LF, so that nothing is
    inserted or translated: what goes out is the input."""
    named = {document: re.findall(r"(\d+) KiB", prose_of(document))
             for document in (README, WINDOWS_README)}
    subject = subjects(windows=True)
    data = (b"w" * 78 + b"\r") * 300
    if into == "a pipe":
        status, output, trace = subject.traced(data, subprocess.PIPE, "+relay")
        assert output == data
    else:
        path = os.path.join(subject.folder, "output") if into == "a file" else os.devnull
        with open(path, "wb") as out:
            status, _, trace = subject.traced(data, out, "+relay")
    assert status == 0
    writes = stream_writes(trace, len(data))
    assert len(writes) > 2
    for document, sizes in named.items():
        assert sizes, f"{os.path.basename(document)} names no block size"
        for size in sizes:
            assert writes[:-1] == [int(size) * 1024] * (len(writes) - 1), \
                f"{os.path.basename(document)} says {size} KiB; hem.exe writes {writes}"


def test_utf16_characters_that_end_the_input(subjects):
    """The UTF-16 characters that README.txt names as holding a byte 26,
    with the bytes it gives for them: hem.exe folds a text that holds one
    up to that byte, with status 0; English text comes through whole."""
    text = " ".join(section(WINDOWS_README, "Text encodings").split())
    named = re.findall(r"\bU\+([0-9A-F]{4,6})\b", text)
    assert named, "README.txt names no UTF-16 character"
    for point, shown in re.findall(r"\bU\+([0-9A-F]+), whose bytes are ((?:[0-9A-F]{2} )+"
                                   r"[0-9A-F]{2})", text):
        assert chr(int(point, 16)).encode("utf-16-le") == bytes.fromhex(shown), point
    subject = subjects(windows=True)
    for point in named:
        data = ("\ufeffab" + chr(int(point, 16)) + "cd").encode("utf-16-le")
        assert 26 in data, f"U+{point} holds no byte 26 in UTF-16"
        assert subject.run(data) == (0, data[:data.index(26)]), f"U+{point}"
    english = ("\ufeff" + "The quick brown fox jumps over the lazy dog. " * 20).encode("utf-16-le")
    status, output = subject.run(english)
    assert (status, output.replace(b"\r\n", b"")) == (0, english)


def indented_blocks(text):
    """The commands of the text's indented blocks, each block a list of its
    lines, each line without the words beside it that say what it does."""
    blocks = [[]]
    for line in text.splitlines():
        if line.startswith("    "):
            blocks[-1].append(re.split(r"\s{2,}", line.strip())[0])
        elif blocks[-1]:
            blocks.append([])
    return [block for block in blocks if block]


def in_place_recipe():
    """README.txt's lines for cmd that fold a file in its place."""
    found = [block for block in indented_blocks(section(WINDOWS_README,
                                                        "In Command Prompt \\(cmd.exe\\)"))
             if any(line.startswith("move ") or " move " in line for line in block)]
    assert len(found) == 1, found
    return found[0]


def run_batch(wine_prefix, folder, lines):
    """The lines run by Wine's cmd from a batch file in folder, with
    nothing on their input: what they show."""
    with open(os.path.join(folder, "lines.bat"), "w", newline="\r\n") as f:
        f.write("\n".join(["@echo off", *lines]) + "\n")

    def attempt():
        return wine_prefix.run("cmd", "/c", "lines.bat", cwd=folder, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE)
    return harness.retried(attempt).stdout


def cmd_folder(folder, hem, files, with_hem=True):
    """The folder for Wine's cmd, made to hold files, {name: data}, and
    hem.exe."""
    os.makedirs(folder, exist_ok=True)
    if with_hem:
        shutil.copy(hem, os.path.join(folder, "hem.exe"))
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    return folder


def read(folder, name):
    with open(os.path.join(folder, name), "rb") as f:
        return f.read()


def folded_by(wine_prefix, hem, data):
    done = wine_prefix.run(hem, input=data, stdout=subprocess.PIPE)
    assert done.returncode == 0
    return done.stdout


# Text for cmd: a long line and tabs past the limit, in CR LF lines.
CMD_TEXT = b"a line of 100 letters " + b"x" * 78 + b"\r\n" + b"\t" * 11 + b"tabs\r\n"


def test_readme_txt_command_prompt_lines(hem, wine_prefix, runnable):
    """Each block of README.txt's lines for cmd in turn (the lines for
    standard input and for Command Prompt; the recipe that folds a file in
    its place has a test of its own), from a batch file under Wine's cmd,
    with hem.exe in the current folder, where cmd finds it; then the same
    file on both sides of hem, which cmd must refuse without emptying it,
    and a program that it cannot find, whose output file it empties all
    the same."""
    folder = cmd_folder(runnable("cmd"), hem, {
        "in.txt": CMD_TEXT, "my notes.txt": CMD_TEXT * 2, "notes.txt": CMD_TEXT * 3,
        "same.txt": CMD_TEXT, "emptied.txt": CMD_TEXT})
    blocks = [block for title in ("Standard input only", "In Command Prompt \\(cmd.exe\\)")
              for block in indented_blocks(section(WINDOWS_README, title))
              if block != in_place_recipe()]
    nul = [index for index, block in enumerate(blocks) if block[-1] == "hem < in.txt > NUL"]
    assert nul, blocks
    # After each block, its index and the status of its last line.
    shown = run_batch(wine_prefix, folder, [
        *(line for index, block in enumerate(blocks)
          for line in (*block, f"echo {index} %ERRORLEVEL% >> statuses.txt")),
        "hem < same.txt > same.txt", "nosuchprogram < in.txt > emptied.txt"])
    # What the console shows: type in.txt | hem, then hem < in.txt; hem
    # notes.txt, given no input, shows nothing.
    assert shown == folded_by(wine_prefix, hem, CMD_TEXT) * 2
    assert read(folder, "out.txt") == folded_by(wine_prefix, hem, CMD_TEXT)
    assert read(folder, "folded notes.txt") == folded_by(wine_prefix, hem, CMD_TEXT * 2)
    assert read(folder, "notes.txt") == b"", "hem notes.txt > notes.txt left notes.txt"
    statuses = dict(line.split() for line in read(folder, "statuses.txt").decode().splitlines())
    assert statuses[str(nul[0])] == "0"
    assert read(folder, "same.txt") == CMD_TEXT, "the same file on both sides was changed"
    assert read(folder, "emptied.txt") == b""


@pytest.mark.parametrize("case", ["hem.exe folds", "hem.exe is missing", "notes.txt is missing"])
def test_readme_txt_folds_in_place_only_after_hem_succeeded(hem, wine_prefix, runnable, case):
    """README.txt's recipe for cmd, run alone by a fresh cmd, whose
    %ERRORLEVEL% is 0 before it: it folds notes.txt when hem.exe succeeds,
    and leaves notes.txt as it was, whether a file or none, when cmd cannot
    find hem.exe or open notes.txt; no folded.txt stays behind."""
    files = {} if case == "notes.txt is missing" else {"notes.txt": CMD_TEXT * 3}
    folder = cmd_folder(runnable("cmd"), hem, files, with_hem=case != "hem.exe is missing")
    run_batch(wine_prefix, folder, in_place_recipe())
    if case == "hem.exe folds":
        assert read(folder, "notes.txt") == folded_by(wine_prefix, hem, CMD_TEXT * 3)
    elif case == "hem.exe is missing":
        assert read(folder, "notes.txt") == CMD_TEXT * 3
    else:
        assert not os.path.exists(os.path.join(folder, "notes.txt"))
    assert not os.path.exists(os.path.join(folder, "folded.txt"))


def test_readme_txt_powershell_lines_through_cmd(hem, wine_prefix, runnable):
    """What README.txt's cmd /c lines for PowerShell hand to cmd, each in a
    folder of its own, from a batch file under Wine's cmd (--%, which
    PowerShell takes for itself, left out): each folds its input into its
    output, or into the input itself after a move. (Wine's cmd runs what
    follows && after a failure too, which Microsoft's page does not: only
    success is shown here.)"""
    lines = re.findall(r"^    (cmd /c .+)$", source_of(WINDOWS_README), re.M)
    assert lines
    files = {"in.txt": CMD_TEXT, "my notes.txt": CMD_TEXT * 2, "notes.txt": CMD_TEXT * 3,
             "in-utf8.txt": "Grüße, déjà vu ".encode() * 8 + b"\r\n"}
    top = runnable("cmd")
    folders = [cmd_folder(os.path.join(top, f"line-{index}"), hem, files)
               for index in range(len(lines))]
    run_batch(wine_prefix, top, [step for index, line in enumerate(lines) for step in
                                 (f"pushd line-{index}", line.replace("--% ", ""), "popd")])
    for folder, line in zip(folders, lines):
        source, output = (name.strip('"') for name in re.search(
            r'hem < ("[^"]+"|\S+) > ("[^"]+"|\S+)', line).groups())
        if re.search(rf"move /y {output} {source}", line):
            output = source
        assert read(folder, output) == folded_by(wine_prefix, hem, files[source]), line


def test_readme_txt_path_for_a_command_prompt_window(hem, wine_prefix, runnable):
    """README.txt's line that puts hem.exe's folder on the Path of one
    Command Prompt window: with hem.exe in that folder of Wine's drive C:
    and not in the current one, cmd then finds it by name."""
    line = re.search(r'set "PATH=%PATH%;C:\\([^"]+)"', prose_of(WINDOWS_README))
    assert line, "README.txt shows no set PATH line"
    cmd_folder(os.path.join(wine_prefix.env["WINEPREFIX"], "drive_c",
                            *line.group(1).split("\\")), hem, {})
    folder = cmd_folder(runnable("cmd"), hem, {"in.txt": CMD_TEXT}, with_hem=False)
    run_batch(wine_prefix, folder, [line.group(0), "hem < in.txt > out.txt"])
    assert read(folder, "out.txt") == folded_by(wine_prefix, hem, CMD_TEXT)
