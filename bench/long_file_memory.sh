#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Peak resident memory of the whole-recording commands on one long file, as a DJ mix or a
# live set of a few hours comes: kadro bpm, bpm --candidates 5, beats, onsets and
# plot --svg, each run once under /usr/bin/time. The long file is the clips of the media
# directories one after another (the bundled example groove when there are none),
# repeated to the length and encoded as a 192 kbit/s stereo MP3 at 44.1 kHz. A command
# whose peak exceeds the limit is marked, and the script then exits with status 1.
# Usage: bench/long_file_memory.sh [--hours H] [--limit MB] [KADRO] [MEDIA_DIR...]
#        (defaults: 3 hours, 200 MB, build/cli/kadro, ../shared/_TestMedia and
#        ../shared/tuning)
set -euo pipefail
hours=3
limit=200
while [[ $# -gt 0 ]]; do
  case $1 in
    --hours) hours=$2; shift 2 ;;
    --limit) limit=$2; shift 2 ;;
    *) break ;;
  esac
done
here=$(cd "$(dirname "$0")/.." && pwd)
kadro=${1:-$here/build/cli/kadro}
media=("${@:2}")
[[ ${#media[@]} -gt 0 ]] || media=("$here/../shared/_TestMedia" "$here/../shared/tuning")
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed to make the long file" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is needed (Debian package time)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seconds=$(awk -v h="$hours" 'BEGIN { printf "%d", h * 3600 }')
clips=()
for dir in "${media[@]}"; do
  [[ -d $dir ]] || continue
  while IFS= read -r -d '' clip; do
    clips+=("$clip")
  done < <(find "$dir" -name '*.mp3' -print0 | sort -z)
done
[[ ${#clips[@]} -gt 0 ]] || clips=("$here/resources/example-groove [bpm=124].wav")

# Enough rounds of the clips for the length; the encoder stops at it.
total=0
for clip in "${clips[@]}"; do
  length=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$clip")
  total=$(awk -v t="$total" -v l="$length" 'BEGIN { print t + l }')
done
rounds=$(awk -v s="$seconds" -v t="$total" 'BEGIN { r = int(s / t) + 1; print r }')
for ((round = 0; round < rounds; ++round)); do
  for clip in "${clips[@]}"; do
    printf "file '%s'\n" "${clip//\'/\'\\\'\'}"
  done
done >"$work/clips.txt"
long="$work/long.mp3"
echo "== making ${hours} h of audio from ${#clips[@]} clips"
ffmpeg -v error -f concat -safe 0 -i "$work/clips.txt" -t "$seconds" -ar 44100 -ac 2 \
  -c:a libmp3lame -b:a 192k -y "$long"
duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$long")
echo "$(basename "$long"): ${duration} s, $(($(stat -c %s "$long") / 1048576)) MB"

echo "== peak resident memory (limit ${limit} MB)"
printf "%-22s %10s %10s\n" command "peak MB" "wall s"
over=0
run() {
  local name=$1
  shift
  /usr/bin/time -f '%M %e' -o "$work/time.txt" "$kadro" "$@" "$long" >/dev/null 2>"$work/err.txt" ||
    { echo "$name failed:" >&2; cat "$work/err.txt" >&2; exit 1; }
  read -r kb wall <"$work/time.txt"
  local mb=$((kb / 1024)) mark=""
  if ((mb > limit)); then
    mark="  over the limit"
    over=1
  fi
  printf "%-22s %10d %10s%s\n" "$name" "$mb" "$wall" "$mark"
}
run "bpm" bpm
run "bpm --candidates 5" bpm --candidates 5
run "beats" beats
run "onsets" onsets
run "plot --svg" plot --svg "$work/picture.svg"
exit "$over"
