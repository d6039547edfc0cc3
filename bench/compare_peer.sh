#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Wall-clock time of `kadro bpm` beside Debian's aubiotrack (package aubio-tools), an
# independent beat tracker used here only as a yardstick of speed, over the annotated
# clips. Each measure is the median of RUNS runs (default 5); the speed is aubiotrack's
# time over kadro's from the same script run, so both saw the same machine load, and the
# goal column says what kadro aims at. aubiotrack takes one file per process, so every
# clip row compares with it run on each clip in turn.
#   batch --jobs 1     kadro bpm --jobs 1 over every clip in one process
#   batch, all cores   kadro bpm over every clip in one process, one file per core
#   process per clip   one process per clip for both programs, one after the other
#   one long file      kadro bpm (default jobs) and aubiotrack on one file (LONG_FILE,
#                      else the longest clip)
#   peak memory        the largest resident size of one run of each on that file (needs
#                      /usr/bin/time, package time)
# aubio-tools is installed here when missing and the script runs as root; otherwise the
# kadro rows are printed alone.
# Usage: bench/compare_peer.sh [KADRO] [MEDIA_DIR...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
kadro=${1:-$here/build/cli/kadro}
media=("${@:2}")
[[ ${#media[@]} -gt 0 ]] || media=("$here/../shared/_TestMedia" "$here/../shared/tuning")
runs=${RUNS:-5}

if ! command -v aubiotrack >/dev/null 2>&1 && [[ $(id -u) -eq 0 ]]; then
  echo "compare_peer: installing aubio-tools for the comparison" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends aubio-tools \
    >/dev/null 2>&1 || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends aubio-tools >/dev/null; }
fi
have_peer=false
command -v aubiotrack >/dev/null 2>&1 && have_peer=true

mapfile -d '' clips < <(find "${media[@]}" -type f \( -name '*.mp3' -o -name '*.wav' \
  -o -name '*.flac' -o -name '*.ogg' -o -name '*.m4a' \) -print0 | sort -z)
[[ ${#clips[@]} -gt 0 ]] || { echo "compare_peer: no clips in ${media[*]}" >&2; exit 1; }
long=${LONG_FILE:-$(ls -S "${clips[@]}" | head -n 1)}
echo "compare_peer: ${#clips[@]} clips, $runs runs each, $(nproc) cores; long file: $long"

# Median wall time in milliseconds of RUNS runs of a command.
median_ms() {
  local times=() start end
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    times+=($(((end - start) / 1000000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'
}

kadro_each() { for clip in "${clips[@]}"; do "$kadro" bpm --jobs 1 "$clip"; done; }
peer_each() { for clip in "${clips[@]}"; do aubiotrack -i "$clip"; done; }

row() {  # name kadro_ms peer_ms goal
  if [[ -n $3 ]]; then
    awk -v n="$1" -v k="$2" -v p="$3" -v g="$4" \
      'BEGIN {printf "%-22s %10d ms %12d ms %8.2fx   %s\n", n, k, p, p / k, g}'
  else
    printf '%-22s %10d ms %15s %9s   %s\n' "$1" "$2" "-" "-" "$4"
  fi
}

# Peak resident memory in MB of one run of a command (GNU time); empty without it.
peak_mb() {
  [[ -x /usr/bin/time ]] || return 0
  local out kb
  out=$(mktemp)
  /usr/bin/time -f '%M' -o "$out" "$@" >/dev/null 2>&1 || true
  kb=$(tail -n 1 "$out")
  rm -f "$out"
  if [[ $kb =~ ^[0-9]+$ ]]; then echo $(((kb + 512) / 1024)); fi
}

printf '%-22s %13s %15s %9s   %s\n' "measure" "kadro" "aubiotrack" "speed" "goal"
peer_serial=""
$have_peer && peer_serial=$(median_ms peer_each)
row "batch --jobs 1" "$(median_ms "$kadro" bpm --jobs 1 "${clips[@]}")" "$peer_serial" "2.5x"
row "batch, all cores" "$(median_ms "$kadro" bpm "${clips[@]}")" "$peer_serial" ""
row "process per clip" "$(median_ms kadro_each)" "$peer_serial" "4x"
peer_long=""
$have_peer && peer_long=$(median_ms aubiotrack -i "$long")
row "one long file" "$(median_ms "$kadro" bpm "$long")" "$peer_long" "4x"
kadro_peak=$(peak_mb "$kadro" bpm "$long")
peer_peak=""
$have_peer && peer_peak=$(peak_mb aubiotrack -i "$long")
if [[ -n $kadro_peak ]]; then
  printf '%-22s %10s MB %12s MB %9s   %s\n' "peak memory, long file" "$kadro_peak" \
    "${peer_peak:--}" "" "150 MB for an hour"
else
  echo "compare_peer: /usr/bin/time (package time) not available; no memory row"
fi
$have_peer || echo "compare_peer: aubiotrack not available; kadro times only"
