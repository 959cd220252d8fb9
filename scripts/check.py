# SPDX-License-Identifier: MIT
"""Runs hem's tests on Debian 12 or 13, step by step: every step, or the
STEPs named. Each step names the Debian packages it needs beyond cmake,
ninja-build, g++ and git, and those that are missing are installed first,
as root: an ordinary user's run asks sudo once, at the start.

Each step runs with a /tmp and a home folder of its own, and fails when it
leaves anything there, a file in the checkout outside build/, or a mount:
what other programs do meanwhile does not count. A step that outlasts its
time limit, far above its usual time, is stopped as a stopped run's steps
are, and fails, naming the command that it was in with that command's last
lines. The fresh Debian steps run from a clone of the last commit in their
own /tmp, as a newcomer's `mktemp -d` makes one (in build/ where /tmp is in
memory or cannot run programs). The run stops at the first
step that fails, naming it and the steps that did not run; with --keep-going
it runs them all and names every one that failed. Its last line says "all"
only when every step ran. Stopped (Ctrl-C, SIGTERM, SIGHUP), it ends every
step at once.
"""
import dataclasses
import glob
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

import places
import project
import tool
from tool import harness


@dataclasses.dataclass(frozen=True)
class Step:
    name: str
    checks: str  # what the step checks, as --list shows it
    packages: tuple = ()  # the Debian packages it needs beyond the base
    commands: tuple = ()  # each a tuple of arguments, run in turn from the checkout
    needs_clone: bool = False  # whether it needs the checkout's git history
    needs_root: bool = False  # runs as root: an ordinary user's run asks sudo
    fresh: bool = False  # makes a fresh Debian (as root), beside the other steps
    again: str = ""  # what Debian 13 changes for it, where it runs again there
    # Seconds after which it is stopped, far above its time on two processors:
    # a step that hangs fails, naming the command that it was in.
    limit: int = dataclasses.field(kw_only=True)


MINUTES = 60


# What every step needs: Python, for the tools, and bubblewrap, which gives
# each step a /tmp of its own.
BASE = ("python3", "bubblewrap")
# What hem.exe's build needs besides its tests' packages.
WINDOWS = ("g++-mingw-w64-x86-64",)
# What the release packages need: hem.exe's compiler, and fakeroot, under
# which an ordinary user's cpack runs as root.
PACKAGES = (*WINDOWS, "fakeroot")
# The benchmark's compilers, counters, model and drawings.
BENCH = ("clang", "libbenchmark-dev", "valgrind", "time", "util-linux", "llvm",
         "python3-matplotlib")
# Locales to compile another locale from, with its translations of git's
# messages, diffoscope, which shows what differs between two builds, and
# disorderfs, which lists the second build's folders in another order.
ELSEWHERE = ("locales", "diffoscope-minimal", "disorderfs")
# What scripts/fresh-debian needs besides.
FRESH = (*BASE, "python3-apt", "mmdebstrap")
# The commands that build the check preset, for the steps that run its
# other test presets.
BUILT = (("cmake", "--preset", "check"), ("cmake", "--build", "--preset", "check"))
# The test of the packages that scripts/package made, which the check preset
# leaves out.
RELEASE_PACKAGES = ("ctest", "--test-dir", "build/check", "--label-regex", "^release$",
                    "--output-on-failure", "--no-tests=error")


