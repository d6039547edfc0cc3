#pragma once
// The picture `kadro plot --svg` draws of one recording: panels stacked on one time axis
// (waveform, onset envelope with its adaptive threshold and peaks, beats, tempo reports),
// written as one self-contained SVG document. Every series is reduced to the picture's
// pixel columns before it is drawn, so the document's size depends on the picture's
// width and not on the recording's length.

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
    WaveformOutline waveform;
    double framesPerSecond = 0;  // of `envelope` and `threshold`; frame i at i / rate seconds
    std::span<const float> envelope;
    std::span<const float> threshold;
    std::vector<EnvelopePeak> peaks;
    std::vector<double> beats;  // seconds
    float beatBPM = 0;          // the tempo the beats were tracked at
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
