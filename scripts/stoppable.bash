# SPDX-License-Identifier: MIT
# Sourced by hem's two bash programs, which run where bash is all there is:
# scripts/check before Python is installed, and tests/installed_package_test
# in a fresh Debian. bash runs a trap only once the command in the
# foreground has ended, so these run their commands through `stoppable`.

# stoppable COMMAND...: runs COMMAND in a process group of its own and waits
# for it. SIGINT, SIGTERM or SIGHUP to this program ends the whole group at
# once, with SIGTERM and SIGKILL 3 s later, and then this program, with 128
# and the signal's number. COMMAND gets no terminal input: ask for a sudo
# password before.
stoppable() {
  set -m
  "$@" </dev/null &
  set +m
  stoppable_group=$!
  local status=0
  wait "$stoppable_group" || status=$?
  stoppable_group=
  return "$status"
}
stoppable_group=
stoppable_stop() {
  trap '' INT TERM HUP
  if [[ -n $stoppable_group ]]; then
    kill -TERM -- "-$stoppable_group" 2>/dev/null || true
    for _ in 1 2 3 4 5 6 7 8 9 10 11 12; do
      kill -0 -- "-$stoppable_group" 2>/dev/null || break
      sleep 0.25
    done
    kill -KILL -- "-$stoppable_group" 2>/dev/null || true
  fi
  exit "$1"
}
trap 'stoppable_stop 129' HUP
trap 'stoppable_stop 130' INT
trap 'stoppable_stop 143' TERM