def steps():
    """Every step, in the order a whole run takes them."""
    # What the tests of a build need are tests/packages.txt's: for a native
    # build pytest, GoogleTest, strace for the injected I/O errors, groff
    # for the man page, lintian for the .deb, GNU parallel and OpenSSH for
    # the commands of docs/scaling.md, and for the tools' tests pytest-xdist
    # and python3-apt.
    suite = project.test_packages("all", "linux", "native")
    tools = (*suite, *project.test_packages("tools"))
    # A cross build's suite runs under qemu-user, with GoogleTest built from
    # its sources and a cross compiler for the triplet of every linux-* preset.
    cross = (*project.test_packages("all", "linux", "cross"), "dpkg-dev",
             *sorted({f"g++-{triplet}" for triplet in project.linux_presets().values()}))
    windows = (*project.test_packages("all", "windows", "tools"), *WINDOWS)
    native = [
        Step("native", "the release build with every test, the tools' and the 4 GiB streams "
             "included", tools, (("cmake", "--workflow", "--preset", "check"),),
             again="its g++ and Python", limit=45 * MINUTES),
        Step("packager", "hem built, tested and installed from its source tarball as Debian's "
             "debhelper does: by an ordinary user, the source read-only, the network cut",
             (*suite, "debhelper"), (("scripts/packager",),), needs_root=True,
             again="its debhelper and build flags", limit=30 * MINUTES),
    ]
    here = [
        native[0],
        Step("clang", "hem's tests but the 4 GiB streams, built by the system's clang",
             (*suite, "clang"), (("cmake", "--workflow", "--preset", "clang"),),
             again="its clang", limit=20 * MINUTES),
        Step("asan", "hem's tests but the 4 GiB streams under AddressSanitizer and UBSan",
             suite, (("cmake", "--workflow", "--preset", "asan"),), again="its g++'s sanitizers",
             limit=20 * MINUTES),
        Step("wine", "hem.exe and its tests under Wine", windows,
             (("cmake", "--workflow", "--preset", "wine"),), again="its Wine and mingw-w64",
             limit=30 * MINUTES),
        Step("cross", "every linux-* preset, tested under qemu-user", cross,
             (("scripts/cross",),), again="its cross compilers and qemu", limit=45 * MINUTES),
        Step("lint", "licence lines, clang-format, clang-tidy, cppcheck, pyflakes and "
             "shellcheck", (*tools, "clang-tidy", "clang-format", "cppcheck", "libbenchmark-dev",
                            "python3-pyflakes", "shellcheck"), (("scripts/lint",),),
             needs_clone=True, again="its analysers", limit=15 * MINUTES),
        Step("fuzz", "a minute of libFuzzer on the folder", ("clang", "libclang-rt-dev"),
             (("scripts/fuzz", "60"),), limit=15 * MINUTES),
        Step("bench", "every part of the benchmark on small inputs, held to the targets that "
             "are not times; each target held to hem and to a hem with its fault planted; the "
             "benchmark stopped in its middle", (*tools, *windows, *BENCH),
             (("bench/run", "--quick", "--micro", "--scale", "--windows"), *BUILT,
              ("ctest", "--preset", "benchmark")), again="its Python, valgrind and LLVM",
             limit=30 * MINUTES),
        Step("neighbours", "the native step of two copies of the tree beside each other and a "
             "busy neighbour: one in /tmp under a locale named there, one with a planted "
             "leftover", (*tools, "locales"), (*BUILT, ("ctest", "--preset", "neighbours")),
             limit=45 * MINUTES),
        Step("elsewhere", "the suites, the packages and a quick benchmark from a clone at an "
             "awkward path, under umask 077, UTC-5 and fr_FR.UTF-8",
             (*tools, *windows, *PACKAGES, *ELSEWHERE, *BENCH), (("scripts/elsewhere",),),
             needs_clone=True, limit=45 * MINUTES),
        Step("package", "the release packages, the source tarball among them, and their "
             "SHA256SUMS, then what they hold", (*tools, *PACKAGES),
             (("scripts/package",), *BUILT, RELEASE_PACKAGES), limit=20 * MINUTES),
        native[1],
        Step("reproducible", "two builds of the last commit by different users, compared byte "
             "for byte", (*PACKAGES, *ELSEWHERE), (("scripts/reproducible",),),
             needs_clone=True, again="its CMake and the packages that it makes",
             limit=30 * MINUTES),
    ]
    # On a fresh Debian: the README's first command, then the .deb that the
    # release preset makes there, installed as a user would.
    first = (project.quick_start(1),
             "cpack --preset release >/dev/null && tests/installed_package_test "
             "build/packages/hem_*.deb")
    # What starts at boot, and the kernel settings that /etc/sysctl.d gives:
    # the same before and after all that the steps install there.
    state = ("{ find /etc/systemd/system -path '*.wants/*' -o -path '*.requires/*'; "
             "ls -d /etc/rc[2-5S].d/S* /etc/sysctl.d/* 2>/dev/null; } | sort")
    before = f"{state} > /root/enabled-before"
    after = (f"{state} | diff /root/enabled-before - && "
             "echo 'no service enabled, no setting changed'")
    fresh = [
        # In a chroot, as chroot-based builders run, where / is no mount
        # point and no user namespace can be made: there the native and
        # packager steps and scripts/fresh-debian must work as well.
        Step("debian12", "a fresh Debian 12, as a chroot: the Quick start's first command, its "
             ".deb installed, run and removed, the native and packager steps, and a fresh "
             "Debian made inside", FRESH,
             (("scripts/fresh-debian", "--release", "bookworm", "--chroot", before, *first,
               shlex.join(["scripts/check", *(step.name for step in native)]),
               shlex.join(["apt-get", "install", "-y", "--no-install-recommends", *FRESH]) +
               " && scripts/fresh-debian --release bookworm", after),),
             needs_clone=True, needs_root=True, fresh=True, limit=45 * MINUTES),
        Step("debian13", "a fresh Debian 13, as the root of its own mount namespace: the Quick "
             "start's first command, its .deb, then once more each step above that its "
             "compilers, Wine, qemu, Python and packaging tools can change: " +
             " ".join(step.name for step in here if step.again), FRESH,
             (("scripts/fresh-debian", "--release", "trixie", before, *first,
               shlex.join(["scripts/check", *(step.name for step in here if step.again)]),
               after),),
             needs_clone=True, needs_root=True, fresh=True, limit=60 * MINUTES),
    ]
    return here + fresh


