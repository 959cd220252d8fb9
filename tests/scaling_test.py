# SPDX-License-Identifier: MIT
"""The commands of docs/scaling.md, run as they stand, give what one hem run
gives:

  /usr/bin/python3 -B -m pytest tests/scaling_test.py --hem HEM

Each command is the first line of the code block under its heading in
docs/scaling.md. The one across machines runs against an OpenSSH server that
the test starts on 127.0.0.1, on a port of its own, with host and user keys
made for the run; `server1` and `server2` reach it through an ssh
configuration that checks its host key.
"""
import os
import pwd
import random
import re
import shlex
import shutil
import socket
import subprocess
import time

import pytest

import harness



def documented_command(heading):
    """The first line of the first code block under `## heading` in docs/scaling.md."""
    with open(os.path.join(harness.ROOT, "docs", "scaling.md")) as f:
        page = f.read()
    section = page[page.index(f"\n## {heading}\n"):]
    return re.search(r"```sh\n(.+)\n", section).group(1)


def text(rng, size):
    """Lines of every kind hem meets: short and long, tabs, CR, CR LF."""
    out = bytearray()
    while len(out) < size:
        line = bytearray()
        for _ in range(rng.randint(0, 60)):
            line += rng.choice((b"word ", b"\t", b"x" * 30, b"\r", b"\xff"))
        out += line + rng.choice((b"\n", b"\r\n"))
    return bytes(out)


def fold(hem, path):
    with open(path, "rb") as f:
        return subprocess.run([hem], stdin=f, capture_output=True, check=True).stdout


class Place:
    """A scratch folder with a 3 MiB log of every kind of line, and hem on
    the PATH of what runs there."""

    def __init__(self, hem, folder):
        self.hem, self.folder = hem, folder
        self.env = dict(os.environ, PATH=os.path.dirname(hem) + os.pathsep + os.environ["PATH"])
        self.big = os.path.join(folder, "big.log")
        with open(self.big, "wb") as f:
            f.write(text(random.Random(8), 3 * 1024 * 1024))

    def run_documented(self, heading, env=None):
        command = documented_command(heading)
        subprocess.run(["sh", "-c", command], cwd=self.folder, env=env or self.env, check=True,
                       stdin=subprocess.DEVNULL)

    def assert_folded_whole(self):
        with open(os.path.join(self.folder, "big.folded"), "rb") as f:
            assert f.read() == fold(self.hem, self.big)


@pytest.fixture
def place(hem, tmp_path):
    return Place(hem, str(tmp_path))


@pytest.mark.packages("parallel")
def test_one_large_file_on_every_core(place):
    place.run_documented("One large file, on every core")
    place.assert_folded_whole()


def test_many_files(place):
    logs = os.path.join(place.folder, "logs")
    os.makedirs(os.path.join(logs, "a dir"))
    rng = random.Random(9)
    names = ["one.log", "two words.log", os.path.join("a dir", "it's.log")]
    for name in names:
        with open(os.path.join(logs, name), "wb") as f:
            f.write(text(rng, 200_000))
    place.run_documented("Many files")
    for name in names:
        with open(os.path.join(logs, name + ".folded"), "rb") as f:
            assert f.read() == fold(place.hem, os.path.join(logs, name)), name


@pytest.mark.needs("loopback", "sshd")
@pytest.mark.packages("parallel", "openssh-server", "openssh-client")
def test_across_machines(place):
    def config_quote(value):
        """`value` as one argument of sshd_config or ssh_config, spaces and
        quotes included."""
        return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'

    sshd = shutil.which("sshd") or "/usr/sbin/sshd"
    keygen = shutil.which("ssh-keygen")
    keys = {}
    for name in ("host", "user"):
        keys[name] = os.path.join(place.folder, name + "_key")
        subprocess.run([keygen, "-q", "-t", "ed25519", "-N", "", "-f", keys[name]],
                       check=True)
    shutil.copy(keys["user"] + ".pub", os.path.join(place.folder, "authorized_keys"))
    # The sessions find hem on their PATH; their shell starts in a home
    # folder of the test's own, where no login script of the user's runs
    # and nothing is left behind, and GNU parallel's files go in the run's
    # TMPDIR and PARALLEL_HOME, as they do here.
    session_env = {"PATH": place.env["PATH"], "HOME": os.path.join(place.folder, "home"),
                   **{name: place.env[name] for name in ("TMPDIR", "PARALLEL_HOME")}}
    os.mkdir(session_env["HOME"])
    log_path = os.path.join(place.folder, "sshd.log")

    def said():
        with open(log_path) as log:
            return log.read()

    def serve(port):
        """sshd on the port, once it listens there; None when another program
        took the port first."""
        config = os.path.join(place.folder, "sshd_config")
        with open(config, "w") as f:
            f.write(f"""Port {port}
ListenAddress 127.0.0.1
HostKey {config_quote(keys['host'])}
PidFile {config_quote(place.folder + '/sshd.pid')}
AuthorizedKeysFile {config_quote(place.folder + '/authorized_keys')}
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
SetEnv {' '.join(config_quote(f'{name}={value}') for name, value in session_env.items())}
MaxStartups 100
LogLevel VERBOSE
""")
        command = [sshd, "-D", "-e", "-f", config]
        if os.geteuid() == 0:
            # Root's sshd wants its privilege separation folder, /run/sshd: a
            # /run of its own, in a mount namespace of its own, holds it, so
            # that nothing is left in the machine's.
            command = ["unshare", "--mount", "--", "sh", "-c",
                       'mount -t tmpfs tmpfs /run && mkdir /run/sshd && exec "$@"', "sshd",
                       *command]
        with open(log_path, "w") as log:
            # The server dies with this test, even when the test is killed.
            server = subprocess.Popen(["setpriv", "--pdeathsig", "TERM", "--", *command],
                                      stdout=log, stderr=log)
        # Its own words that it listens: a connection could reach another
        # program's listener on the port. (The bound only keeps a fault from
        # hanging the suite.)
        deadline = time.monotonic() + 60
        while f"Server listening on 127.0.0.1 port {port}." not in said():
            if server.poll() is not None:
                assert "Address already in use" in said(), "sshd did not start:\n" + said()
                return None
            assert time.monotonic() < deadline, "sshd does not listen:\n" + said()
            time.sleep(0.05)
        return server

    for _ in range(10):
        # A port that is free now, which another program may take before sshd does.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        server = serve(port)
        if server:
            break
    assert server, "another program took every port that sshd was given"
    with open(keys["host"] + ".pub") as f:
        host_key = " ".join(f.read().split()[:2])
    with open(os.path.join(place.folder, "known_hosts"), "w") as f:
        f.write(f"[127.0.0.1]:{port} {host_key}\n")
    ssh_config = os.path.join(place.folder, "ssh_config")
    with open(ssh_config, "w") as f:
        f.write(f"""Host server1 server2
  HostName 127.0.0.1
  HostKeyAlias [127.0.0.1]:{port}
  Port {port}
  User {pwd.getpwuid(os.getuid()).pw_name}
  IdentityFile {config_quote(keys['user'])}
  IdentitiesOnly yes
  UserKnownHostsFile {config_quote(place.folder + '/known_hosts')}
  StrictHostKeyChecking yes
  BatchMode yes
""")
    try:
        ssh = shlex.join(["ssh", "-F", ssh_config])
        place.run_documented("Across machines", env=dict(place.env, PARALLEL_SSH=ssh))
    finally:
        server.terminate()
        server.wait()
    place.assert_folded_whole()
    assert "Accepted publickey" in said(), "no part went over ssh"
