#include "beats/live_beat_tracker.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "spectral/onset_detector.h"
#include "spectral/onset_envelope_stream.h"

namespace kadro {

namespace {

// The onset front end's geometry at its own rate; other rates scale it (the frame to
// the nearest power of two, which the flux analyser's transform needs).
constexpr double frontEndRate = 22050.0;
constexpr double frontEndHop = 200.0;
constexpr double frontEndChunk = 2048.0;
constexpr int64_t frontEndBands = 3;

// Frames a beat must be old before the comb looks for it: the flux of an attack peaks
// over the frames that follow the one it enters.
constexpr int guardFrames = 3;
// Teeth of the comb; with a decay of 0.75 the oldest weighs about a seventh of the newest.
constexpr int combTeeth = 8;
// Frames between two readings of the tempo.
constexpr int tempoEveryFrames = 33;
// Frames either side of a frame whose mean is taken from the compressed envelope, so
// that slow swells of loudness do not count as onsets (trailing: the newest frames only).
constexpr int detrendFrames = 20;
// A new period must be clearly better than the current one to replace it: the current
// one (or its neighbourhood within this share) is kept while it scores at least
// `tempoHoldShare` of the best.
constexpr double tempoHoldReach = 0.04;
constexpr double tempoHoldShare = 0.8;
// Weight of the autocorrelation at twice the period in a period's evidence.
constexpr double echoWeight = 0.25;
// The comb's contrast (best phase against the mean over the phases, 0 ... 1) that
// establishes a lock, and below which a lock is given up.
constexpr double lockContrast = 0.30;
constexpr double unlockContrast = 0.18;
// Smoothing of the contrast: weight of each new beat's value.
constexpr double contrastSmoothing = 0.3;
// A beat further than this share of the period off the line of its run starts a new run.
constexpr double runBreakShare = 0.1;
// Beat periods since the latest beat placed after which the grid counts as lost (2.5
// follows a change of tempo a little sooner on the tuning set but lets a loop of swung
// hats louder than its kicks pull the grid onto the hats).
constexpr double lostBeats = 3.5;
// Of the onset strength the comb's teeth collect on average, the least a beat needs.
constexpr double evidenceShare = 0.3;
// Two beats in a row this share of the period off the line on the same side: the tempo is
// moving, and a new run starts.
constexpr double driftShare = 0.035;
// Seconds of envelope the tempo is read from after a break in the run.
constexpr double rereadWindowSeconds = 3.0;
// Where the beats so far expect the latest beat, the comb's best phase within this share
// of the period either way holds the grid.
constexpr double holdReachShare = 0.12;
// Attack search: short-time energy in sub-blocks of about 1.5 ms; the rise is measured
// against the mean of this many sub-blocks before it; a rise counts as an attack from
// this ratio on; and a measured attack is kept where it lies within this many frames of
// where the usual lag puts the beat.
constexpr int attackContextBlocks = 16;
constexpr double clearAttackRatio = 4.0;
constexpr double attackAgreementFrames = 1.5;
constexpr int lagHistory = 15;
// A frame is sounding when its short-term level reaches this share of the music's level.
constexpr double soundingShare = 0.05;
// ... and when its level rose audibly at least this often, the latest within this time.
constexpr int64_t minimumRises = 3;
constexpr double riseMemorySeconds = 4.0;

int64_t nearestPowerOfTwo(double x) {
    int64_t p = 1;
    while (static_cast<double>(p) * 1.5 < x) {
        p *= 2;
    }
    return p;
}

double medianOf(std::span<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    const std::size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid),
                     values.end());
    double m = values[mid];
    if (values.size() % 2 == 0) {
        m = 0.5 * (m + *std::max_element(values.begin(),
                                         values.begin() + static_cast<std::ptrdiff_t>(mid)));
    }
    return m;
}

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::invalid_argument(std::string("LiveBeatTracker: ") + what);
    }
}

