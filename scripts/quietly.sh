#!/usr/bin/env bash
# Runs a command with its output held back: nothing is printed when it
# succeeds; when it fails, everything it printed goes to standard error and
# its exit status is returned.
#
#   bash scripts/quietly.sh COMMAND [ARG ...]
set -uo pipefail
log=$(mktemp "${TMPDIR:-/tmp}/quietly.XXXXXX") || exit 1
trap 'rm -f "$log"' EXIT
"$@" >"$log" 2>&1
status=$?
if ((status != 0)); then
  echo "failed (exit status $status): $*" >&2
  cat "$log" >&2
fi
exit $status
