#!/usr/bin/env bash
# Installs the build in BUILD_DIR into a fresh prefix, builds the consumer program
# against that prefix alone and runs it.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR WORK_DIR}
work=$(realpath -m "${2:?usage: run.sh BUILD_DIR WORK_DIR}")
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$here" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/build" >/dev/null
test -x "$work/prefix/bin/kadro"
"$work/build/consumer"
