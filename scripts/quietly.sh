#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# quietly.sh LOG COMMAND...: runs COMMAND with its output in LOG. On success nothing is
# printed; on failure the log is printed without the build's progress lines, so that the
# errors show, and COMMAND's exit status is returned.
set -uo pipefail
log=$1
shift
mkdir -p "$(dirname "$log")"
if "$@" >"$log" 2>&1; then
  exit 0
else
  status=$?
  grep -Ev '^\[ *[0-9]+%\] (Building|Linking|Built target|Automatic|Running|Generating)|^gmake\[[0-9]+\]: (Entering|Leaving)' "$log" >&2
  echo "$(basename "$1"): failed (exit status $status); the whole output is in $log" >&2
  exit "$status"
fi