const LiveBeatTrackerOptions& checked(const LiveBeatTrackerOptions& o) {
    check(std::isfinite(o.minBPM) && std::isfinite(o.maxBPM) && o.minBPM >= 20.0f &&
              o.maxBPM <= 400.0f && o.minBPM < o.maxBPM,
          "the tempo range must lie within 20 ... 400 BPM, its minimum below its maximum");
    check(o.preferredBPM >= o.minBPM && o.preferredBPM <= o.maxBPM,
          "the preferred tempo must lie within the range");
    check(o.priorOctaves > 0.0f && std::isfinite(o.priorOctaves),
          "the prior's spread must be a positive number of octaves");
    check(o.tempoWindowSeconds >= 2.0 && o.tempoWindowSeconds <= 20.0,
          "the tempo window must be 2 ... 20 seconds");
    check(o.warmUpSeconds >= 1.0 && o.warmUpSeconds <= o.tempoWindowSeconds,
          "the warm-up must be 1 second up to the tempo window");
    check(o.combDecay > 0.0 && o.combDecay < 1.0, "the comb's decay must lie between 0 and 1");
    check(o.phaseSwitchRatio >= 1.0 && std::isfinite(o.phaseSwitchRatio),
          "the phase switch ratio must be 1 or more");
    check(o.lowBandWeight >= 0.0 && std::isfinite(o.lowBandWeight),
          "the low band's weight must be 0 or more");
    check(o.attackLagFrames >= 0.0 && o.attackLagFrames <= 20.0,
          "the attack lag must be 0 ... 20 frames");
    check(o.fitBeats >= 2 && o.fitBeats <= 64, "the fitted run must be 2 ... 64 beats");
    check(o.holdSeconds > 0.0 && std::isfinite(o.holdSeconds),
          "the hold time must be a positive number of seconds");
    return o;
}

// A ring of the newest values of a series indexed by absolute position.
class Ring {
  public:
    void resize(std::size_t capacity) { values_.assign(capacity, 0.0f); }
    void clear() { std::fill(values_.begin(), values_.end(), 0.0f); }
    float& at(int64_t i) {
        return values_[static_cast<std::size_t>(i % static_cast<int64_t>(values_.size()))];
    }
    float at(int64_t i) const {
        return values_[static_cast<std::size_t>(i % static_cast<int64_t>(values_.size()))];
    }
    std::size_t capacity() const { return values_.size(); }

  private:
    std::vector<float> values_;
};

}  // namespace

struct LiveBeatTracker::State {
    State(const LiveBeatTrackerOptions& options, double sampleRate, std::size_t maxBlock);

    void reset();
    void take(std::span<const float> block, LiveBeatUpdate& update);
    void onFrame(float value, float lowBand);

    void readTempo();
    void placeBeats();
    double attackNear(double frame, bool& clear) const;
    void addBeat(double time, double contrast);
    void fit();
    void describe(LiveBeatUpdate& update) const;

    const LiveBeatTrackerOptions options;
    const double rate;
    const int64_t hop;
    const int64_t chunk;
    const double fps;
    const std::size_t maxBlock;

    KadroOnsetDetector settings;
    OnsetEnvelopeStream stream;
    std::vector<float> clean;  // the block with non-finite samples as 0

    // Per frame: the compressed envelope before detrending, and the comb's input.
    Ring compressedFull;
    Ring compressedLow;
    Ring comb;
    Ring samples;             // the newest samples, for the attack search
    int64_t sampleCount = 0;  // since the origin
    int64_t frames = 0;       // frames completed since the origin
    double origin = 0.0;      // seconds of the stream before the first sample taken (skip)

    double sumFull = 0.0;  // of compressedFull over the trailing detrend window
    double sumLow = 0.0;
    double levelFull = 0.0;  // running levels of the detrended onsets
    double levelLow = 0.0;
    double shortLevel = 0.0;  // short-term and long-term loudness of the flux
    double musicLevel = 0.0;
    int64_t soundingFrames = 0;
    int64_t rises = 0;           // audible rises of the flux's level so far
    int64_t lastRiseFrame = -1;  // frame of the latest
    int64_t silentRun = 0;       // frames in a row that were not sounding

    // Tempo.
    double periodFrames = 0.0;        // 0 before the first reading
    bool periodSawFullRange = false;  // whether its reading could see every lag of the range
    std::vector<double> evidence;
    std::vector<double> series;  // the tempo reading's window of the envelope
    std::vector<double> scratch;
    std::vector<double> phaseScores;
    int64_t framesSinceTempo = 0;

    // Phase and beats.
    double contrast = 0.0;  // smoothed over the beats
    double lastBeatFrame = -1e9;
    std::vector<double> lags;  // measured attack lags, frames
    std::size_t lagCount = 0;
    std::size_t lagNext = 0;
    double lagFrames;
    std::vector<double> runTimes;  // seconds, the current run's beats
    std::vector<double> runIndex;  // their numbers
    double lineStart = 0.0;        // the run's line: time = lineStart + linePeriod * n
    double linePeriod = 0.0;
    bool locked = false;
    bool rereadTempo = false;
    bool lostGrid = false;  // beats passed unplaced; cleared by the next beat placed
    int driftSign = 0;      // sign of the previous beat's residual when it was beyond driftShare
    int newBeats = 0;
    bool phaseMoved = false;
};

