#pragma once
// The picture `kadro plot --svg` draws of one recording: panels stacked on one time axis
// (waveform, onset envelope with its adaptive threshold and peaks, beats, tempo reports),
// written as one self-contained SVG document, of the whole recording or of a stretch of
// it. Every series is reduced to the picture's pixel columns before it is drawn, so the
// document's size depends on the picture's width and not on the recording's length.
// Beat lines stay apart: where the beats would stand closer than a few pixels only the
// bar lines are drawn, and where those would too, every so many bars (or beats).

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/waveform_outline.h"

namespace kadro::cli {

// A tempo the real-time analysis reported, at the stream time of its analysis.
struct TempoReport {
    double time = 0;  // seconds
    float bpm = 0;
};

// One onset peak on the envelope.
struct EnvelopePeak {
    double time = 0;  // seconds
    float strength = 0;
};

struct PlotPicture {
    std::string fileName;      // any bytes; shown in the title, escaped here
    float sampleRate = 22050;  // of the waveform's samples
    // Seconds: the time of the waveform's first sample (the start of the stretch drawn),
    // and the recording's whole length (0: the waveform's end).
    double from = 0;
    double recordingSeconds = 0;
    WaveformOutline waveform;    // the stretch drawn
    double framesPerSecond = 0;  // of `envelope` and `threshold`; frame i at i / rate seconds
    std::span<const float> envelope;
    std::span<const float> threshold;
    std::vector<EnvelopePeak> peaks;
    std::vector<double> beats;  // seconds, ascending
    // The beats that start a bar (indices into beats), when bars were found.
    std::vector<std::size_t> downbeats;
    int beatsPerBar = 0;
    float beatBPM = 0;  // the tempo the beats were tracked at
    std::vector<TempoReport> tempo;
};

// The whole SVG document.
std::string plotSvg(const PlotPicture& picture);

// Outside text (file names are any bytes) as XML character data that is also valid in an
// attribute value: printable() first, so that the bytes survive as \xHH where they are no
// UTF-8, then the same \xHH form for the characters XML 1.0 does not allow at all
// (control characters, U+FFFE, U+FFFF), then entities for & < > " '.
std::string xmlText(std::string_view bytes);

}  // namespace kadro::cli
