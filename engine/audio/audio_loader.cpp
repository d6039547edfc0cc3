/*
 * Produces the mono float samples of an audio file, either as one vector or in blocks through a
 * sink. Both entry points first check that the path exists, then try a reader that mixes and
 * resamples by itself, and fall back on decoding everything and converting it here. The first path
 * signals failure by its return value, which is what triggers the fallback; the second throws. MP3
 * edges are trimmed on the first path only, after the fact for whole loads and through a holding
 * buffer for streamed ones. Frame counts are checked against a 32-bit limit at each stage.
 */
#include "audio/audio_loader.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include "diagnostics/logging.h"
#include "platform/media/audio_file_reader.h"
#include "platform/media/mono_block_reader.h"
#include "platform/media/sample_rate_converter.h"

namespace kadro {

// The base class keeps `description` for what(), while `message_` may stay empty, so the two texts
// are passed separately.
AudioLoaderError::AudioLoaderError(Kind kind, std::string message, const std::string& description)
    : std::runtime_error(description), kind_(kind), message_(std::move(message)) {}

AudioLoaderError AudioLoaderError::loadingFailed(std::string message) {
    // Copied before the move below: the order in which arguments are evaluated is unspecified, so
    // passing `message` both moved and as the description could read an emptied string.
    const std::string description = message;
    return AudioLoaderError(Kind::loadingFailed, std::move(message), description);
}

AudioLoaderError AudioLoaderError::fileNotFound() {
    return AudioLoaderError(Kind::fileNotFound, {}, "Audio file not found");
}

AudioLoaderError AudioLoaderError::unsupportedFormat() {
    return AudioLoaderError(Kind::unsupportedFormat, {}, "Unsupported audio format");
}

namespace {

// Amplitude at or below which a sample counts as quiet, about -60 dB relative to a full scale of
// 1.0. The comparison is strict, so a sample of exactly this value is still silence.
constexpr float silenceThreshold = 0.001f;
// Frame counts are 32 bits wide, for the source as for the converted audio.
constexpr uint64_t maxFrameCount = std::numeric_limits<uint32_t>::max();

bool isSound(float sample) {
    return std::fabs(sample) > silenceThreshold;
}

std::string tooLongMessage(uint64_t frames) {
    return "Audio file is too long: " + std::to_string(frames) + " frames exceed the limit of " +
           std::to_string(maxFrameCount) + " frames";
}

// Formats without regard to the locale, so the decimal separator is always a point: 0.5 becomes
// "0.500000". The longest finite float needs 47 characters (sign, 39 digits, point, 6 decimals),
// so 64 bytes are enough and the result code needs no check.
void appendFixed6(std::string& text, float value) {
    char digits[64];
    const auto result = std::to_chars(digits, digits + sizeof digits, static_cast<double>(value),
                                      std::chars_format::fixed, 6);
    text.append(digits, result.ptr);
}

// Joins at most ten samples with commas for a log line; an empty span gives an empty string.
std::string firstSamples(std::span<const float> samples) {
    std::string text;
    const std::size_t count = std::min<std::size_t>(samples.size(), 10);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            text += ',';
        }
        appendFixed6(text, samples[i]);
    }
    return text;
}

// Without a precision, to_chars writes the fewest digits that read back as the same double, so a
// ratio of 22050 / 48000 prints as 0.459375.
std::string shortestDecimal(double value) {
    char digits[64];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    return std::string(digits, result.ptr);
}

// Opens a new file for writing beside `target` under an unpredictable name, which it
// stores in `temporary`. The temporary directory is shared: the file is created
// exclusively and never through a symbolic link, so that a name planted there beforehand
// cannot redirect the dump into another file.
std::FILE* createTemporaryBeside(const std::filesystem::path& target, std::string& temporary) {
    // mkostemp() replaces the six X characters in place, so the caller ends up with the real name.
    // Staying in the target's directory keeps the later rename within one file system, where it
    // can replace the target in a single step.
    temporary = target.string() + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* stream = ::fdopen(fd, "wb");
    // A failed fdopen() leaves the descriptor open and the new file on disk, so both are cleaned
    // up here. On success the stream owns the descriptor and fclose() closes it.
    if (stream == nullptr) {
        ::close(fd);
        ::unlink(temporary.c_str());
    }
    return stream;
}

