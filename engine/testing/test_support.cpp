/*
 * Supplies tests with captured output, recorded diagnostics, temporary files and synthetic audio.
 * The capturing and recording classes take over process-wide state (a file descriptor, the
 * diagnostic sink) when built and put it back when read or destroyed, so nested ones have to end
 * in reverse order. The audio generators return mono float samples and depend only on their
 * arguments, with noise drawn from a seeded generator, so a failing test can be repeated.
 */
#include "testing/test_support.h"
#include "spectral/tempo_arithmetic.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <numbers>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace kadro::testing {

namespace {
// The process id keeps concurrent test programs apart, and the counter keeps captures within one
// program apart.
std::filesystem::path uniquePath(const std::string& stem) {
    static std::atomic<int> counter{0};
    return std::filesystem::temp_directory_path() /
           (stem + std::to_string(::getpid()) + "-" + std::to_string(counter++));
}
}  // namespace

CapturedDescriptor::CapturedDescriptor(int fd, std::FILE* stream, const char* name)
    : fd_(fd), stream_(stream), file_(uniquePath(std::string("kadro-") + name + "-")) {
    // Text already buffered belongs to the old target; without this flush it would turn up in the
    // capture.
    std::fflush(stream_);
    savedFd_ = ::dup(fd_);
    const int capture = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (savedFd_ < 0 || capture < 0) {
        throw std::runtime_error(std::string("cannot capture ") + name);
    }
    ::dup2(capture, fd_);
    ::close(capture);
}

std::string CapturedDescriptor::text() {
    if (!done_) {
        // The flush must come before the descriptor is restored, or the last buffered text would
        // go to the real output and be missing from the capture.
        std::fflush(stream_);
        ::dup2(savedFd_, fd_);
        ::close(savedFd_);
        std::ifstream in(file_);
        std::ostringstream content;
        content << in.rdbuf();
        text_ = content.str();
        std::filesystem::remove(file_);
        // The first call ends the capture. Later calls, the destructor's included, return the
        // stored text and touch no descriptor.
        done_ = true;
    }
    return text_;
}

CapturedDescriptor::~CapturedDescriptor() {
    text();
}

// captured_ is set up first, so by the time the sink is installed, stdout already leads to the
// file.
CapturedStdout::CapturedStdout(EngineLines engineLines)
    : captured_(STDOUT_FILENO, stdout, "stdout") {
    if (engineLines == EngineLines::written) {
        previousSink_ = setDiagnosticSink(streamSink(stdout));
        sinkInstalled_ = true;
    }
}

std::string CapturedStdout::text() {
    // The sink goes back before the capture ends, so that engine lines stop going to stdout before
    // it is the real one again. The flag keeps a second call from installing the moved-from sink.
    if (sinkInstalled_) {
        setDiagnosticSink(std::move(previousSink_));
        sinkInstalled_ = false;
    }
    return captured_.text();
}

CapturedStdout::~CapturedStdout() {
    text();
}

CapturedStderr::CapturedStderr() : CapturedDescriptor(STDERR_FILENO, stderr, "stderr") {}

// Shared between the object and each sink made from it, so a sink that is still held after the
// object has gone writes to a live record.
struct RecordedDiagnostics::Record {
    std::mutex mutex;
    std::vector<Line> lines;
};

RecordedDiagnostics::RecordedDiagnostics() : record_(std::make_shared<Record>()) {
    previousSink_ = setDiagnosticSink(sink());
}

RecordedDiagnostics::~RecordedDiagnostics() {
    setDiagnosticSink(std::move(previousSink_));
}