def installed(packages):
    """Which of the Debian packages are installed."""
    done = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${db:Status-Status}\n",
                           *packages], capture_output=True, text=True,
                          env=tool.parsing_environment())
    return {line.split()[0] for line in done.stdout.splitlines()
            if line.endswith(" installed")}


def missing(chosen):
    wanted = sorted({*BASE, *(package for step in chosen for package in step.packages)})
    have = installed(wanted)
    return [package for package in wanted if package not in have]


# What a package's install scripts call to start a service, and to apply
# its kernel settings, they find on PATH: these come first there while the
# packages are installed, so that nothing starts and no setting changes.
# invoke-rc.d and deb-systemd-invoke are Debian's own, asking a policy-rc.d
# of the install's that refuses every start. (A policy-rc.d of the host's
# own is found in /usr/sbin alone, where one may already be, and one written
# there would stay after a kill.)
SHIMS = {
    "policy-rc.d": "#!/bin/sh\nexit 101\n",
    "sysctl": "#!/bin/sh\nexit 0\n",
    "invoke-rc.d": ("/usr/sbin/invoke-rc.d", "POLICYHELPER=$DPKG_ROOT/usr/sbin/policy-rc.d",
                    "POLICYHELPER={policy}"),
    "deb-systemd-invoke": ("/usr/bin/deb-systemd-invoke", "'/usr/sbin/policy-rc.d'",
                           "'{policy}'"),
}


def shims():
    """A folder of SHIMS, in build/, where programs may run whatever TMPDIR's
    mount allows; it goes when the run ends."""
    os.makedirs(tool.BUILD, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="install-", dir=tool.BUILD)
    tool.at_end(lambda: shutil.rmtree(folder))
    os.chmod(folder, 0o755)
    policy = os.path.join(folder, "policy-rc.d")
    for name, text in SHIMS.items():
        if isinstance(text, tuple):
            program, line, replacement = text
            with open(program) as f:
                original = f.read()
            if line not in original:
                raise tool.Failure(f"cannot refuse the start of services while installing: "
                                   f"{program} no longer says {line}")
            text = original.replace(line, replacement.format(policy=policy))
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)
        os.chmod(os.path.join(folder, name), 0o755)
    return folder


def enabled():
    """The links that start a service or a timer at boot: systemd's and
    sysvinit's."""
    return set(glob.glob("/etc/systemd/system/*.wants/*") +
               glob.glob("/etc/systemd/system/*.requires/*") + glob.glob("/etc/rc[2-5S].d/S*"))