LiveBeatTracker::State::State(const LiveBeatTrackerOptions& o, double sampleRate,
                              std::size_t maxBlock_)
    : options(o),
      rate(sampleRate),
      hop(std::max<int64_t>(1, std::llround(frontEndHop * sampleRate / frontEndRate))),
      chunk(nearestPowerOfTwo(frontEndChunk * sampleRate / frontEndRate)),
      fps(sampleRate / static_cast<double>(hop)),
      maxBlock(maxBlock_),
      settings(static_cast<float>(sampleRate), hop, chunk, 60.0f, 220.0f, frontEndBands),
      stream(settings,
             [this](float value) {
                 const auto bands = stream.bandFlux();
                 onFrame(value, bands.empty() ? 0.0f : bands[0]);
             }),
      lagFrames(o.attackLagFrames) {
    const double longestPeriod = fps * 60.0 / static_cast<double>(o.minBPM);
    const double combSpan = longestPeriod * (combTeeth + 1) + guardFrames + 4;
    const auto frameCapacity = static_cast<std::size_t>(
        std::ceil(std::max(o.tempoWindowSeconds * fps, combSpan)) + detrendFrames + 8);
    compressedFull.resize(frameCapacity);
    compressedLow.resize(frameCapacity);
    comb.resize(frameCapacity);
    // The attack search reads the samples of a frame that ended guardFrames ago, and the
    // context before it.
    samples.resize(static_cast<std::size_t>(chunk + hop * (guardFrames + 4) + hop * 2 + 4096));
    const auto longestLag = static_cast<std::size_t>(std::ceil(longestPeriod * 4.0)) + 4;
    series.assign(frameCapacity, 0.0);
    scratch.assign(frameCapacity, 0.0);
    evidence.assign(longestLag + 1, 0.0);
    phaseScores.assign(static_cast<std::size_t>(std::ceil(longestPeriod)) + 2, 0.0);
    lags.assign(lagHistory, 0.0);
    runTimes.reserve(static_cast<std::size_t>(o.fitBeats) + 1);
    runIndex.reserve(static_cast<std::size_t>(o.fitBeats) + 1);
    clean.resize(std::max<std::size_t>(maxBlock, 1));
    stream.reserve(clean.size());
    if (!stream.analysable()) {
        throw std::invalid_argument("LiveBeatTracker: " + stream.refusal());
    }
    // One frame through the front end makes what its first frame would (the transform's
    // window), so that processing never allocates; then everything starts over.
    std::fill(clean.begin(), clean.end(), 0.0f);
    for (int64_t fed = 0; fed < chunk; fed += static_cast<int64_t>(clean.size())) {
        stream.append(std::span<const float>(
            clean.data(),
            std::min<std::size_t>(clean.size(), static_cast<std::size_t>(chunk - fed))));
    }
    reset();
}

void LiveBeatTracker::State::reset() {
    origin = 0.0;
    stream.reset();
    stream.reserve(clean.size());
    compressedFull.clear();
    compressedLow.clear();
    comb.clear();
    samples.clear();
    sampleCount = 0;
    frames = 0;
    sumFull = sumLow = levelFull = levelLow = shortLevel = musicLevel = 0.0;
    soundingFrames = silentRun = 0;
    rises = 0;
    lastRiseFrame = -1;
    periodFrames = 0.0;
    periodSawFullRange = false;
    framesSinceTempo = 0;
    contrast = 0.0;
    lastBeatFrame = -1e9;
    lagCount = lagNext = 0;
    lagFrames = options.attackLagFrames;
    runTimes.clear();
    runIndex.clear();
    lineStart = linePeriod = 0.0;
    locked = false;
    rereadTempo = false;
    lostGrid = false;
    driftSign = 0;
    newBeats = 0;
    phaseMoved = false;
}

void LiveBeatTracker::State::take(std::span<const float> block, LiveBeatUpdate& update) {
    const LiveBeatUpdate before = update;
    newBeats = 0;
    phaseMoved = false;
    while (!block.empty()) {
        const std::size_t n = std::min(block.size(), clean.size());
        for (std::size_t i = 0; i < n; ++i) {
            const float s = block[i];
            clean[i] = std::isfinite(s) ? s : 0.0f;
            samples.at(sampleCount + static_cast<int64_t>(i)) = clean[i];
        }
        sampleCount += static_cast<int64_t>(n);
        stream.append(std::span<const float>(clean.data(), n));
        block = block.subspan(n);
    }
    describe(update);
    update.newBeats = newBeats;
    update.tempoChanged = std::fabs(update.bpm - before.bpm) > 0.005;
    update.phaseChanged = phaseMoved;
    update.lockChanged = update.locked != before.locked;
}