DiagnosticSink RecordedDiagnostics::sink() const {
    return [record = record_](DiagnosticLevel level, std::string_view text,
                              std::string_view terminator) {
        const std::lock_guard lock(record->mutex);
        // The views are copied into strings, since they need not outlive the call.
        record->lines.push_back({level, std::string(text), std::string(terminator)});
    };
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on logging.
std::vector<RecordedDiagnostics::Line> RecordedDiagnostics::lines() const {
    const std::lock_guard lock(record_->mutex);
    return record_->lines;
}

std::filesystem::path fuzzRegressionFile(const std::string& target, const std::string& name) {
    const char* source = std::getenv("KADRO_TEST_SOURCE_DIR");
    if (source == nullptr) {
        throw std::runtime_error("KADRO_TEST_SOURCE_DIR is not set (run the tests through ctest)");
    }
    const auto file = std::filesystem::path(source) / "fuzz/regressions" / target / name;
    if (!std::filesystem::is_regular_file(file)) {
        throw std::runtime_error("fuzz regression input missing: " + file.string());
    }
    return file;
}

std::string fuzzRegressionInput(const std::string& target, const std::string& name) {
    std::ifstream in(fuzzRegressionFile(target, name), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::optional<std::filesystem::path> sharedTestClip(const std::string& category) {
    const char* source = std::getenv("KADRO_TEST_SOURCE_DIR");
    // Without the variable the path is relative to the working directory.
    const auto folder =
        std::filesystem::path(source ? source : ".") / "../shared/_TestMedia" / category;
    std::error_code error;
    std::vector<std::filesystem::path> clips;
    // With the error code, a folder that cannot be opened gives an empty range and no exception,
    // and so an absent result.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".mp3") {
            clips.push_back(entry.path());
        }
    }
    // Directory order is unspecified; sorting makes the choice of clip the same on each run over
    // the same files.
    std::sort(clips.begin(), clips.end());
    return clips.empty() ? std::nullopt : std::optional(clips.front());
}

// A new folder every time (mkdtemp): a name made of the process id alone may be one that
// a killed test process of the same id left behind, full of its files.
TemporaryDirectory::TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kadro-test-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so pattern holds the real path
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary directory");
    }
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    // A failed removal is ignored, because an exception leaving a destructor would end the
    // program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Empty lines in the middle are kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and
// "b", and empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<float> drumLoop(double bpm, double seconds, float sampleRate, unsigned seed) {
    const auto total = static_cast<std::size_t>(seconds * sampleRate);
    std::vector<float> out(total, 0.0f);
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const double beat = secondsPerBeat(bpm);
    auto addHit = [&](double at, double length, auto&& voice) {
        const auto start = static_cast<std::size_t>(std::llround(at * sampleRate));
        const auto count = static_cast<std::size_t>(length * sampleRate);
        // Hits are added to what is there, without clipping, and a hit that runs past the end is
        // cut off.
        for (std::size_t i = 0; i < count && start + i < total; ++i) {
            const double t = static_cast<double>(i) / sampleRate;
            out[start + i] += voice(t);
        }
    };
    const double twoPi = 2.0 * std::numbers::pi;
    // Each time is n * beat and not a running sum, so rounding does not build up. With a beat of
    // 0.5 s, kicks fall at 0 and 1.0 s, snares at 0.5 and 1.5 s, hi-hats at 0.25 and 0.75 s.
    for (int64_t n = 0; n * beat < seconds; ++n) {
        const double at = static_cast<double>(n) * beat;
        if (n % 2 == 0) {  // kick: falling sine
            addHit(at, 0.25, [&](double t) {
                // f starts at 140 and falls towards 50 as t grows.
                const double f = 50.0 + 90.0 * std::exp(-t * 30.0);
                return static_cast<float>(0.9 * std::exp(-t * 12.0) * std::sin(twoPi * f * t));
            });
        } else {  // snare: tone plus noise
            addHit(at, 0.18, [&](double t) {
                return static_cast<float>(std::exp(-t * 25.0) * (0.3 * std::sin(twoPi * 190.0 * t) +
                                                                 0.5 * noise(random)));
            });
        }
        addHit(at + beat / 2.0, 0.05, [&](double t) {  // hi-hat: short noise burst
            return static_cast<float>(0.15 * std::exp(-t * 90.0) * noise(random));
        });
    }
    return out;
}

std::vector<float> clickTrack(double bpm, double seconds, float sampleRate, double offset) {
    const auto total = static_cast<std::size_t>(seconds * sampleRate);
    std::vector<float> out(total, 0.0f);
    for (double at = offset; at < seconds; at += secondsPerBeat(bpm)) {
        const auto start = static_cast<std::size_t>(std::llround(at * sampleRate));
        for (std::size_t i = 0; i < 32 && start + i < total; ++i) {
            // The sign flips on every sample while the level decays from 0.9: about 0.33 at the
            // ninth sample, under 0.02 at the last of the 32.
            out[start + i] = (i % 2 == 0 ? 0.9f : -0.9f) * std::exp(-static_cast<float>(i) / 8.0f);
        }
    }
    return out;
}

