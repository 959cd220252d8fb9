# SPDX-License-Identifier: MIT
"""scripts/check: a step fails when it leaves a file in its /tmp, its home
or the checkout outside build/, and names it; what a neighbour writes
meanwhile does not count; root is asked of sudo the way that serves every
user whom sudo serves.

  python3 -B -m pytest tests/check_test.py

The steps here are planted ones, run by scripts/check's own code in a scratch
copy of the tree.
"""
import os
import stat
import subprocess
import textwrap

import pytest

import places
import tool

# Runs the planted step STEP (a command for sh) as scripts/check runs steps,
# with a NEIGHBOUR (another command for sh) running meanwhile, if given, and
# prints whether the step passed and what it left, a line each.
PLANTED = textwrap.dedent("""
    import subprocess, sys
    sys.path.insert(0, sys.argv[1])
    import check, tool

    def body():
        neighbour = subprocess.Popen(["sh", "-c", sys.argv[3]]) if sys.argv[3:] else None
        passed, left = check.run_step(check.Step("planted", "", (), (("sh", "-c", sys.argv[2]),)))
        if neighbour:
            neighbour.kill()
        print(passed, *left, sep="\\n")

    tool.main(body)
""")


@pytest.fixture(scope="module")
def tree(copy_of_the_tree):
    return copy_of_the_tree()


def planted(tree, command, tmp_path, *neighbour):
    script = tmp_path / "planted.py"
    script.write_text(PLANTED)
    own = places.Places("planted", visible=[tree, str(tmp_path)])
    done = subprocess.run([*tool.PYTHON, str(script), os.path.join(tree, "scripts"), command,
                           *neighbour],
                          env=own.environment(), preexec_fn=own.enter,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    passed, *left = done.stdout.splitlines()
    return passed == "True", left


@pytest.mark.parametrize("command, named", [
    ("mkdir -p ~/.cache/planted", "~/.cache"),
    ("touch \"$TMPDIR/planted\"", "planted"),
    ("touch planted-beside-the-sources", "planted-beside-the-sources"),
])
def test_a_step_that_leaves_a_file_fails_and_names_it(tree, tmp_path, command, named):
    passed, left = planted(tree, command, tmp_path)
    assert not passed
    assert len(left) == 1 and left[0].endswith(named), left
    for path in left:  # what was planted in the tree
        if not path.startswith(("/", "~")):
            os.remove(os.path.join(tree, path))


def test_a_file_written_into_tmp_by_name_is_found(tree, tmp_path):
    if not places.private_tmp_possible():
        pytest.skip("this system gives no process a /tmp of its own")
    passed, left = planted(tree, "touch /tmp/planted-by-name", tmp_path)
    assert (passed, left) == (False, ["/tmp/planted-by-name"])


def test_a_neighbour_meanwhile_does_not_count(tree, tmp_path, neighbour):
    passed, left = planted(tree, "for i in $(seq 50); do x=$(mktemp); rm $x; done; sleep 0.5",
                           tmp_path, neighbour)
    assert (passed, left) == (True, [])


# sudo as the test plays it: how it answers `sudo -n true` and `sudo -v`,
# and what it logs of each call.
SUDO = "#!/bin/sh\necho \"$*\" >>{log}\ncase $* in '-n true') exit {n_true} ;; -v) exit {v} ;; esac\n"


@pytest.mark.parametrize("n_true, v, outcome", [
    (0, 1, "('sudo', '-n')"),  # NOPASSWD, where sudo -v would ask (verifypw=all)
    (1, 0, "sudo asks for a password, which needs a terminal"),  # no terminal to ask in
], ids=["nopasswd", "password-without-terminal"])
def test_root_is_asked_of_sudo(tmp_path, n_true, v, outcome):
    bin_folder = tmp_path / "bin"
    bin_folder.mkdir()
    log = tmp_path / "sudo.log"
    sudo = bin_folder / "sudo"
    sudo.write_text(SUDO.format(log=log, n_true=n_true, v=v))
    sudo.chmod(sudo.stat().st_mode | stat.S_IXUSR)
    # As root, the question is asked as another user of a user namespace.
    as_user = ["unshare", "--user", "--map-user=65534", "--map-group=65534"] \
        if os.geteuid() == 0 else []
    done = subprocess.run(
        [*as_user, *tool.PYTHON, "-c", "import sys; sys.path.insert(0, sys.argv[1]); "
         "import tool; print(tool.as_root('the test needs'))", os.path.join(tool.ROOT, "scripts")],
        env=dict(os.environ, PATH=f"{bin_folder}:{os.environ['PATH']}"),
        stdin=subprocess.DEVNULL, capture_output=True, text=True)
    assert outcome in done.stdout + done.stderr
    assert "-v" not in log.read_text().split("\n"), "sudo -v was asked without a terminal"