// Writes every sample as "%.6f", one per line, to a temporary file and then moves it
// into place (replacing whatever had the dump's name, a link included, without following
// it), so that a reader never sees a half-written dump. Failures are ignored.
void writeSampleDump(const std::vector<float>& samples) {
    std::error_code error;
    const auto directory = std::filesystem::temp_directory_path(error);
    if (error) {
        return;
    }
    const auto target = directory / audioSampleDumpFileName;
    std::string temporaryName;
    const auto close = [](std::FILE* stream) { std::fclose(stream); };
    // Closes the stream if an exception, such as a failed string allocation, leaves the function
    // early; the normal path takes the stream back with release() below.
    std::unique_ptr<std::FILE, decltype(close)> file(createTemporaryBeside(target, temporaryName),
                                                     close);
    if (!file) {
        return;
    }
    const std::filesystem::path temporary = temporaryName;
    std::string chunk;
    constexpr std::size_t chunkSize = 1 << 16;
    // The chunk is below 65536 characters before each append, and one sample adds at most 48 with
    // its newline, so the extra 64 spare it from ever reallocating.
    chunk.reserve(chunkSize + 64);
    bool written = true;
    for (std::size_t i = 0; i < samples.size() && written; ++i) {
        // The newline goes before every sample but the first, so the dump has no trailing newline
        // and the separators stay right across chunk borders.
        if (i > 0) {
            chunk += '\n';
        }
        appendFixed6(chunk, samples[i]);
        if (chunk.size() >= chunkSize) {
            written = std::fwrite(chunk.data(), 1, chunk.size(), file.get()) == chunk.size();
            chunk.clear();
        }
    }
    if (written && !chunk.empty()) {
        written = std::fwrite(chunk.data(), 1, chunk.size(), file.get()) == chunk.size();
    }
    // Closed by hand because fclose() flushes the last buffered bytes and can fail doing so.
    // release() gives up ownership first, which prevents a second close by the unique_ptr.
    const bool closed = std::fclose(file.release()) == 0;
    if (written && closed) {
        std::filesystem::rename(temporary, target, error);
    }
    // Any failure, a failed rename included, removes the temporary file and leaves an earlier dump
    // as it was.
    if (!written || !closed || error) {
        std::filesystem::remove(temporary, error);
    }
}

}  // namespace

