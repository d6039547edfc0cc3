#pragma once
// AudioLoader turns an audio file into mono 32-bit float samples at 22050 Hz, the
// rate of offline tempo analysis. It first asks the media layer for the file's first
// audio stream already mixed to mono at that rate (trimming near-silence from both
// ends of MP3 sources); when that yields nothing it decodes the file in its own
// format, resamples every channel and averages them.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace kadro {

// The loader's one error type. `kind()` tells the case; `message()` is the text that
// a loadingFailed error carries (empty for the other cases) and also its what().
class AudioLoaderError : public std::runtime_error {
  public:
    enum class Kind { loadingFailed, fileNotFound, unsupportedFormat };

    static AudioLoaderError loadingFailed(std::string message);
    static AudioLoaderError fileNotFound();
    static AudioLoaderError unsupportedFormat();

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

  private:
    AudioLoaderError(Kind kind, std::string message, const std::string& description);

    Kind kind_;
    std::string message_;
};

// Where AudioLoader::streamAudio() delivers the samples of a file.
struct AudioSink {
    // The next samples, in order; the span is valid during the call only.
    std::function<void(std::span<const float>)> samples;
    // Everything delivered so far is void and the samples start again from the
    // beginning: the block-wise decoder failed partway and the file is decoded anew in
    // its own format.
    std::function<void()> restart;
};

class AudioLoader {
  public:
    static constexpr double targetSampleRate = 22050.0;

    AudioLoader() = default;

    // Decodes the whole file into memory and returns its samples; blocks until done.
    // Throws AudioLoaderError and nothing else. Files longer than 2^32 - 1 frames,
    // at their own rate or at 22050 Hz, fail with loadingFailed, and so do paths that
    // cannot be followed (the system's reason, such as a loop of symbolic links), paths
    // that name no regular file (before anything is opened) and files whose sample rate
    // lies outside 1000 ... 768000 Hz (before anything is decoded).
    std::vector<float> loadAudio(const std::filesystem::path& from) const;

    // Delivers to `sink` the samples that loadAudio() returns, with the same lines
    // printed, in blocks as they are decoded, so that an hour of audio never lies whole
    // in memory. Only a block is held, and any run of near-silent samples that may yet
    // turn out to be an MP3 source's silent end (it is passed on once louder sound
    // follows, dropped when the file ends there). Files that only the second decoding
    // path reads, and every file under debug logging (whose sample dump needs them
    // all), are loaded whole and delivered at once. Throws as loadAudio() does.
    void streamAudio(const std::filesystem::path& from, const AudioSink& sink) const;

    // The two decoding paths that loadAudio() tries in this order, for callers that
    // want one of them. The first decodes straight to mono at the target rate (and
    // trims MP3 edges); it yields nothing, without throwing, whenever it cannot
    // deliver. The second decodes in the file's own format, resamples each channel and
    // averages them; it throws AudioLoaderError. Both print their debug lines but
    // write no sample dump.
    static std::optional<std::vector<float>> loadWithAssetReader(const std::filesystem::path& from);
    static std::vector<float> loadWithConverter(const std::filesystem::path& from);
};

// Removes the samples at or below 0.001 in magnitude before the first and after the
// last louder sample, printing one line per removed run and the remaining length
// (always, not only with debug logging). An all-quiet input keeps every sample.
// loadAudio() applies it to MP3 sources, whose decoders pad both ends.
void trimSilentEdges(std::vector<float>& samples);

// Name of the debug dump of the last loaded samples in the temporary directory.
inline constexpr const char* audioSampleDumpFileName = "kadrobeattracker_audio_samples.txt";

}  // namespace kadro