void LiveBeatTracker::State::onFrame(float value, float lowBand) {
    const int64_t j = frames++;
    const auto compress = [](float v) {
        return v > 0.0f && std::isfinite(v) ? static_cast<float>(std::pow(v, 0.3f)) : 0.0f;
    };
    const float full = compress(value);
    const float low = compress(lowBand);
    // Trailing detrend: each value less the mean of the frames before it.
    if (j >= detrendFrames) {
        sumFull -= compressedFull.at(j - detrendFrames);
        sumLow -= compressedLow.at(j - detrendFrames);
    }
    const double count = static_cast<double>(std::min<int64_t>(j, detrendFrames));
    const double onsetFull = count > 0 ? std::max(0.0, full - sumFull / count) : 0.0;
    const double onsetLow = count > 0 ? std::max(0.0, low - sumLow / count) : 0.0;
    compressedFull.at(j) = full;
    compressedLow.at(j) = low;
    sumFull += full;
    sumLow += low;

    // Loudness of the flux: sounding frames are those near the music's own level.
    shortLevel += (full - shortLevel) * (1.0 / (0.3 * fps));
    musicLevel = std::max(shortLevel, musicLevel * (1.0 - 1.0 / (20.0 * fps)));
    if (stream.audibleRises() != rises) {
        rises = stream.audibleRises();
        lastRiseFrame = j;
    }
    // A steady sound has no beat, however its flux ripples: the music sounds only where
    // its level rose audibly of late.
    const bool rising =
        rises >= minimumRises && static_cast<double>(j - lastRiseFrame) <= riseMemorySeconds * fps;
    const bool sounding = shortLevel > soundingShare * musicLevel && shortLevel > 1e-6 && rising;
    if (sounding) {
        ++soundingFrames;
        silentRun = 0;
        const double a = 1.0 / (3.0 * fps);
        levelFull += (onsetFull - levelFull) * a;
        levelLow += (onsetLow - levelLow) * a;
    } else {
        ++silentRun;
    }
    const double x = onsetFull / std::max(levelFull, 1e-9) +
                     options.lowBandWeight * onsetLow / std::max(levelLow, 1e-9);
    comb.at(j) = sounding ? static_cast<float>(std::min(x, 1e6)) : 0.0f;

    if ((++framesSinceTempo >= tempoEveryFrames || rereadTempo) &&
        static_cast<double>(soundingFrames) >= options.warmUpSeconds * fps && sounding) {
        framesSinceTempo = 0;
        readTempo();
        rereadTempo = false;
    }
    if (periodFrames > 0.0) {
        placeBeats();
    }
}

