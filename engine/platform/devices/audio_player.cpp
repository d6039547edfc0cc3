/*
 * Decodes a whole audio file into interleaved samples and hands them to an output stream from its
 * callback. create() probes and decodes at the file's own rate without opening a device;
 * prepareToPlay() opens the stream and decodes again if the device settles on another rate; play()
 * then does little more than raise a flag. render() runs on the device's side and shares position_
 * and playing_ with the controlling methods as atomics. samples_, rate_ and outputChannels_ are
 * plain members, so they change only while no started stream can be reading them.
 */
#include "platform/devices/audio_player.h"

#include <algorithm>
#include <cmath>

#include <limits>

#include "platform/media/audio_file_reader.h"
#include "platform/media/media_asset.h"
#include "platform/media/sample_rate_converter.h"

namespace kadro::devices {

namespace {

struct Decoded {
    std::vector<float> samples;  // interleaved
    unsigned channels = 1;
};

// Adds the frames after what `samples` already holds, so that decodeAt() can call it once for each
// converted block. With two channels and `start` at 0, frame 3 of channel 1 lands at index 0 + 3 *
// 2 + 1 = 7.
void appendInterleaved(const media::PlanarAudioBuffer& buffer, std::vector<float>& samples) {
    const int channels = buffer.format().channelCount;
    const std::size_t frames = buffer.frameLength();
    const std::size_t start = samples.size();
    samples.resize(start + frames * static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        const auto channel = buffer.channel(c);
        for (std::size_t i = 0; i < frames; ++i) {
            samples[start + i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                channel[i];
        }
    }
}

// The whole file in its own channels at `rate`.
media::MediaResult<Decoded> decodeAt(const std::filesystem::path& file, double rate) {
    auto reader = media::AudioFileReader::open(file);
    if (!reader) {
        return reader.error();
    }
    auto all = reader->readAll(std::numeric_limits<uint32_t>::max());
    if (!all) {
        return all.error();
    }
    const media::AudioFormat source = all->format();
    Decoded decoded{.channels = static_cast<unsigned>(source.channelCount)};
    // At equal rates the samples are taken over as they are, with no converter involved.
    if (source.sampleRate == rate) {
        appendInterleaved(*all, decoded.samples);
        return decoded;
    }
    const auto target = media::AudioFormat::make(rate, source.channelCount);
    std::optional<media::SampleRateConverter> converter;
    if (target) {
        converter = media::SampleRateConverter::create(source, *target);
    }
    // Without a target format both the converter and the block stay empty, so the single test
    // below covers a bad format, a missing converter and a failed allocation.
    auto block = target ? media::PlanarAudioBuffer::allocate(*target, 8192) : std::nullopt;
    if (!converter || !block) {
        return media::MediaError{media::MediaErrorKind::unsupported,
                                 "cannot convert the file to " + std::to_string(rate) + " Hz"};
    }
    // The file is one buffer: the converter gets it at the first request and endOfStream at every
    // later one. The pointer it receives refers to `all`, which therefore has to outlive the loop
    // below.
    bool given = false;
    const auto provider =
        [&](media::SampleRateConverter::InputStatus& status) -> const media::PlanarAudioBuffer* {
        if (given) {
            status = media::SampleRateConverter::InputStatus::endOfStream;
            return nullptr;
        }
        given = true;
        status = media::SampleRateConverter::InputStatus::haveData;
        return &*all;
    };
    // Room for the expected length plus one block, to spare the vector from regrowing. One second
    // of stereo going from 44100 to 48000 Hz reserves 48000 * 2 + 8192 * 2 = 112384 floats.
    decoded.samples.reserve(static_cast<std::size_t>(
        static_cast<double>(all->frameLength()) * rate / source.sampleRate * source.channelCount +
        8192.0 * source.channelCount));
    std::string error;
    for (;;) {
        const auto status = converter->convert(*block, provider, error);
        if (status == media::SampleRateConverter::Status::error) {
            return media::MediaError{media::MediaErrorKind::readFailed, error};
        }
        // Appended before the status decides about leaving, because the call that reports the end
        // may still have put frames into the block.
        appendInterleaved(*block, decoded.samples);
        if (status != media::SampleRateConverter::Status::haveData) {
            break;
        }
    }
    return decoded;
}

}  // namespace

// The duration is computed once, from the samples at the file's own rate, and stays the same when
// prepareToPlay() replaces them. It reads samples_, which is declared earlier and so already
// filled. `channels` must not be 0, since it divides here and in frames().
AudioPlayer::AudioPlayer(std::filesystem::path url, OutputChoice output, std::vector<float> samples,
                         unsigned channels, double rate)
    : url_(std::move(url)),
      output_(std::move(output)),
      samples_(std::move(samples)),
      channels_(channels),
      rate_(rate),
      fileDuration_(static_cast<double>(samples_.size() / channels) / rate) {}

// The stream's callback works on this object, so the stream is released while position_ and
// playing_, declared after it, still exist.
AudioPlayer::~AudioPlayer() {
    stop();
}

media::MediaResult<std::unique_ptr<AudioPlayer>> AudioPlayer::create(
    const std::filesystem::path& url, OutputChoice output) {
    auto asset = media::probeMediaAsset(url);
    if (!asset) {
        return asset.error();
    }
    if (asset->audioTracks.empty()) {
        return media::MediaError{
            media::MediaErrorKind::noAudioStream,
            "The file \"" + url.filename().string() + "\" has no audio stream"};
    }
    const double rate = asset->audioTracks.front().sampleRate;
    auto decoded = decodeAt(url, rate);
    if (!decoded) {
        return decoded.error();
    }
    return std::unique_ptr<AudioPlayer>(new AudioPlayer(
        url, std::move(output), std::move(decoded->samples), decoded->channels, rate));
}

bool AudioPlayer::prepareToPlay() {
    if (stream_) {
        return true;
    }
    StreamRequest request{.direction = StreamDirection::playback,
                          .api = output_.api,
                          .deviceName = output_.deviceName,
                          .sampleRate = rate_,
                          .bufferFrames = output_.bufferFrames,
                          .channels = channels_,
                          .clientName = "kadro-player"};
    auto stream =
        AudioStream::open(request, nullptr, [this](std::span<float> out) { render(out); });
    if (!stream) {
        lastError_ = stream.error().description;
        return false;
    }
    if (stream.value()->sampleRate() != rate_) {
        // The device runs at its own rate: the file is decoded again at that rate, and
        // the current time kept.
        auto decoded = decodeAt(url_, stream.value()->sampleRate());
        if (!decoded) {
            lastError_ = decoded.error().description;
            return false;
        }
        // Read while rate_ is still the old one and set again under the new one: frame 44100 at
        // 44100 Hz is 1 s and becomes frame 48000 at 48000 Hz. The stream has not been started
        // yet, so render() does not see the samples change.
        const double time = currentTime();
        samples_ = std::move(decoded->samples);
        rate_ = stream.value()->sampleRate();
        setCurrentTime(time);
    }
    outputChannels_ = stream.value()->channels();
    // The device runs from here on, silent until play(), so that playing starts on the
    // next buffer and other clients can connect to the player's ports at once.
    if (auto error = stream.value()->start()) {
        lastError_ = *error;
        return false;
    }
    // Kept only once the device runs. After a failure stream_ stays empty, and the next call opens
    // the device afresh.
    stream_ = std::move(stream.value());
    return true;
}

bool AudioPlayer::play() {
    if (!prepareToPlay()) {
        return false;
    }
    // At the end of the file position_ equals frames(), so playing it again takes a
    // setCurrentTime() first. An empty file gives 0 >= 0 and is caught here too.
    if (position_.load() >= frames()) {
        lastError_ = samples_.empty()
                         ? "the file holds no samples to play"
                         : "nothing is left to play after " + std::to_string(currentTime()) + " s";
        return false;
    }
    playing_.store(true);
    return true;
}

// The stream stays open and render() fills it with silence, leaving position_ where it is.
void AudioPlayer::pause() {
    playing_.store(false);
}

void AudioPlayer::stop() {
    playing_.store(false);
    stream_.reset();
}

bool AudioPlayer::isPlaying() const {
    return playing_.load();
}

double AudioPlayer::duration() const {
    return fileDuration_;
}

double AudioPlayer::currentTime() const {
    return static_cast<double>(position_.load()) / rate_;
}

// NaN and infinity go to the start. At 48000 Hz, 2.5 s becomes frame 120000. The bound by frames()
// is needed besides the clamp, since converted samples can come out slightly shorter than the
// duration taken from the file.
void AudioPlayer::setCurrentTime(double seconds) {
    const double clamped = std::isfinite(seconds) ? std::clamp(seconds, 0.0, duration()) : 0.0;
    const auto frame = static_cast<int64_t>(std::llround(clamped * rate_));
    position_.store(std::min<int64_t>(frame, frames()));
}

int64_t AudioPlayer::frames() const {
    return static_cast<int64_t>(samples_.size() / channels_);
}

void AudioPlayer::render(std::span<float> out) noexcept {
    const unsigned outChannels = outputChannels_;
    std::size_t written = 0;  // frames
    if (playing_.load(std::memory_order_relaxed)) {
        const int64_t total = frames();
        const int64_t from = position_.load(std::memory_order_relaxed);
        // With 1000 frames in all, 900 played and room for 512, count is 100, and the last fill
        // below turns the other 412 frames into silence.
        const auto count = static_cast<std::size_t>(
            std::clamp<int64_t>(total - from, 0, static_cast<int64_t>(out.size() / outChannels)));
        const float* in = samples_.data() + static_cast<std::size_t>(from) * channels_;
        if (outChannels == channels_) {
            std::copy_n(in, count * channels_, out.begin());
        } else if (outChannels == 1) {
            // A mono device: every channel of the file, mixed to their mean.
            for (std::size_t i = 0; i < count; ++i) {
                float sum = 0.0f;
                for (unsigned c = 0; c < channels_; ++c) {
                    sum += in[i * channels_ + c];
                }
                out[i] = sum / static_cast<float>(channels_);
            }
        } else {
            // A device with fewer channels than the file: the file's first ones.
            const unsigned shared = std::min(outChannels, channels_);
            // For six channels on a stereo device `shared` is 2: each step moves six samples on in
            // the file, but two in the output.
            for (std::size_t i = 0; i < count; ++i) {
                const auto frame = out.begin() + static_cast<std::ptrdiff_t>(i * outChannels);
                std::copy_n(in + i * channels_, shared, frame);
                std::fill(frame + shared, frame + outChannels, 0.0f);
            }
        }
        written = count;
        position_.store(from + static_cast<int64_t>(count), std::memory_order_relaxed);
        // The file has run out: playing ends by the flag alone, and the stream stays open for a
        // later play().
        if (from + static_cast<int64_t>(count) >= total) {
            playing_.store(false, std::memory_order_relaxed);
        }
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(written * outChannels), out.end(), 0.0f);
}

}  // namespace kadro::devices
