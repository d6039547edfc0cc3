#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Remakes the loader's seed corpus (fuzz/corpus/loader/): a short tone in every format
# the loader is expected to read, each file a few KB. Run once by hand when the set of
# formats changes; needs the `ffmpeg` and `sox` commands (Debian packages ffmpeg and sox),
# which neither the build nor CI needs.
set -euo pipefail
out="$(cd "$(dirname "$0")" && pwd)/corpus/loader"
mkdir -p "$out"

tone() {  # tone RATE CHANNELS SECONDS
    local rate=$1 channels=$2 seconds=$3
    if [[ $channels == 1 ]]; then
        echo "sine=frequency=440:sample_rate=$rate:duration=$seconds"
    else
        # Different tones per channel, so that the channel mix matters.
        echo "sine=frequency=440:sample_rate=$rate:duration=$seconds[a];sine=frequency=660:sample_rate=$rate:duration=$seconds[b];[a][b]amerge=inputs=2"
    fi
}

make() {  # make NAME RATE CHANNELS SECONDS ffmpeg-output-options...
    local name=$1 rate=$2 channels=$3 seconds=$4
    shift 4
    ffmpeg -nostdin -loglevel error -y -filter_complex "$(tone "$rate" "$channels" "$seconds")" \
        -map_metadata -1 -fflags +bitexact -flags:a +bitexact "$@" "$out/$name"
}

make pcm16-mono-8000.wav 8000 1 0.1 -c:a pcm_s16le
make float-stereo-8000.wav 8000 2 0.05 -c:a pcm_f32le
make pcm24-mono-11025.wav 11025 1 0.05 -c:a pcm_s24le
make u8-stereo-8000.wav 8000 2 0.1 -c:a pcm_u8
make mulaw-mono-8000.wav 8000 1 0.2 -c:a pcm_mulaw
make pcm16-mono-8000.aiff 8000 1 0.1 -c:a pcm_s16be
make mono-22050.mp3 22050 1 0.3 -c:a libmp3lame -b:a 32k
make stereo-44100.mp3 44100 2 0.1 -c:a libmp3lame -b:a 64k
make mono-22050.m4a 22050 1 0.3 -c:a aac -b:a 24k
make mono-22050.aac 22050 1 0.3 -c:a aac -b:a 24k -f adts
# FFmpeg's FLAC muxer pads the header by 8 KB; sox writes a compact one.
make tone-8000.wav 8000 1 0.2 -c:a pcm_s16le
sox "$out/tone-8000.wav" "$out/mono-8000.flac"
rm "$out/tone-8000.wav"
make mono-22050.ogg 22050 1 0.3 -c:a libvorbis -q:a 0
make mono-48000.opus 48000 1 0.2 -c:a libopus -b:a 16k
ls -l "$out"