void LiveBeatTracker::State::readTempo() {
    const int64_t newest = frames - 1;
    // After a break in the run of beats the tempo may have changed: it is read afresh
    // from the newest seconds only, and the current period is not held.
    const double seconds = rereadTempo ? std::min(options.tempoWindowSeconds, rereadWindowSeconds)
                                       : options.tempoWindowSeconds;
    const auto window = static_cast<int64_t>(
        std::min<double>(seconds * fps, static_cast<double>(std::min(soundingFrames, frames))));
    const double minLag = fps * 60.0 / static_cast<double>(options.maxBPM);
    const double maxLag = fps * 60.0 / static_cast<double>(options.minBPM);
    const auto lagLo = static_cast<int64_t>(std::floor(minLag));
    const auto lagHi = std::min<int64_t>(static_cast<int64_t>(std::ceil(maxLag)), window / 2);
    if (lagHi <= lagLo + 2) {
        return;
    }
    const int64_t first = newest - window + 1;
    // The series the tempo is read from: the compressed merged flux, less its moving
    // average over detrendFrames either side (as far as the window reaches), negative
    // parts cut to 0 (slow swells of loudness are not a pulse), without its mean. Its
    // autocorrelation is summed over the window's length whatever the lag (so longer
    // lags, with fewer products, weigh less), as the whole-recording tracker's is; and a
    // period's evidence includes its echoes at two and four periods.
    for (int64_t i = first; i <= newest; ++i) {
        series[static_cast<std::size_t>(i - first)] = compressedFull.at(i);
    }
    double mean = 0.0;
    {
        double sum = 0.0;
        int64_t lo = 0, hi = 0;
        for (int64_t i = 0; i < window; ++i) {
            while (hi < window && hi <= i + detrendFrames)
                sum += series[static_cast<std::size_t>(hi++)];
            while (lo + detrendFrames < i)
                sum -= series[static_cast<std::size_t>(lo++)];
            scratch[static_cast<std::size_t>(i)] = std::max(
                0.0, series[static_cast<std::size_t>(i)] - sum / static_cast<double>(hi - lo));
        }
        mean = 0.0;
        for (int64_t i = 0; i < window; ++i) {
            series[static_cast<std::size_t>(i)] = scratch[static_cast<std::size_t>(i)];
            mean += scratch[static_cast<std::size_t>(i)];
        }
        mean /= static_cast<double>(window);
    }
    // Smoothed over a few frames (twice [1 2 1] / 4): a beat period that is not a whole
    // number of frames would otherwise lose its sharp peaks between whole lags, and a
    // period twice as long, which is nearer a whole number, would win.
    for (int pass = 0; pass < 2; ++pass) {
        double previous = series[0];
        for (int64_t i = 1; i + 1 < window; ++i) {
            const double current = series[static_cast<std::size_t>(i)];
            series[static_cast<std::size_t>(i)] =
                0.25 * previous + 0.5 * current + 0.25 * series[static_cast<std::size_t>(i + 1)];
            previous = current;
        }
    }
    for (int64_t i = 0; i < window; ++i) {
        series[static_cast<std::size_t>(i)] -= mean;
    }
    const auto lagTop = std::min<int64_t>(4 * lagHi + 1, static_cast<int64_t>(evidence.size()) - 1);
    for (int64_t lag = lagLo; lag <= lagTop; ++lag) {
        double sum = 0.0;
        if (lag < window) {
            for (int64_t i = lag; i < window; ++i) {
                sum +=
                    series[static_cast<std::size_t>(i)] * series[static_cast<std::size_t>(i - lag)];
            }
            sum /= static_cast<double>(window);
        }
        evidence[static_cast<std::size_t>(lag)] = sum;
    }
    const auto score = [&](int64_t lag) {
        const double r = evidence[static_cast<std::size_t>(lag)];
        const int64_t twice = 2 * lag;
        double echo = twice <= lagTop ? evidence[static_cast<std::size_t>(twice)] : 0.0;
        if (4 * lag <= lagTop) {
            echo += evidence[static_cast<std::size_t>(4 * lag)];
        }
        const double bpm = 60.0 * fps / static_cast<double>(lag);
        const double octaves =
            std::log2(bpm / static_cast<double>(options.preferredBPM)) / options.priorOctaves;
        return std::exp(-0.5 * octaves * octaves) * std::max(0.0, r + echoWeight * echo);
    };
    int64_t best = -1;
    double bestScore = 0.0;
    int64_t held = -1;
    double heldScore = 0.0;
    for (int64_t lag = std::max<int64_t>(lagLo, static_cast<int64_t>(std::ceil(minLag)));
         lag <= lagHi; ++lag) {
        const double s = score(lag);
        // A reading after a break in the run looks for a changed tempo, not another
        // octave of the same one.
        const double ratio = periodFrames > 0.0 ? static_cast<double>(lag) / periodFrames : 1.0;
        if (rereadTempo && (std::fabs(ratio - 2.0) < 0.2 || std::fabs(ratio - 0.5) < 0.05)) {
            continue;
        }
        if (s > bestScore) {
            best = lag;
            bestScore = s;
        }
        if (periodFrames > 0.0 &&
            std::fabs(static_cast<double>(lag) - periodFrames) <=
                tempoHoldReach * periodFrames + 1.0 &&
            s > heldScore) {
            held = lag;
            heldScore = s;
        }
    }
    if (best < 0) {
        return;
    }
    // A period read while the window was too short to hold the slowest tempos is no
    // ground for holding: the music so far could not show whether a slower one fits.
    if (held >= 0 && heldScore >= tempoHoldShare * bestScore && !rereadTempo &&
        periodSawFullRange) {
        best = held;
    }
    // The peak between whole lags.
    double lag = static_cast<double>(best);
    if (best > lagLo && best < lagHi) {
        const double a = score(best - 1);
        const double b = score(best);
        const double c = score(best + 1);
        const double d = a - 2.0 * b + c;
        if (d < 0.0) {
            lag += std::clamp(0.5 * (a - c) / d, -0.5, 0.5);
        }
    }
    periodFrames = lag;
    periodSawFullRange = static_cast<double>(lagHi) >= std::floor(maxLag);
}

