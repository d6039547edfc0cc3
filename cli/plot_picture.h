#pragma once
// The picture `kadro plot --svg` draws of one recording: panels stacked on one time axis
// (waveform, onset envelope with its adaptive threshold and peaks, beats, tempo reports),
// written as one self-contained SVG document. Every series is reduced to the picture's
// pixel columns before it is drawn, so the document's size depends on the picture's
// width and not on the recording's length.

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kadro::cli {

// Least and greatest finite value of a stretch of samples or frames.
struct ValueRange {
    float low = std::numeric_limits<float>::infinity();
    float high = -std::numeric_limits<float>::infinity();
    bool empty() const { return low > high; }
    void add(float value);
    void add(const ValueRange& other);
};

// The outline of a recording that the waveform panel draws, gathered as the recording
// arrives: the least and greatest sample of every stretch of stretchLength() samples.
// A stretch is one sample long until the recording reaches maxStretches samples; then
// neighbouring stretches merge, so memory stays bounded (a column of the picture holds
// at least as many samples as two stretches of a recording that long).
class WaveformOutline {
  public:
    static constexpr std::size_t maxStretches = std::size_t{1} << 20;

    void append(std::span<const float> samples);
    void reset();

    uint64_t sampleCount() const { return count_; }
    uint64_t stretchLength() const { return length_; }
    // In order; the last one may be shorter.
    const std::vector<ValueRange>& stretches() const { return stretches_; }

  private:
    std::vector<ValueRange> stretches_;
    uint64_t length_ = 1;
    uint64_t filled_ = 0;  // samples in the last stretch, when it is not full
    uint64_t count_ = 0;
};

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
