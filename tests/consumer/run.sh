#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the build in BUILD_DIR into a fresh prefix and uses that prefix alone, as an
# application would: every installed header compiles by itself; the consumer program
# builds with find_package(Kadro) (without the devices component, which alone asks for
# the audio device libraries) and the devices consumer with it; the example in
# examples/ builds both with CMake and with pkg-config and reads the bundled example
# audio from <prefix>/share/kadro, where the installed kadro finds it too. The consumer's
# line comes last, once everything else has passed.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR WORK_DIR}
work=$(realpath -m "${2:?usage: run.sh BUILD_DIR WORK_DIR}")
here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$here/../.." && pwd)
prefix=$work/prefix
fail() {
  echo "consumer: $*" >&2
  exit 1
}
rm -rf "$work"
cmake --install "$build" --prefix "$prefix" >/dev/null

# Every public header alone, warnings as errors, with nothing but the prefix on the path.
headers=$(cd "$prefix/include" && find kadro -name '*.h' | sort)
[[ $(wc -l <<<"$headers") -ge 40 ]] || fail "too few installed headers: $headers"
[[ ! -e $prefix/include/kadro/platform/media/ffmpeg_support.h ]] || fail "internal header installed"
xargs -P 6 -I{} sh -c 'echo "#include <{}>" |
  ${CXX:-c++} -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$1" -x c++ - ||
  { echo "consumer: {} does not compile alone" >&2; exit 255; }' _ "$prefix/include" <<<"$headers"

cmake -S "$here" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
! grep -q AUDIODEVICES "$work/build/CMakeCache.txt" || fail "the engine alone asked for the device libraries"
cmake --build "$work/build" >/dev/null
consumer=$("$work/build/consumer")

cmake -S "$here" -B "$work/build-devices" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCONSUMER_DEVICES=ON >/dev/null
cmake --build "$work/build-devices" >/dev/null
[[ $("$work/build-devices/devices_consumer") == "devices consumer: started" ]] || fail "devices consumer"

example="$prefix/share/kadro/example-groove [bpm=124].wav"
[[ -f $example ]] || fail "no bundled example in $prefix/share/kadro"
grep -q "GNU GENERAL PUBLIC LICENSE" "$prefix/share/doc/kadro/LICENSE" 2>/dev/null ||
  fail "no licence in $prefix/share/doc/kadro"
installed=$("$prefix/bin/kadro")
[[ $installed == "$example"$'\t'12[34].[0-9][0-9]" BPM"* ]] || fail "installed kadro: $installed"

cmake -S "$source/examples" -B "$work/example" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/example" >/dev/null
through_cmake=$("$work/example/kadro_example" "$example")
pc=$(find "$prefix" -name kadro.pc)
libdir=$(dirname "$(dirname "$pc")")
# shellcheck disable=SC2046  # the flags are words
${CXX:-c++} -std=c++20 -O2 "$source/examples/tempo_and_beats.cpp" -o "$work/example-pkg-config" \
  $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs kadro)
through_pkg_config=$(LD_LIBRARY_PATH=$libdir "$work/example-pkg-config" "$example")
[[ $through_cmake == "$through_pkg_config" ]] || fail "the two builds of the example differ"
grep -Eq '^tempo: 12[34]\.[0-9]{2} BPM' <<<"$through_cmake" || fail "example: $through_cmake"
grep -Eq '^beats: [0-9]+ at 12[34]\.[0-9]{2} BPM, [34] a bar$' <<<"$through_cmake" || fail "example: $through_cmake"
grep -Eq '^live: [1-9][0-9]* tempo reports, the last 12[34]\.[0-9]{2} BPM$' <<<"$through_cmake" ||
  fail "example: $through_cmake"
echo "$through_cmake"
echo "$consumer"
