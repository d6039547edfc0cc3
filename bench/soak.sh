#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Soak runs of the built `kadro` (default: build/cli/kadro):
#   1. an hour of audio through the real-time path (`kadro stream`) as fast as the machine
#      allows, with the resident memory sampled every half second: first, last and peak;
#   2. the same hour through the live beat-sync path (`kadro sync`), simulated, with the
#      resident memory sampled the same way;
#   3. a batch of good clips with bad files mixed in through `kadro bpm --json --jobs 2`:
#      every good clip must answer with a tempo, every bad one with an error line, and the
#      batch must run to its end.
#   4. with --listen only (it takes an hour of wall time; KADRO_SOAK_LISTEN_SECONDS
#      shortens it): the same hour played by `kadro play` into a JACK server on its dummy
#      driver and heard by `kadro listen --sync` from the player's port, with the
#      resident memory sampled every five seconds.
# Usage: bench/soak.sh [--listen] [KADRO] [MEDIA_DIR]
#        (media: ../shared/_TestMedia and ../shared/tuning)
set -euo pipefail
listen=0
if [[ ${1:-} == --listen ]]; then
  listen=1
  shift
fi
here=$(cd "$(dirname "$0")/.." && pwd)
kadro=${1:-$here/build/cli/kadro}
media=("${@:2}")
[[ ${#media[@]} -gt 0 ]] || media=("$here/../shared/_TestMedia" "$here/../shared/tuning")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Samples VmRSS (kB) of a process every half second until it ends; prints the sample a
# tenth of the way in (after start-up), the last one and the peak.
watch_memory() {
  local pid=$1 rss samples=()
  while kill -0 "$pid" 2>/dev/null; do
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
    [[ -n $rss ]] && samples+=("$rss")
    sleep 0.5
  done
  local n=${#samples[@]} peak=0
  for rss in "${samples[@]}"; do ((rss > peak)) && peak=$rss; done
  echo "${samples[$((n / 10))]:-0} ${samples[$((n - 1))]:-0} $peak $n"
}

echo "== an hour through the real-time path"
# The bundled example groove, repeated to one hour.
python3 - "$here/resources/example-groove [bpm=124].wav" "$work/hour.wav" <<'PY'
import sys, wave
with wave.open(sys.argv[1]) as src:
    params, frames = src.getparams(), src.readframes(src.getnframes())
with wave.open(sys.argv[2], "wb") as out:
    out.setparams(params)
    need = params.framerate * 3600 * params.sampwidth * params.nchannels
    while need > 0:
        out.writeframes(frames[:need])
        need -= len(frames)
PY
start=$(date +%s%N)
"$kadro" stream --json "$work/hour.wav" >"$work/stream.jsonl" 2>/dev/null &
pid=$!
read -r early last peak count < <(watch_memory "$pid")
wait "$pid"
status=$?
seconds=$((($(date +%s%N) - start) / 1000000))
reports=$(grep -c '"status":"normal"' "$work/stream.jsonl" || true)
echo "exit $status, ${seconds} ms wall, $reports tempo reports"
echo "resident memory over $count samples: ${early} kB a tenth of the way in, ${last} kB at the end, peak ${peak} kB"

echo "== an hour through the live beat-sync path (kadro sync, simulated clock)"
start=$(date +%s%N)
"$kadro" sync --json "$work/hour.wav" >"$work/sync.jsonl" 2>/dev/null &
pid=$!
read -r early last peak count < <(watch_memory "$pid")
wait "$pid"
status=$?
seconds=$((($(date +%s%N) - start) / 1000000))
triggers=$(grep -c '"trigger":' "$work/sync.jsonl" || true)
changes=$(grep -c '"state":' "$work/sync.jsonl" || true)
echo "exit $status, ${seconds} ms wall, $triggers triggers, $changes state changes"
echo "resident memory over $count samples: ${early} kB a tenth of the way in, ${last} kB at the end, peak ${peak} kB"

echo "== good and bad files through kadro bpm --json --jobs 2"
mapfile -d '' good < <(find "${media[@]}" -type f \( -name '*.mp3' -o -name '*.wav' -o -name '*.flac' \
  -o -name '*.ogg' -o -name '*.m4a' \) -print0 | sort -z)
bad=()
for i in $(seq 1 10); do
  : >"$work/empty-$i.mp3"; bad+=("$work/empty-$i.mp3")
  head -c $((i * 997)) /dev/urandom >"$work/noise-$i.flac"; bad+=("$work/noise-$i.flac")
  head -c $((i * 4001)) "${good[$i]}" >"$work/truncated-$i.mp3"; bad+=("$work/truncated-$i.mp3")
  echo "not audio $i" >"$work/text-$i.wav"; bad+=("$work/text-$i.wav")
  bad+=("$work/missing-$i.ogg")
  mkdir "$work/dir-$i.wav"; bad+=("$work/dir-$i.wav")
  mkfifo "$work/fifo-$i.mp3"; bad+=("$work/fifo-$i.mp3")
done
ln -s "$work/loop-b.mp3" "$work/loop-a.mp3"; ln -s "$work/loop-a.mp3" "$work/loop-b.mp3"
bad+=("$work/loop-a.mp3")
python3 - "$work/low-rate.wav" <<'PY'
import sys, wave
with wave.open(sys.argv[1], "wb") as out:  # a header that says 7 Hz
    out.setnchannels(1); out.setsampwidth(2); out.setframerate(7)
    out.writeframes(bytes(2 * 70000))
PY
bad+=("$work/low-rate.wav")
# Good and bad interleaved.
files=()
for ((i = 0; i < ${#good[@]} || i < ${#bad[@]}; i++)); do
  [[ $i -lt ${#good[@]} ]] && files+=("${good[$i]}")
  [[ $i -lt ${#bad[@]} ]] && files+=("${bad[$i]}")
done
start=$(date +%s%N)
set +e
"$kadro" bpm --json --jobs 2 "${files[@]}" >"$work/bpm.jsonl" 2>"$work/bpm.stderr"
status=$?
set -e
seconds=$((($(date +%s%N) - start) / 1000000))
answered=$(grep -c '"bpm":' "$work/bpm.jsonl" || true)
errors=$(grep -c '"error":' "$work/bpm.jsonl" || true)
echo "${#files[@]} files (${#good[@]} good, ${#bad[@]} bad): exit $status, ${seconds} ms wall"
echo "tempo lines $answered, error lines $errors, lines in all $(wc -l <"$work/bpm.jsonl")"
if [[ $answered -ne ${#good[@]} || $errors -ne ${#bad[@]} || $status -ne 1 ]]; then
  echo "soak: FAILED (every good file answers, every bad file errs, exit 1)" >&2
  exit 1
fi
echo "soak: every good file answered, every bad file reported, the batch ran to its end"

[[ $listen -eq 1 ]] || exit 0
echo "== an hour through kadro listen --sync (JACK dummy server, real time)"
export JACK_DEFAULT_SERVER=kadro-soak-$$ JACK_NO_START_SERVER=1
jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -t 5000 -d dummy -r 22050 -p 256 \
  >"$work/jackd.log" 2>&1 &
jackd_pid=$!
trap 'kill "$jackd_pid" "${player_pid:-}" 2>/dev/null; rm -rf "$work"' EXIT
sleep 2
"$kadro" play --api jack "$work/hour.wav" >"$work/play.log" 2>&1 &
player_pid=$!
# The player's port appears once the hour is decoded.
for _ in $(seq 1 120); do
  "$kadro" listen --list-devices --api jack 2>/dev/null | grep -q kadro-player && break
  sleep 1
done
start=$(date +%s)
"$kadro" listen --api jack --device kadro-player --sync --json --seconds "${KADRO_SOAK_LISTEN_SECONDS:-3600}" \
  >"$work/listen.jsonl" 2>"$work/listen.err" &
pid=$!
samples=()
while kill -0 "$pid" 2>/dev/null; do
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
  [[ -n $rss ]] && samples+=("$rss")
  sleep 5
done
wait "$pid"
status=$?
n=${#samples[@]} peak=0
for rss in "${samples[@]}"; do ((rss > peak)) && peak=$rss; done
reports=$(grep -c '"bpm":' "$work/listen.jsonl" || true)
beats=$(grep -c '"beat":' "$work/listen.jsonl" || true)
echo "exit $status, $(($(date +%s) - start)) s wall, $reports tempo reports, $beats beats"
echo "resident memory over $n samples: ${samples[$((n / 10))]:-0} kB a tenth of the way in," \
  "${samples[$((n - 1))]:-0} kB at the end, peak $peak kB"
