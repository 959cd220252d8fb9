# SPDX-License-Identifier: MIT
"""scripts/fresh-debian: the system it makes works from any checkout, one on
a nodev,nosuid mount too, as Debian 13 mounts its /tmp; a system whose /dev
cannot serve its programs is refused, naming what is wrong, before anything
runs there; stopped, it names the command that was running there, with the
last lines of its log.

  /usr/bin/python3 -B -m pytest tests/tools/fresh_debian_test.py

mmdebstrap is a program of the test's own, first on PATH, which makes a
system of this machine's bash, env, umount and rmdir with their libraries,
and its device nodes as mmdebstrap makes them: only where a node made there
can be written, and elsewhere none, with success all the same.
"""
import os
import signal
import subprocess
import time

import pytest

pytestmark = pytest.mark.needs("root", "mount namespaces")

# The system goes in the first absolute path among mmdebstrap's arguments.
# With DEVICES=none it is made without a device node.
MMDEBSTRAP = r"""#!/bin/sh
for a; do case $a in /*) root=$a; break ;; esac; done
mkdir -p "$root/dev/pts" "$root/dev/shm" "$root/proc" "$root/root" || exit 1
for program in /usr/bin/bash /usr/bin/env /usr/bin/umount /usr/bin/rmdir; do
  for file in "$program" $(ldd "$program" | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$file")" && cp -L "$file" "$root$file" || exit 1
  done
done
ln -s usr/bin "$root/bin"
[ "$DEVICES" = none ] && exit 0
if mknod "$root/test-dev-null" c 1 3 && echo test >"$root/test-dev-null"; then
  for node in "null 1 3" "zero 1 5" "full 1 7" "random 1 8" "urandom 1 9" "tty 5 0" \
              "ptmx 5 2"; do
    set -- $node
    mknod -m 666 "$root/dev/$1" c "$2" "$3" || exit 1
  done
fi
rm -f "$root/test-dev-null"
"""

# What a program in the system does with its devices, in bash alone (whose
# read skips NUL bytes: /dev/zero is only opened).
USES_DEVICES = ("[ -c /dev/null ] && printf x >/dev/null && : </dev/zero && "
                "read -r -N 1 _ </dev/urandom && echo the devices serve")



@pytest.fixture(scope="module")
def tree(copy_of_the_tree):
    return copy_of_the_tree("fresh-debian", commit="the last commit")


@pytest.fixture(scope="module")
def env(runnable):
    fakes = runnable("fake-mmdebstrap")
    path = os.path.join(fakes, "mmdebstrap")
    with open(path, "w") as f:
        f.write(MMDEBSTRAP)
    os.chmod(path, 0o755)
    return dict(os.environ, PATH=fakes + os.pathsep + os.environ["PATH"])


def fresh_debian(tree, *args):
    return [os.path.join(tree, "scripts", "fresh-debian"), "--release", "bookworm", *args]


def log_of(tree):
    """The log of the tree's last run, as far as it is written."""
    try:
        with open(os.path.join(tree, "build", "fresh-debian", "bookworm", "log")) as f:
            return f.read()
    except FileNotFoundError:  # not yet
        return ""


@pytest.mark.needs("a /tmp of its own")
@pytest.mark.parametrize("how", [(), ("--chroot",)], ids=["pivot", "chroot"])
def test_from_a_checkout_on_a_nodev_mount(tree, env, how):
    """The checkout bound on itself by bubblewrap's --bind, which mounts it
    nodev,nosuid, as a step's /tmp was, and as Debian 13 mounts its /tmp."""
    done = subprocess.run(["bwrap", "--dev-bind", "/", "/", "--bind", tree, tree, "--",
                           *fresh_debian(tree, *how, USES_DEVICES)],
                          env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "\nthe devices serve\n" in log_of(tree)


def test_a_system_without_devices_is_refused_before_it_runs_anything(tree, env):
    done = subprocess.run(fresh_debian(tree, "echo ran"), env=dict(env, DEVICES="none"),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    try:
        assert done.returncode == 1, done.stdout + done.stderr
        for name in ("null", "zero", "full", "random", "urandom", "tty", "ptmx"):
            assert f"/dev/{name} is not the character device" in done.stderr, done.stderr
        log = log_of(tree)
        assert "== git clone" not in log and "ran" not in log.splitlines(), log
    finally:
        subprocess.run(["rm", "-rf", "--one-file-system",
                        os.path.join(tree, "build", "fresh-debian", "bookworm", "root")],
                       check=True)


def test_stopped_it_names_the_command_and_its_last_lines(tree, env):
    command = "echo before the loop; while :; do :; done"
    run = subprocess.Popen(fresh_debian(tree, command), env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        deadline = time.monotonic() + 120
        while "\nbefore the loop\n" not in log_of(tree):
            assert time.monotonic() < deadline and run.poll() is None, "the loop never ran"
            time.sleep(0.05)
        run.send_signal(signal.SIGTERM)
        said = run.communicate(timeout=60)[0]
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
    assert run.returncode == 128 + signal.SIGTERM, said
    assert f"fresh Debian bookworm: in /root/hem: {command}: stopped by SIGTERM after " in said, \
        said
    assert "\n  before the loop\n" in said, said
    assert not os.path.exists(os.path.join(tree, "build", "fresh-debian", "bookworm", "root")), \
        "the system is left"