def install(chosen, as_root):
    """Installs what the chosen steps lack, as root, and leaves the host's
    services as they were: nothing starts, and what an install script
    enabled is disabled again."""
    packages = missing(chosen)
    if not packages:
        return
    print(f"== installing {' '.join(packages)}: no service that they hold is started or "
          "left enabled", flush=True)
    tool.run(*as_root, "apt-get", "update")
    before = enabled()
    # sudo clears the environment, so the variables go in through env.
    tool.run(*as_root, "env", "DEBIAN_FRONTEND=noninteractive",
             f"PATH={shims()}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
             "apt-get", "install", "-y", "--no-install-recommends", *packages)
    # As `systemctl disable` does, which a system without systemd lacks: the
    # unit's new links go, and sysvinit's start links become stop links,
    # which a later upgrade of the package keeps as they are.
    for link in sorted(enabled() - before):
        if link.startswith("/etc/systemd/"):
            tool.run(*as_root, "rm", "-f", "--", link)
        else:
            tool.run(*as_root, "update-rc.d", os.path.basename(link)[3:], "disable")
    if left := sorted(enabled() - before):
        raise tool.Failure(f"installing {' '.join(packages)} enabled what could not be "
                           f"disabled again: {' '.join(left)}")


# How many of its last lines a command stopped at its step's time limit shows.
LAST_LINES = 20


def run_command(own, command, env, deadline, after_stop=lambda: None):
    """Runs command in the places `own`, its output shown as it comes:
    (its status, or None where it still ran at `deadline`, a time of
    time.monotonic(), and was ended then as a stopped run's processes are;
    its last lines). When the run is stopped meanwhile, what the command
    says as the stop ends it is shown once it has ended, and after_stop()
    is called then."""
    output = os.path.join(tool.scratch("output"), "output")
    with open(output, "wb") as out, open(output, "rb") as shown:
        process = subprocess.Popen(own.wrap(command), env=env, stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=subprocess.STDOUT,
                                   preexec_fn=harness.become_subreaper)
        status = None
        try:
            while status is None:
                try:
                    status = process.wait(timeout=0.2)
                except subprocess.TimeoutExpired:
                    if time.monotonic() >= deadline:
                        harness.end_tree(process)
                        break
                finally:
                    show(shown.read())
        except tool.Stopped:
            seen = shown.tell()
            tool.at_end(lambda: (show_from(output, seen), after_stop()))
            raise
        shown.seek(max(0, os.fstat(shown.fileno()).st_size - 64 * 1024))
        last = shown.read().decode(errors="replace").splitlines()[-LAST_LINES:]
    return status, last


def show_from(output, seen):
    """Shows the file `output` from the offset `seen` on."""
    with open(output, "rb") as f:
        f.seek(seen)
        show(f.read())


def show(output):
    """Writes a command's output on, if it can still be written: what a step
    prints must not stop it."""
    try:
        sys.stdout.flush()
        sys.stdout.buffer.write(output)
        sys.stdout.buffer.flush()
    except OSError:
        pass


def duration(seconds):
    return f"{seconds // MINUTES} min" if seconds % MINUTES == 0 else f"{seconds} s"


def run_step(step):
    """Runs the step's commands in turn, with a /tmp and a home of its own,
    until its time limit: (whether all passed and left nothing, what they
    left)."""
    # A step that needs root needs the real one, which an ordinary user's
    # sudo cannot give inside a user namespace: that step's /tmp stays the
    # system's.
    own = places.Places(f"step-{step.name}", trees=[tool.ROOT],
                        private=not (step.needs_root and os.geteuid() != 0))
    # CTest runs the tests of a suite side by side, twice as many as there
    # are processors: most of them wait on other processes more than they
    # compute.
    env = dict(own.env)
    env.setdefault("CTEST_PARALLEL_LEVEL", str(2 * tool.processors()))
    # A fresh Debian is made from a clone in the step's own /tmp, as a
    # newcomer's `mktemp -d` makes one: on a mount that forbids setuid
    # programs (bubblewrap binds it nosuid).
    tree, seen = fresh_clone(step, own) if step.fresh else (tool.ROOT, tool.ROOT)
    deadline = time.monotonic() + step.limit
    # Stopped, a fresh step brings back what its processes left all the same,
    # once the stop has ended them.
    after_stop = (lambda: bring_back(step, tree)) if step.fresh else (lambda: None)
    passed = True
    for command in step.commands:
        program = os.path.join(seen, command[0]) if "/" in command[0] else command[0]
        status, last = run_command(own, ["env", f"--chdir={seen}", program, *command[1:]],
                                   env, deadline, after_stop)
        if status is None:
            print(f"== {step.name}: stopped at its time limit of {duration(step.limit)}, in "
                  f"{shlex.join(command)}; its last output:\n" +
                  "".join(f"   {line}\n" for line in last), end="", flush=True)
        if status != 0:
            passed = False
            break
    if step.fresh:
        bring_back(step, tree)
    left = own.left()
    return passed and not left, left