void LiveBeatTracker::State::placeBeats() {
    const int64_t newest = frames - 1;
    const double period = periodFrames;
    const auto phases = static_cast<int>(std::ceil(period));
    const double reference = static_cast<double>(newest - guardFrames);
    const double oldestUsable = static_cast<double>(
        std::max<int64_t>(0, frames - static_cast<int64_t>(comb.capacity()) + 2));
    const auto combAt = [&](double position) -> double {
        if (position < oldestUsable) {
            return 0.0;
        }
        const auto i = static_cast<int64_t>(std::floor(position));
        const double f = position - static_cast<double>(i);
        return (1.0 - f) * comb.at(i) + f * comb.at(std::min(i + 1, newest));
    };
    // The comb's score at every phase (frames back from the reference).
    double total = 0.0;
    for (int phase = 0; phase < phases; ++phase) {
        double s = 0.0;
        double w = 1.0;
        for (int k = 0; k < combTeeth; ++k) {
            s += w * combAt(reference - phase - k * period);
            w *= options.combDecay;
        }
        phaseScores[static_cast<std::size_t>(phase)] = s;
        total += s;
    }
    const auto scoreAt = [&](int phase) {
        return phaseScores[static_cast<std::size_t>(((phase % phases) + phases) % phases)];
    };
    int bestPhase = 0;
    for (int phase = 1; phase < phases; ++phase) {
        if (scoreAt(phase) > scoreAt(bestPhase)) {
            bestPhase = phase;
        }
    }
    // Where the grid the beats so far make expects the latest beat: the phase stays
    // there, at the best score near it, unless another phase clearly beats it (a phase
    // that jumps whenever the off-beats are a little louder puts a beat on each half).
    // Beats of the grid that passed with no onset to place them on, while the music
    // sounds: the grid has lost the music (its tempo changed), and neither the phase nor
    // the period is held until a beat is placed again.
    const bool lost = !runTimes.empty() && (reference - lastBeatFrame) > lostBeats * period;
    if (lost && !lostGrid) {
        lostGrid = true;
        rereadTempo = true;
    }
    if (linePeriod > 0.0 && !runTimes.empty() && !lost) {
        const double referenceTime = origin + (reference + lagFrames) / fps;
        const double gridBeat =
            lineStart + linePeriod * std::floor((referenceTime - lineStart) / linePeriod);
        const auto expected =
            static_cast<int>(std::lround(reference - (gridBeat * fps - lagFrames)));
        const int reach = std::max(1, static_cast<int>(std::lround(holdReachShare * period)));
        int held = expected;
        for (int phase = expected - reach; phase <= expected + reach; ++phase) {
            if (scoreAt(phase) > scoreAt(held)) {
                held = phase;
            }
        }
        if (scoreAt(bestPhase) < options.phaseSwitchRatio * scoreAt(held)) {
            bestPhase = ((held % phases) + phases) % phases;
        }
    }
    const double bestScore = scoreAt(bestPhase);
    if (!(bestScore > 0.0)) {
        return;
    }
    const double mean = total / phases;
    const double beatContrast = (bestScore - mean) / bestScore;
    double offset = 0.0;
    const double before = scoreAt(bestPhase - 1);
    const double after = scoreAt(bestPhase + 1);
    const double d = before - 2.0 * bestScore + after;
    if (bestPhase > 0 && d < 0.0) {
        offset = std::clamp(0.5 * (before - after) / d, -0.5, 0.5);
    }
    const double beatFrame = reference - (bestPhase + offset);
    if (beatFrame - lastBeatFrame <= 0.5 * period || silentRun > 0) {
        return;
    }
    // A beat is placed only where an onset is: at least a share of what the comb's teeth
    // collect on average. Where none is (a pause, a change of tempo), the grid carries on
    // without it, and the line is not pulled by a beat that was never played.
    double local = 0.0;
    for (int i = -2; i <= 2; ++i) {
        local = std::max(local, combAt(beatFrame + i));
    }
    const double teeth = (1.0 - std::pow(options.combDecay, combTeeth)) / (1.0 - options.combDecay);
    if (local < evidenceShare * bestScore / teeth) {
        return;
    }
    lastBeatFrame = beatFrame;
    lostGrid = false;
    double time = (beatFrame + lagFrames) / fps;
    if (options.snapToAttacks) {
        bool clear = false;
        const double attack = attackNear(beatFrame, clear);
        if (clear) {
            const double lag = attack * fps - beatFrame;
            lags[lagNext] = lag;
            lagNext = (lagNext + 1) % lags.size();
            lagCount = std::min(lagCount + 1, lags.size());
            double sorted[lagHistory] = {};
            std::copy_n(lags.begin(), lagCount, sorted);
            lagFrames = medianOf(std::span<double>(sorted, lagCount));
            if (std::fabs(lag - lagFrames) <= attackAgreementFrames) {
                time = attack;
            } else {
                time = (beatFrame + lagFrames) / fps;
            }
        } else {
            time = (beatFrame + lagFrames) / fps;
        }
    }
    addBeat(origin + time, beatContrast);
}

