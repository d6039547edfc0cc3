#pragma once
// Helpers shared by the engine's tests: captured standard output, temporary
// directories, generated audio.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/diagnostic_sink.h"

namespace kadro::testing {

// Captures everything written to one of the standard streams (by any thread, through
// the stream or its file descriptor) while alive.
class CapturedDescriptor {
  public:
    CapturedDescriptor(int fd, std::FILE* stream, const char* name);
    ~CapturedDescriptor();
    CapturedDescriptor(const CapturedDescriptor&) = delete;
    CapturedDescriptor& operator=(const CapturedDescriptor&) = delete;
    // Stops capturing (once) and returns the text.
    std::string text();

  private:
    int fd_;
    std::FILE* stream_;
    int savedFd_ = -1;
    std::filesystem::path file_;
    std::string text_;
    bool done_ = false;
};

// Captures everything written to standard output (by any thread) while alive. The
// engine's own lines are written there too, as a program that shows them would
// (streamSink(stdout)), unless they are left to whatever sink is installed.
class CapturedStdout {
  public:
    enum class EngineLines { written, leftAlone };
    explicit CapturedStdout(EngineLines engineLines = EngineLines::written);
    ~CapturedStdout();
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;
    // Stops capturing (once) and returns the text.
    std::string text();

  private:
    CapturedDescriptor captured_;
    bool sinkInstalled_ = false;
    DiagnosticSink previousSink_;
};

// Captures what is written to standard error (file descriptor 2) while alive.
class CapturedStderr : public CapturedDescriptor {
  public:
    CapturedStderr();
};

// Takes the engine's lines in place of the installed sink while alive (from any thread),
// and puts that sink back at the end.
class RecordedDiagnostics {
  public:
    struct Line {
        DiagnosticLevel level;
        std::string text;
        std::string terminator;
        bool operator==(const Line&) const = default;
    };
    RecordedDiagnostics();
    ~RecordedDiagnostics();
    RecordedDiagnostics(const RecordedDiagnostics&) = delete;
    RecordedDiagnostics& operator=(const RecordedDiagnostics&) = delete;
    // The sink that records here, for a test that installs it itself.
    DiagnosticSink sink() const;
    std::vector<Line> lines() const;

  private:
    struct Record;
    std::shared_ptr<Record> record_;
    DiagnosticSink previousSink_;
};

// A fresh directory removed with its contents on destruction.
class TemporaryDirectory {
  public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

std::vector<std::string> splitLines(const std::string& text);

// An input that fuzzing found a defect with: fuzz/regressions/<target>/<name> of the
// source tree named by KADRO_TEST_SOURCE_DIR (which CTest sets). Throws
// std::runtime_error when the variable is unset or the file is missing, so that a lost
// regression input fails its test instead of passing it.
std::filesystem::path fuzzRegressionFile(const std::string& target, const std::string& name);
// The file's bytes.
std::string fuzzRegressionInput(const std::string& target, const std::string& name);

// The first MP3 (by name) of a category folder of the shared annotated clips, which lie
// beside the source tree named by KADRO_TEST_SOURCE_DIR (the working directory when
// unset); none when they are absent, so that a test can say so and go on without.
std::optional<std::filesystem::path> sharedTestClip(const std::string& category);

// Drum-like loop: kick on beats 1 and 3, snare on 2 and 4, hi-hats on off-beats;
// made from decaying sines and noise bursts with a fixed seed.
std::vector<float> drumLoop(double bpm, double seconds, float sampleRate, unsigned seed = 1);
// Short clicks (a few samples) every 60/bpm seconds, the first at `offset` seconds.
std::vector<float> clickTrack(double bpm, double seconds, float sampleRate, double offset = 0.0);
std::vector<float> sine(double frequency, double seconds, float sampleRate, float amplitude = 1.0f);
// A song in bars: a click on every beat, a chord (I, IV, V, vi of C major in turn) held
// through each bar and a bass note on its first beat; `pickup` beats of clicks come
// before the first bar, one beat of silence after the last. With `harmony` false every
// beat is the same click. Beat i sounds at i * 60 / bpm seconds.
std::vector<float> barSong(double bpm, int beatsPerBar, int bars, float sampleRate, int pickup = 0,
                           bool harmony = true);
std::vector<float> whiteNoise(std::size_t count, float amplitude, unsigned seed);
// Every `every`-th sample (the first at every - 1) replaced by `value`: a glitching input.
std::vector<float> withEvery(std::vector<float> samples, std::size_t every, float value);

// Consecutive pieces of `samples` of random lengths from 1 to `longest` (a fixed seed), in
// order, as a decoder hands a recording over; `longest` 0 gives the whole at once.
std::vector<std::span<const float>> randomBlocks(std::span<const float> samples,
                                                 std::size_t longest, unsigned seed = 1);

}  // namespace kadro::testing