def fresh_clone(step, own):
    """A clone of the last commit in a folder that `mktemp -d` would make in
    the /tmp of the places `own`: (its path, and its path as the step sees
    it). Where programs cannot run in /tmp, or /tmp is in memory (a tmpfs,
    as on Debian 13, where a fresh Debian 13 with the packages of every step
    would take most of it), the folder is in the checkout's build/."""
    inside, seen = own.folder, own.tmp
    if not harness.possible("programs in TMPDIR"):
        why = "programs cannot run in /tmp"
    elif tool.output_of("stat", "--file-system", "--format=%T", own.folder).strip() == "tmpfs":
        why = "/tmp is in memory (a tmpfs)"
    else:
        why = None
    if why:
        inside = seen = tool.BUILD
        print(f"== {step.name}: runs from a clone in build/, as {why}", flush=True)
    os.makedirs(inside, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="tmp.", dir=inside)
    tool.run("git", "clone", "--quiet", "--no-hardlinks", tool.ROOT, os.path.join(folder, "hem"))
    return os.path.join(folder, "hem"), os.path.join(seen, os.path.basename(folder), "hem")


def bring_back(step, tree):
    """Moves what scripts/fresh-debian left in the clone `tree` into the
    checkout's build/fresh-debian (its log, and a system kept for a look
    inside, which is root's), in place of an earlier run's, and removes the
    clone."""
    made = os.path.join(tree, "build", "fresh-debian")
    into = os.path.join(tool.BUILD, "fresh-debian")
    as_root = tool.as_root(f"moving what the step {step.name} made needs")
    for release in sorted(os.listdir(made)) if os.path.isdir(made) else []:
        os.makedirs(into, exist_ok=True)
        target = os.path.join(into, release)
        tool.run(*as_root, "rm", "-rf", "--one-file-system", target)
        tool.run(*as_root, "mv", os.path.join(made, release), target)
        print(f"== {step.name}: what scripts/fresh-debian left in its clone is now in "
              f"{os.path.relpath(target, tool.ROOT)}", flush=True)
    shutil.rmtree(os.path.dirname(tree))


def run_here(step):
    print(f"== {step.name}: {step.checks}", flush=True)
    start = time.monotonic()
    try:
        passed, left = run_step(step)
    except OSError as error:
        if not (path := tool.gone(error)):
            raise
        print(f"== {step.name} failed: {path} is gone ({error.strerror}): another program "
              "removed it while the step ran", flush=True)
        return False
    if left:
        print(f"== {step.name} left behind:\n" + "".join(f"   {path}\n" for path in left),
              end="", flush=True)
    if passed:
        print(f"== done in {round(time.monotonic() - start)} s: {step.name}", flush=True)
    return passed


def root_for(chosen):
    """The prefix that runs a command as root, for what the chosen steps need
    of it: installing packages and the steps that need root. sudo is asked
    here, before anything runs."""
    if os.geteuid() == 0:
        return ()
    reasons = [f"installing {' '.join(packages)}"] if (packages := missing(chosen)) else []
    reasons += [f"the step {step.name}" for step in chosen if step.needs_root]
    return tool.as_root(", ".join(reasons) + (" need" if len(reasons) > 1 else " needs")) \
        if reasons else ()


def unable(step):
    """What the step needs that this run has not, or None."""
    if step.needs_clone and not tool.is_clone():
        return f"a git clone of hem, which {tool.ROOT} is not (a tree made by git archive has " \
            "no history)"
    if step.needs_root and harness.in_user_namespace():
        return "the machine's root, which a user namespace's root (a rootless container) is not"
    return None