double LiveBeatTracker::State::attackNear(double frame, bool& clear) const {
    clear = false;
    const int64_t sub = std::max<int64_t>(8, hop / 6);
    const auto frameStart = static_cast<int64_t>(std::llround(frame * static_cast<double>(hop)));
    const int64_t from = frameStart + chunk / 3;
    const int64_t to = std::min(frameStart + chunk + hop, sampleCount - 2 * sub);
    const int64_t contextStart = from - attackContextBlocks * sub;
    const auto capacity = static_cast<int64_t>(samples.capacity());
    if (contextStart < 0 || contextStart < sampleCount - capacity || to <= from) {
        return 0.0;
    }
    const auto energy = [&](int64_t start) {
        double e = 0.0;
        for (int64_t i = start; i < start + sub; ++i) {
            const double s = samples.at(i);
            e += s * s;
        }
        return e;
    };
    // Energies of the context blocks, as a sliding sum.
    double context = 0.0;
    double blocks[attackContextBlocks];
    for (int b = 0; b < attackContextBlocks; ++b) {
        blocks[b] = energy(contextStart + b * sub);
        context += blocks[b];
    }
    int next = 0;
    double bestRatio = 0.0;
    int64_t bestStart = -1;
    for (int64_t start = from; start + 2 * sub <= to + sub; start += sub) {
        const double now = energy(start);
        const double rise = now + energy(start + sub);
        const double floor = 1e-10 * static_cast<double>(sub);
        const double ratio = rise / (2.0 * context / attackContextBlocks + floor);
        if (ratio > bestRatio) {
            bestRatio = ratio;
            bestStart = start;
        }
        context += now - blocks[next];
        blocks[next] = now;
        next = (next + 1) % attackContextBlocks;
    }
    if (bestStart < 0 || bestRatio < clearAttackRatio) {
        return 0.0;
    }
    // Within the block: the first sample that reaches a quarter of its peak.
    double peak = 0.0;
    for (int64_t i = bestStart; i < bestStart + 2 * sub; ++i) {
        peak = std::max(peak, static_cast<double>(std::fabs(samples.at(i))));
    }
    int64_t at = bestStart;
    for (int64_t i = bestStart - sub; i < bestStart + 2 * sub; ++i) {
        if (std::fabs(samples.at(i)) >= 0.25 * peak) {
            at = i;
            break;
        }
    }
    clear = true;
    return static_cast<double>(at) / rate;
}

void LiveBeatTracker::State::addBeat(double time, double beatContrast) {
    ++newBeats;
    contrast = runTimes.empty() && !locked
                   ? beatContrast
                   : contrast + (beatContrast - contrast) * contrastSmoothing;
    const double acfPeriod = periodFrames / fps;
    // The tempo reading moved to another octave of the run's line (a reading of the
    // first seconds, which could not see the slower tempos, had it at twice the beat):
    // the run starts over from its latest beat, at the reading's period.
    if (!runTimes.empty() && linePeriod > 0.0) {
        const double ratio = linePeriod / acfPeriod;
        if (std::fabs(ratio - 0.5) < 0.03 || std::fabs(ratio - 2.0) < 0.12) {
            const double latest = runTimes.back();
            runTimes.clear();
            runIndex.clear();
            runTimes.push_back(latest);
            runIndex.push_back(0.0);
            fit();
        }
    }
    if (!runTimes.empty()) {
        const double last = runTimes.back();
        const double spacing = linePeriod > 0.0 ? linePeriod : acfPeriod;
        const double steps = std::max(1.0, std::round((time - last) / spacing));
        const double index = runIndex.back() + steps;
        const double expected = lineStart + linePeriod * index;
        const double residual = time - expected;
        // A beat about half a beat off the run (a run of one beat has no line to be off)
        // is a phase that turned: it starts a run of its own.
        const double beats = (time - last) / spacing;
        const double fraction = beats - std::floor(beats);
        if (fraction > 0.3 && fraction < 0.7) {
            phaseMoved = true;
            driftSign = 0;
            runTimes.clear();
            runIndex.clear();
            runTimes.push_back(time);
            runIndex.push_back(0.0);
            fit();
            locked = false;
            return;
        }
        const int sign =
            std::fabs(residual) > driftShare * linePeriod ? (residual > 0 ? 1 : -1) : 0;
        const bool drifting = sign != 0 && sign == driftSign;
        driftSign = sign;
        if (runTimes.size() >= 2 &&
            (std::fabs(residual) > runBreakShare * linePeriod || drifting)) {
            // Off the line: the tempo or the phase moved. The new run keeps the previous
            // beat when the new spacing is a plausible beat period.
            phaseMoved = true;
            rereadTempo = true;
            driftSign = 0;
            // The new run keeps the previous beat when the new spacing is a plausible beat
            // period, or (the tempo moving) close to the old one.
            const double gap = time - last;
            const bool keepLast = std::fabs(gap - acfPeriod) <= 0.15 * acfPeriod || drifting;
            const double periods = 1.0;
            runTimes.clear();
            runIndex.clear();
            if (keepLast) {
                runTimes.push_back(last);
                runIndex.push_back(0.0);
            }
            runTimes.push_back(time);
            runIndex.push_back(keepLast ? periods : 0.0);
        } else {
            if (runTimes.size() >= static_cast<std::size_t>(options.fitBeats)) {
                runTimes.erase(runTimes.begin());
                runIndex.erase(runIndex.begin());
            }
            runTimes.push_back(time);
            runIndex.push_back(index);
        }
    } else {
        runTimes.push_back(time);
        runIndex.push_back(0.0);
    }
    fit();
    const bool was = locked;
    locked = runTimes.size() >= 2 && (was ? contrast >= unlockContrast : contrast >= lockContrast);
}