// Yields nothing whenever the audio cannot be delivered this way, so that the file goes
// to the converter path, which also reports files that are too long.
std::optional<std::vector<float>> AudioLoader::loadWithAssetReader(
    const std::filesystem::path& file) {
    const bool debug = DebugConfig::enableDebugLogging();
    media::setMediaLibraryLogging(debug);
    auto reader = media::MonoBlockReader::open(file, AudioLoader::targetSampleRate);
    if (!reader) {
        return std::nullopt;
    }
    const media::AudioTrackInfo& track = reader->track();
    std::size_t expected = 0;
    if (const auto declared = track.declaredFrameCount()) {
        // Length after resampling: 132300 frames at 44100 Hz become 66150. Both lengths are tested
        // because a source rate below 22050 Hz makes the audio grow, so a file within the limit at
        // its own rate can exceed it afterwards.
        const double converted =
            static_cast<double>(*declared) * AudioLoader::targetSampleRate / track.sampleRate;
        if (static_cast<uint64_t>(*declared) > maxFrameCount || converted > maxFrameCount) {
            return std::nullopt;
        }
        // A header can claim far more than the file holds; growth covers the rest.
        const double plausible = static_cast<double>(track.plausibleFrameCount().value_or(0)) *
                                 AudioLoader::targetSampleRate / track.sampleRate;
        // Only a reservation, so a wrong estimate costs time or memory but no samples. The cap of
        // 2^26 samples is about 50 minutes at 22050 Hz, or 256 MiB of floats.
        expected = std::min<std::size_t>(static_cast<std::size_t>(plausible) + 4096, 1u << 26);
    }
    std::vector<float> samples;
    try {
        samples.reserve(expected);
        while (reader->status() == media::MonoBlockReader::Status::reading) {
            const auto block = reader->nextBlock();
            if (!block) {
                break;
            }
            // Describes the raw block behind the first samples; once something has been collected
            // the line is not printed again.
            if (debug && samples.empty()) {
                writeLine("   AudioLoader: sample attachment raw=" +
                          reader->lastBlockDescription());
            }
            // Tested before inserting, so the vector never grows past the limit even when the
            // header declared no length or too small a one.
            if (samples.size() + block->size() > maxFrameCount) {
                return std::nullopt;
            }
            samples.insert(samples.end(), block->begin(), block->end());
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    // The loop also ends when no block comes while the status is still `reading`; that counts as a
    // normal end. Any status other than these two discards what was collected, and the caller
    // turns to the converter.
    const auto status = reader->status();
    if (status != media::MonoBlockReader::Status::completed &&
        status != media::MonoBlockReader::Status::reading) {
        return std::nullopt;
    }
    // Trimming waits for the complete audio, since a quiet run is known to be the trailing edge
    // only when nothing louder follows.
    if (track.isMP3) {
        trimSilentEdges(samples);
    }
    if (debug) {
        writeLine("   AudioLoader (AssetReader): collected samples=" +
                  std::to_string(samples.size()));
        writeLine("   AudioLoader (AssetReader): first samples " + firstSamples(samples));
    }
    return samples;
}

namespace {

// `output` is the buffer as the last convert() call left it, whereas `collected` counts the mono
// samples of all calls together.
void logConverterDetails(const media::PlanarAudioBuffer& input,
                         const media::PlanarAudioBuffer& output,
                         const media::SampleRateConverter& converter, std::size_t collected,
                         int sourceChannels, double ratio) {
    writeLine("   AudioLoader: collected samples=" + std::to_string(collected));
    writeLine("   AudioLoader: source frames=" + std::to_string(input.frameLength()) +
              " ratio=" + shortestDecimal(ratio));
    writeLine("   AudioLoader: source channels=" + std::to_string(sourceChannels) +
              " output channels=" + std::to_string(output.format().channelCount));
    const auto priming = converter.priming();
    writeLine("   AudioLoader: converter prime leading=" + std::to_string(priming.leadingFrames) +
              " trailing=" + std::to_string(priming.trailingFrames));
    for (int i = 0; i < output.format().channelCount; ++i) {
        writeLine("   AudioLoader: channel " + std::to_string(i) +
                  " first samples: " + firstSamples(output.channel(i)));
    }
    for (int i = 0; i < input.format().channelCount; ++i) {
        writeLine("   AudioLoader: input channel " + std::to_string(i) +
                  " first samples before convert: " + firstSamples(input.channel(i)));
    }
}

// Appends the mean of the output channels, frame by frame, summing in channel order.
void appendChannelMean(const media::PlanarAudioBuffer& output, std::vector<float>& samples) {
    // Samples already collected stay untouched: the new frames are added behind them, zeroed first
    // because the channels are summed into them. The pointer is taken after resize(), which may
    // move the storage. A stereo frame of 0.5 and 0.0 ends up as 0.25.
    const std::size_t start = samples.size();
    const std::size_t frames = output.frameLength();
    samples.resize(start + frames, 0.0f);
    float* mono = samples.data() + start;
    const int channels = output.format().channelCount;
    for (int c = 0; c < channels; ++c) {
        const auto channel = output.channel(c);
        for (std::size_t f = 0; f < frames; ++f) {
            mono[f] += channel[f];
        }
    }
    const auto divisor = static_cast<float>(channels);
    for (std::size_t f = 0; f < frames; ++f) {
        mono[f] /= divisor;
    }
}

}  // namespace

std::vector<float> AudioLoader::loadWithConverter(const std::filesystem::path& file) {
    media::setMediaLibraryLogging(DebugConfig::enableDebugLogging());
    auto reader = media::AudioFileReader::open(file);
    if (!reader) {
        throw AudioLoaderError::loadingFailed(reader.error().description);
    }
    // Turns away a file that declares too many frames before the costly decoding. The same limit
    // is handed to readAll() below for files whose declared length is absent or too low.
    if (const auto declared = reader->declaredLength();
        declared && static_cast<uint64_t>(*declared) > maxFrameCount) {
        throw AudioLoaderError::loadingFailed(tooLongMessage(static_cast<uint64_t>(*declared)));
    }
    // The output format is checked before decoding: a channel count that no output
    // format can carry cannot be decoded either.
    const int channels = std::max(1, reader->processingFormat().channelCount);
    const auto outputFormat = media::AudioFormat::make(AudioLoader::targetSampleRate, channels);
    if (!outputFormat) {
        throw AudioLoaderError::unsupportedFormat();
    }
    auto input = reader->readAll(maxFrameCount);
    if (!input) {
        const media::MediaError& error = input.error();
        switch (error.kind) {
            case media::MediaErrorKind::outOfMemory:
                throw AudioLoaderError::loadingFailed("Failed to allocate input buffer");
            case media::MediaErrorKind::tooLong:
                throw AudioLoaderError::loadingFailed("Audio file is too long: " +
                                                      error.description);
            default:
                throw AudioLoaderError::loadingFailed("Failed to read audio data: " +
                                                      error.description);
        }
    }
    const uint32_t length = input->frameLength();
    auto converter = media::SampleRateConverter::create(input->format(), *outputFormat);
    if (!converter) {
        throw AudioLoaderError::loadingFailed("Failed to create audio converter");
    }
    // Output frames per input frame, 0.5 for a 44100 Hz source. With 88200 input frames the
    // capacity below is 0.5 * 88200 + 32 = 44132.
    const double ratio = outputFormat->sampleRate / input->format().sampleRate;
    const double capacity = ratio * static_cast<double>(length) + 32.0;
    // Has to precede the cast to uint32_t below, because converting a double that is out of range
    // to an integer is undefined behaviour.
    if (capacity > static_cast<double>(maxFrameCount)) {
        throw AudioLoaderError::loadingFailed(tooLongMessage(static_cast<uint64_t>(capacity)));
    }
    auto output =
        media::PlanarAudioBuffer::allocate(*outputFormat, static_cast<uint32_t>(capacity));
    if (!output) {
        throw AudioLoaderError::loadingFailed("Failed to allocate output buffer");
    }

    // Declared outside the loop so that it spans all convert() calls: the input is handed over
    // once, and each later request is answered with the end of the stream. The provider returns a
    // pointer into `input`, which therefore has to outlive the conversion.
    bool inputGiven = false;
    const media::PlanarAudioBuffer& whole = input.value();
    const media::SampleRateConverter::InputProvider provider =
        [&](media::SampleRateConverter::InputStatus& status) -> const media::PlanarAudioBuffer* {
        if (inputGiven) {
            status = media::SampleRateConverter::InputStatus::endOfStream;
            return nullptr;
        }
        inputGiven = true;
        status = media::SampleRateConverter::InputStatus::haveData;
        return &whole;
    };

    std::vector<float> samples;
    using Status = media::SampleRateConverter::Status;
    Status status = Status::haveData;
    try {
        samples.reserve(output->frameCapacity());
        do {
            // The buffer is reused, so each pass offers its full capacity again instead of the
            // length left by the pass before. appendChannelMean() then takes frameLength() as the
            // number of frames to collect.
            output->setFrameLength(output->frameCapacity());
            std::string error;
            status = converter->convert(*output, provider, error);
            // An error text ends the conversion whatever the status says; an error status without
            // a text is handled after the loop.
            if (!error.empty()) {
                throw AudioLoaderError::loadingFailed(error);
            }
            appendChannelMean(*output, samples);
            if (samples.size() > maxFrameCount) {
                throw AudioLoaderError::loadingFailed(tooLongMessage(samples.size()));
            }
        } while (status == Status::haveData || status == Status::inputRanDry);
    } catch (const std::bad_alloc&) {
        throw AudioLoaderError::loadingFailed("Failed to allocate output buffer");
    }
    if (status == Status::error) {
        throw AudioLoaderError::loadingFailed("Audio conversion failed");
    }
    if (DebugConfig::enableDebugLogging()) {
        logConverterDetails(whole, *output, *converter, samples.size(), channels, ratio);
    }
    return samples;
}

namespace {

// Prints nothing for an empty run. The duration is in milliseconds at the target rate: 441 samples
// give 441 / 22050 * 1000 = 20.000ms.
void reportTrimmedRun(std::size_t count, const char* edge) {
    if (count > 0) {
        writeLine(
            "  Trimming " + std::to_string(count) + " " + edge + " silence samples (" +
            strprintf("%.3f", static_cast<double>(count) / AudioLoader::targetSampleRate * 1000.0) +
            "ms)");
    }
}

// The closing line is printed even when nothing was trimmed, with the length in seconds: 33075
// samples give 1.500s.
void reportTrim(std::size_t leading, std::size_t trailing, std::size_t remaining) {
    reportTrimmedRun(leading, "leading");
    reportTrimmedRun(trailing, "trailing");
    writeLine("  Final trimmed audio: " + std::to_string(remaining) + " samples (" +
              strprintf("%.3f", static_cast<double>(remaining) / AudioLoader::targetSampleRate) +
              "s)");
}

// Passes a stream of samples on with its silent edges removed, as trimSilentEdges()
// does to the whole: quiet samples wait until a louder one follows them (then they
// are dropped at the start and passed on elsewhere) or the stream ends (then they are
// dropped, unless nothing louder came at all).
class SilentEdgeTrimmer {
  public:
    // Keeps a reference to the callable, not a copy, so `out` must outlive the trimmer and must
    // not be a temporary.
    explicit SilentEdgeTrimmer(const std::function<void(std::span<const float>)>& out)
        : out_(out) {}

    // Splits a block at its last loud sample: everything up to there can go out, the quiet rest
    // has to wait. For the blocks {0, 0, 0.5, 0} and {0, 0.3, 0} the first passes {0.5} and holds
    // {0}; the second passes the held {0}, then {0, 0.3}, and holds {0}. finish() then reports 2
    // leading, 1 trailing and 4 remaining samples.
    void append(std::span<const float> block) {
        const auto lastSound = std::find_if(block.rbegin(), block.rend(), isSound);
        if (lastSound == block.rend()) {
            // A wholly quiet block settles nothing, so it joins the waiting run, which grows for
            // as long as the silence lasts.
            held_.insert(held_.end(), block.begin(), block.end());
            return;
        }
        const auto soundEnd = block.size() - static_cast<std::size_t>(lastSound - block.rbegin());
        std::size_t soundStart = 0;
        if (!heardSound_) {
            heardSound_ = true;
            soundStart = static_cast<std::size_t>(
                std::find_if(block.begin(), block.end(), isSound) - block.begin());
            // Before the first sound `held_` contains only leading silence. It is counted here but
            // not passed on, and the assign() below discards it.
            leading_ = held_.size() + soundStart;
        } else {
            // The silence turned out to lie between sounds, so it goes out first to keep the
            // samples in order.
            pass(held_);
        }
        pass(block.subspan(soundStart, soundEnd - soundStart));
        held_.assign(block.begin() + static_cast<std::ptrdiff_t>(soundEnd), block.end());
    }

    // The stream has ended: prints what trimSilentEdges() prints.
    void finish() {
        std::size_t trailing = 0;
        if (heardSound_) {
            trailing = held_.size();
        } else {
            // Nothing louder ever came, so the whole stream is delivered now and both counts stay
            // zero, matching the all-quiet case of trimSilentEdges().
            pass(held_);
        }
        held_.clear();
        reportTrim(leading_, trailing, passed_);
    }

    bool passedAny() const { return passed_ > 0; }

  private:
    // Single exit to the sink, so `passed_` matches what was delivered; empty spans cause no call.
    void pass(std::span<const float> samples) {
        if (!samples.empty()) {
            out_(samples);
            passed_ += samples.size();
        }
    }

    const std::function<void(std::span<const float>)>& out_;
    // Quiet samples whose fate is open: those since the last loud sample, or since the start if
    // there was none.
    std::vector<float> held_;
    bool heardSound_ = false;
    std::size_t leading_ = 0;
    std::size_t passed_ = 0;
};

// loadWithAssetReader() block by block, without its debug lines (debug runs load
// whole). False when this path cannot deliver the file; `sink.restart` has then been
// called if anything was delivered.
bool streamWithAssetReader(const std::filesystem::path& file, const AudioSink& sink) {
    // streamAudio() comes here only with debug logging off, so the flag is fixed rather than
    // looked up.
    media::setMediaLibraryLogging(false);
    auto reader = media::MonoBlockReader::open(file, AudioLoader::targetSampleRate);
    if (!reader) {
        return false;
    }
    const media::AudioTrackInfo& track = reader->track();
    if (const auto declared = track.declaredFrameCount()) {
        const double converted =
            static_cast<double>(*declared) * AudioLoader::targetSampleRate / track.sampleRate;
        // Nothing has been delivered yet, so a plain false is enough and the sink needs no
        // restart.
        if (static_cast<uint64_t>(*declared) > maxFrameCount || converted > maxFrameCount) {
            return false;
        }
    }
    // Counts what reached the sink, not what was decoded: samples still held by the trimmer are
    // not included, and if only those exist there is nothing for the sink to take back.
    std::size_t delivered = 0;
    const std::function<void(std::span<const float>)> deliver =
        [&](std::span<const float> samples) {
            delivered += samples.size();
            sink.samples(samples);
        };
    std::optional<SilentEdgeTrimmer> trimmer;
    if (track.isMP3) {
        trimmer.emplace(deliver);
    }
    const auto giveUp = [&] {
        if (delivered > 0) {
            sink.restart();
        }
        return false;
    };
    // Counted before trimming, so the limit applies to the same quantity as in
    // loadWithAssetReader().
    uint64_t decoded = 0;
    while (reader->status() == media::MonoBlockReader::Status::reading) {
        const auto block = reader->nextBlock();
        if (!block) {
            break;
        }
        decoded += block->size();
        if (decoded > maxFrameCount) {
            return giveUp();
        }
        if (trimmer) {
            trimmer->append(*block);
        } else {
            deliver(*block);
        }
    }
    const auto status = reader->status();
    if (status != media::MonoBlockReader::Status::completed &&
        status != media::MonoBlockReader::Status::reading) {
        return giveUp();
    }
    // Comes after the status check because finish() prints the trim lines and may deliver an
    // all-quiet file; a failed decode must do neither before the fallback starts over.
    if (trimmer) {
        trimmer->finish();
    }
    return true;
}

}  // namespace

void trimSilentEdges(std::vector<float>& samples) {
    const auto firstSound = std::find_if(samples.begin(), samples.end(), isSound);
    if (firstSound == samples.end()) {
        reportTrim(0, 0, samples.size());  // all quiet: kept whole
        return;
    }
    // The count is taken before erase(), which invalidates `firstSound`; the search from the back
    // likewise starts only afterwards. For {0, 0, 0.5, 0, 0.3, 0} leading is 2 and trailing is 1,
    // leaving {0.5, 0, 0.3} with its inner silence.
    const auto leading = static_cast<std::size_t>(firstSound - samples.begin());
    samples.erase(samples.begin(), firstSound);
    const auto lastSound = std::find_if(samples.rbegin(), samples.rend(), isSound);
    const auto trailing = static_cast<std::size_t>(lastSound - samples.rbegin());
    // base() of the reverse iterator points just past the last loud sample, so that sample is
    // kept. The search cannot come up empty, since a loud sample was found above.
    samples.erase(lastSound.base(), samples.end());
    reportTrim(leading, trailing, samples.size());
}

namespace {

// The overload with an error code does not throw, and a merely missing file leaves the code clear,
// which is how the two cases are told apart.
void requireExisting(const std::filesystem::path& from) {
    std::error_code error;
    const bool exists = std::filesystem::exists(from, error);
    if (error) {
        // The path cannot be followed: a loop of symbolic links, a directory without
        // search permission. Saying "not found" would hide the cause.
        throw AudioLoaderError::loadingFailed(error.message());
    }
    if (!exists) {
        throw AudioLoaderError::fileNotFound();
    }
}

}  // namespace

void AudioLoader::streamAudio(const std::filesystem::path& from, const AudioSink& sink) const {
    if (DebugConfig::enableDebugLogging()) {
        // The temporary vector lives until the call returns, which is as long as the sink may use
        // the span. loadAudio() makes its own existence check.
        sink.samples(loadAudio(from));
        return;
    }
    requireExisting(from);
    // By the time this returns false the sink has been told to restart if it had received samples,
    // so the converter's result can be delivered from the beginning.
    if (!streamWithAssetReader(from, sink)) {
        sink.samples(loadWithConverter(from));
    }
}

std::vector<float> AudioLoader::loadAudio(const std::filesystem::path& from) const {
    requireExisting(from);
    const bool debug = DebugConfig::enableDebugLogging();
    if (auto samples = loadWithAssetReader(from)) {
        if (debug) {
            writeSampleDump(*samples);
        }
        // The vector sits inside the optional, so without std::move it would be copied on return.
        return std::move(*samples);
    }
    auto samples = loadWithConverter(from);
    if (debug) {
        writeSampleDump(samples);
    }
    return samples;
}

}  // namespace kadro