def check(chosen, keep_going, every=False):
    """Runs the chosen steps; with `every`, those of them that can run here,
    naming those that cannot."""
    if '"' in tool.ROOT:
        raise tool.Failure("CMake's own checks cannot configure under a path with a double "
                           f"quote: {tool.ROOT}")
    cannot = {step.name: why for step in chosen if (why := unable(step))}
    if cannot and not every:
        others = [step.name for step in chosen if step.name not in cannot]
        raise tool.Failure("; ".join(f"the step {name} needs {why}"
                                     for name, why in cannot.items()) +
                           (f"; the others run here: scripts/check {' '.join(others)}"
                            if others else "; scripts/check without a step runs every step "
                            "that can run here"))
    if cannot:
        chosen = [step for step in chosen if step.name not in cannot]
        print("== left out, as this run cannot give what they need:" +
              "".join(f"\n   {name}: {why}" for name, why in cannot.items()), flush=True)
    as_root = root_for(chosen)
    # A step that makes a fresh Debian waits mostly on the network and the
    # disk, and writes nothing of this tree but its own build/fresh-debian/.
    # When other steps run too, such steps start first, each as a
    # scripts/check of its own, and run beside them; what each printed
    # follows when it has ended.
    beside = [step for step in chosen if step.fresh] if len(chosen) > 1 else []
    here = [step for step in chosen if step not in beside]
    install(beside, as_root)
    logs = os.path.join(tool.BUILD, "check-logs")
    os.makedirs(logs, exist_ok=True)
    running = []
    for step in beside:
        log_path = os.path.join(logs, f"{step.name}.log")
        print(f"== {step.name}: {step.checks}: runs beside the others, into "
              f"{os.path.relpath(log_path, tool.ROOT)}", flush=True)
        with open(log_path, "w") as log:
            running.append((step, log_path, subprocess.Popen(
                [os.path.join(tool.ROOT, "scripts", "check"), step.name], cwd=tool.ROOT,
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)))
    install(here, as_root)
    # Asked once bubblewrap, which one of them needs, is installed.
    lacking = harness.lacking()
    if lacking:
        print("== this system does not give a process what some checks need, and they are not "
              "made:" + "".join(f"\n   {facility.name} (as in {facility.lacking_in}): "
                                f"{facility.unchecked}" for facility in lacking), flush=True)
    failed = []
    for index, step in enumerate(here):
        if not run_here(step):
            failed.append(step.name)
            if not keep_going:
                print(f"== FAILED: {step.name}" +
                      "".join(f"\n   not run: {later.name}" for later in here[index + 1:]) +
                      "".join(f"\n   stopped: {other.name}" for other in beside))
                return 1
    for step, log_path, process in running:
        status = process.wait()
        print(f"== {step.name}, beside the others:")
        with open(log_path, errors="replace") as log:
            print("".join(f"   {line}" for line in log), end="")
        if status != 0:
            failed.append(step.name)
    if failed:
        print(f"== FAILED: {' '.join(failed)}")
        return 1
    # "all" only where no step was left out.
    passed = f"{len(chosen)} step{'s' if len(chosen) > 1 else ''} passed"
    if cannot:
        print(f"== {passed}; left out, as this run cannot give what they need: "
              f"{' '.join(cannot)}")
    elif not every:
        print(f"== {passed}: {' '.join(step.name for step in chosen)}, as named; the other "
              "steps did not run")
    else:
        print(f"== all {passed}")
    return 0


def main():
    # scripts/check, a bash start that installs Python where it is missing,
    # hands over to this module: the run speaks as that start.
    sys.argv[0] = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check")
    parser = tool.Parser(__doc__)
    parser.add_argument("--list", action="store_true",
                        help="print the steps, each with what it checks, and run nothing")
    parser.add_argument("--keep-going", action="store_true",
                        help="run every step, whatever fails, and name at the end all that "
                        "failed")
    parser.add_argument("steps", metavar="STEP", nargs="*", help="a step to run (default: all)")
    args = parser.parse_args()
    every = steps()
    if args.list:
        if args.steps or args.keep_going:
            parser.error("--list goes alone")
        try:
            for step in every:
                needs = [why for needed, why in ((step.needs_clone, "a git clone"),
                                                 (step.needs_root, "root")) if needed]
                print(f"{step.name:<13} {step.checks}" +
                      (f" (needs {' and '.join(needs)})" if needs else ""))
        except BrokenPipeError:  # its reader has gone, as head goes
            pass
        harness.leave(0)
    by_name = {step.name: step for step in every}
    for name in args.steps:
        if name not in by_name:
            parser.error(f"no step '{name}'; scripts/check --list shows them")
    chosen = [by_name[name] for name in args.steps] or every
    tool.main(lambda: check(chosen, args.keep_going, every=not args.steps))


if __name__ == "__main__":
    main()
