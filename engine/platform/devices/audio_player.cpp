#include "platform/devices/audio_player.h"

#include <algorithm>
#include <cmath>

#include "platform/media/media_asset.h"
#include "platform/media/mono_block_reader.h"

namespace kadro::devices {

namespace {

media::MediaResult<std::vector<float>> decodeAt(const std::filesystem::path& file, double rate) {
    auto reader = media::MonoBlockReader::open(file, rate);
    if (!reader) {
        return reader.error();
    }
    std::vector<float> samples;
    while (auto block = reader->nextBlock()) {
        samples.insert(samples.end(), block->begin(), block->end());
    }
    if (reader->status() == media::MonoBlockReader::Status::failed) {
        return media::MediaError{media::MediaErrorKind::readFailed, reader->failure()};
    }
    return samples;
}

}  // namespace

AudioPlayer::AudioPlayer(std::filesystem::path url, OutputChoice output, std::vector<float> samples,
                         double rate)
    : url_(std::move(url)),
      output_(std::move(output)),
      samples_(std::move(samples)),
      rate_(rate),
      fileDuration_(static_cast<double>(samples_.size()) / rate) {}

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
    auto samples = decodeAt(url, rate);
    if (!samples) {
        return samples.error();
    }
    return std::unique_ptr<AudioPlayer>(
        new AudioPlayer(url, std::move(output), std::move(samples.value()), rate));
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
        auto samples = decodeAt(url_, stream.value()->sampleRate());
        if (!samples) {
            lastError_ = samples.error().description;
            return false;
        }
        const double time = currentTime();
        samples_ = std::move(samples.value());
        rate_ = stream.value()->sampleRate();
        setCurrentTime(time);
    }
    // The device runs from here on, silent until play(), so that playing starts on the
    // next buffer and other clients can connect to the player's ports at once.
    if (auto error = stream.value()->start()) {
        lastError_ = *error;
        return false;
    }
    stream_ = std::move(stream.value());
    return true;
}

bool AudioPlayer::play() {
    if (!prepareToPlay()) {
        return false;
    }
    if (position_.load() >= static_cast<int64_t>(samples_.size())) {
        lastError_ = samples_.empty()
                         ? "the file holds no samples to play"
                         : "nothing is left to play after " + std::to_string(currentTime()) + " s";
        return false;
    }
    playing_.store(true);
    return true;
}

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

void AudioPlayer::setCurrentTime(double seconds) {
    const double clamped = std::isfinite(seconds) ? std::clamp(seconds, 0.0, duration()) : 0.0;
    const auto frame = static_cast<int64_t>(std::llround(clamped * rate_));
    position_.store(std::min<int64_t>(frame, static_cast<int64_t>(samples_.size())));
}

void AudioPlayer::render(std::span<float> out) noexcept {
    std::size_t written = 0;
    if (playing_.load(std::memory_order_relaxed)) {
        const auto total = static_cast<int64_t>(samples_.size());
        const int64_t from = position_.load(std::memory_order_relaxed);
        const auto count = static_cast<std::size_t>(
            std::clamp<int64_t>(total - from, 0, static_cast<int64_t>(out.size())));
        std::copy_n(samples_.begin() + from, count, out.begin());
        written = count;
        position_.store(from + static_cast<int64_t>(count), std::memory_order_relaxed);
        if (from + static_cast<int64_t>(count) >= total) {
            playing_.store(false, std::memory_order_relaxed);
        }
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(written), out.end(), 0.0f);
}

}  // namespace kadro::devices