void LiveBeatTracker::State::fit() {
    const std::size_t n = runTimes.size();
    const double acfPeriod = periodFrames / fps;
    if (n < 2) {
        linePeriod = acfPeriod;
        lineStart = runTimes.back() - linePeriod * runIndex.back();
        return;
    }
    double mi = 0.0;
    double mt = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        mi += runIndex[i];
        mt += runTimes[i];
    }
    mi /= static_cast<double>(n);
    mt /= static_cast<double>(n);
    double sii = 0.0;
    double sit = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sii += (runIndex[i] - mi) * (runIndex[i] - mi);
        sit += (runIndex[i] - mi) * (runTimes[i] - mt);
    }
    linePeriod = sii > 0.0 ? sit / sii : acfPeriod;
    if (!(linePeriod > 0.0)) {
        linePeriod = acfPeriod;
    }
    lineStart = mt - linePeriod * mi;
}

void LiveBeatTracker::State::describe(LiveBeatUpdate& update) const {
    const bool hasGrid = linePeriod > 0.0 && !runTimes.empty();
    const bool holding = static_cast<double>(silentRun) < options.holdSeconds * fps;
    update.locked = hasGrid && locked && holding;
    update.confidence = static_cast<float>(std::clamp(contrast, 0.0, 1.0));
    update.predicted = 0;
    if (!hasGrid) {
        update.bpm = 0.0;
        update.period = 0.0;
        return;
    }
    update.period = linePeriod;
    update.bpm = 60.0 / linePeriod;
    const double now = origin + static_cast<double>(sampleCount) / rate;
    // The first grid beat after now, and the latest at or before it.
    const double k = std::floor((now - lineStart) / linePeriod);
    update.lastBeat = lineStart + linePeriod * k;
    const float confidence = update.locked ? update.confidence : 0.0f;
    for (std::size_t i = 0; i < LiveBeatUpdate::predictedCount; ++i) {
        update.next[i] = {lineStart + linePeriod * (k + 1.0 + static_cast<double>(i)), confidence};
    }
    update.predicted = LiveBeatUpdate::predictedCount;
}

LiveBeatTracker::LiveBeatTracker(LiveBeatTrackerOptions options) : options_(checked(options)) {}

LiveBeatTracker::~LiveBeatTracker() = default;

void LiveBeatTracker::prepare(double sampleRate, std::size_t maxBlock) {
    check(std::isfinite(sampleRate) && sampleRate >= 8000.0 && sampleRate <= 384000.0,
          "the sample rate must be 8000 ... 384000 Hz");
    check(maxBlock >= 1, "the longest block must be at least 1 sample");
    state_ = std::make_unique<State>(options_, sampleRate, maxBlock);
    update_ = LiveBeatUpdate{};
}

void LiveBeatTracker::reset() {
    if (state_) {
        state_->reset();
    }
    update_ = LiveBeatUpdate{};
}

const LiveBeatUpdate& LiveBeatTracker::process(std::span<const float> block) noexcept {
    if (state_) {
        state_->take(block, update_);
    }
    return update_;
}

void LiveBeatTracker::skip(int64_t samples) noexcept {
    if (!state_ || samples <= 0) {
        return;
    }
    const double resumeAt =
        state_->origin + static_cast<double>(state_->sampleCount + samples) / state_->rate;
    state_->reset();
    state_->origin = resumeAt;
    update_ = LiveBeatUpdate{};
}

double LiveBeatTracker::streamTime() const {
    return state_ ? state_->origin + static_cast<double>(state_->sampleCount) / state_->rate : 0.0;
}

std::span<const double> LiveBeatTracker::recentBeats() const {
    if (!state_) {
        return {};
    }
    return state_->runTimes;
}

}  // namespace kadro
