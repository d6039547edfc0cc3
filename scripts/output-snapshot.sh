#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Writes what `kadro bpm`, `kadro onsets` and `kadro beats` print for every annotated
# clip into one directory, so that two builds can be compared byte for byte:
#   scripts/output-snapshot.sh OLD/kadro before/ && scripts/output-snapshot.sh NEW/kadro after/
#   diff -r before after
# Clips come from the shared test media and tuning sets (read-only, never copied).
set -euo pipefail
kadro=${1:?usage: output-snapshot.sh KADRO_BINARY OUT_DIR [MEDIA_DIR...]}
out=${2:?usage: output-snapshot.sh KADRO_BINARY OUT_DIR [MEDIA_DIR...]}
shift 2
here=$(cd "$(dirname "$0")/.." && pwd)
media=("$@")
[[ ${#media[@]} -gt 0 ]] || media=("$here/../shared/_TestMedia" "$here/../shared/tuning")
mkdir -p "$out"

mapfile -d '' clips < <(find "${media[@]}" -type f \( -name '*.mp3' -o -name '*.wav' -o -name '*.flac' \
  -o -name '*.ogg' -o -name '*.m4a' \) -print0 | sort -z)
echo "output-snapshot: ${#clips[@]} clips" >&2

# bpm runs over all clips at once, which checks the batch ordering and the JSON form.
# Its diagnostics on standard error interleave as the files finish, so they are kept
# apart and sorted; onsets and beats run one clip at a time, so a difference names it.
"$kadro" bpm --jobs 1 "${clips[@]}" >"$out/bpm.txt" 2>"$out/bpm.stderr" || true
"$kadro" bpm --json --jobs 2 "${clips[@]}" >"$out/bpm.jsonl" 2>"$out/bpm-json.stderr" || true
sort -o "$out/bpm.stderr" "$out/bpm.stderr"
sort -o "$out/bpm-json.stderr" "$out/bpm-json.stderr"
for clip in "${clips[@]}"; do
  name=$(basename "$clip")
  "$kadro" onsets "$clip" >"$out/onsets-$name.txt" 2>&1 || true
  "$kadro" beats "$clip" >"$out/beats-$name.txt" 2>&1 || true
done