namespace {

// Mixes a decaying sine into out, so that click, chord and root can overlap; whatever passes the
// end of out is dropped.
void addTone(std::vector<float>& out, double start, double seconds, double hz, double amplitude,
             double decay, float sampleRate) {
    const auto first = static_cast<std::size_t>(start * sampleRate);
    const auto count = static_cast<std::size_t>(seconds * sampleRate);
    for (std::size_t i = 0; i < count && first + i < out.size(); ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        out[first + i] += static_cast<float>(amplitude * std::exp(-decay * t) *
                                             std::sin(2.0 * std::numbers::pi * hz * t));
    }
}

}  // namespace

std::vector<float> barSong(double bpm, int beatsPerBar, int bars, float sampleRate, int pickup,
                           bool harmony) {
    const double beat = secondsPerBeat(bpm);
    // With a pickup of 1 and 2 bars of 4 beats, count is 9 and the buffer lasts 10 beats. Chords
    // start at i = 1 and i = 5, and the extra beat leaves room for the end of the last one.
    const int count = pickup + beatsPerBar * bars;
    std::vector<float> out(static_cast<std::size_t>((count + 1) * beat * sampleRate), 0.0f);
    const double chords[4][3] = {
        {261.6, 329.6, 392.0}, {349.2, 440.0, 523.3}, {392.0, 493.9, 587.3}, {440.0, 523.3, 659.3}};
    const double roots[4] = {65.4, 87.3, 98.0, 55.0};
    for (int i = 0; i < count; ++i) {
        const double t = i * beat;
        addTone(out, t, 0.03, 2000.0, 0.3, 120.0, sampleRate);  // the click
        const int position = i - pickup;                        // beats since the first bar
        // The test for position >= 0 matters for long pickups: with 4 pickup beats in 4/4,
        // position -4 is also divisible by 4 and would give chord index -1.
        if (harmony && position >= 0 && position % beatsPerBar == 0) {
            // The same index picks the chord and its root, so both tables need four rows in the
            // same order. The fifth bar starts again at the first.
            const int chord = (position / beatsPerBar) % 4;
            for (const double hz : chords[chord]) {
                addTone(out, t, beatsPerBar * beat, hz, 0.08, 0.5, sampleRate);
            }
            addTone(out, t, beat, roots[chord], 0.4, 4.0, sampleRate);
        }
    }
    return out;
}

std::vector<float> sine(double frequency, double seconds, float sampleRate, float amplitude) {
    const auto total = static_cast<std::size_t>(seconds * sampleRate);
    std::vector<float> out(total);
    for (std::size_t i = 0; i < total; ++i) {
        out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency *
                                                         static_cast<double>(i) / sampleRate));
    }
    return out;
}

std::vector<float> whiteNoise(std::size_t count, float amplitude, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> out(count);
    for (auto& v : out) {
        v = dist(random);
    }
    return out;
}

std::vector<float> withEvery(std::vector<float> samples, std::size_t every, float value) {
    // With every = 3 and 7 samples, indexes 2 and 5 are replaced. When every is 0 the start wraps
    // to the largest size_t, so the loop does not run and the samples come back unchanged.
    for (std::size_t i = every - 1; i < samples.size(); i += every) {
        samples[i] = value;
    }
    return samples;
}

// The blocks are views in order, without gaps or overlap, so the caller's samples must outlive
// them. A longest of 0 means one block with everything, even if that is empty; otherwise empty
// input gives no blocks.
std::vector<std::span<const float>> randomBlocks(std::span<const float> samples,
                                                 std::size_t longest, unsigned seed) {
    if (longest == 0) {
        return {samples};
    }
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> length(1, longest);
    std::vector<std::span<const float>> blocks;
    for (std::size_t at = 0; at < samples.size();) {
        // The last block is cut to what is left: 10 samples with draws of 3, 4 and 4 give blocks
        // of 3, 4 and 3. A draw is at least 1, so the loop ends.
        const std::size_t n = std::min(length(random), samples.size() - at);
        blocks.push_back(samples.subspan(at, n));
        at += n;
    }
    return blocks;
}

}  // namespace kadro::testing
