/*
 * Opens a media file once to list its audio tracks and finds its duration on a background queue. A
 * load request marks its keys as loading on the caller's thread, then a queued task works through
 * them with loadKey and calls the handler. The duration comes from the container when probe found
 * a usable one, otherwise from reading the packets. mutex_ guards the probe results, key states
 * and cancel generation that callers and the queue share.
 */
#include "platform/media/url_asset.h"

#include <algorithm>
#include <limits>

#include "platform/media/ffmpeg_support.h"
#include "platform/serial_queue.h"

namespace kadro::media {

namespace {

constexpr const char* durationKey = "duration";

// Loads run one at a time on the media layer's own thread, never on the caller's.
SerialQueue& mediaQueue() {
    // One queue, created on first use, serves all assets, so a long measurement in one delays
    // loads in the others.
    static SerialQueue queue("kadro.media.loading");
    return queue;
}

std::optional<RationalTime> rationalDuration(int64_t duration, AVRational base) {
    // The division tests for overflow before the multiplication below could cause it, and base.num
    // is checked first so that it is never zero here.
    if (duration <= 0 || base.num <= 0 || base.den <= 0 ||
        duration > std::numeric_limits<int64_t>::max() / base.num) {
        return std::nullopt;
    }
    // The fraction is not reduced: 441000 ticks of 1/44100 become 441000/44100, which is 10 s.
    return RationalTime{duration * base.num, base.den};
}

// The length of a stream from its packets: from the first timestamp to the end of the
// last packet.
MediaResult<RationalTime> measureDuration(const std::filesystem::path& file, int streamIndex) {
    // Opens the file afresh and uses nothing of the asset, which is what lets loadKey call it
    // without the lock.
    auto container = detail::openContainer(file);
    if (!container) {
        return container.error();
    }
    AVFormatContext& input = *container.value();
    // The index comes from an earlier opening, and the file may have changed since. It is -1 when
    // the asset has no audio track.
    if (streamIndex < 0 || streamIndex >= static_cast<int>(input.nb_streams)) {
        return MediaError{MediaErrorKind::readFailed, "The audio stream has gone"};
    }
    const AVRational base = input.streams[streamIndex]->time_base;
    detail::PacketPtr packet(av_packet_alloc());
    if (!packet) {
        return MediaError{MediaErrorKind::outOfMemory, "Out of memory"};
    }
    std::optional<int64_t> first;
    int64_t last = 0;
    for (;;) {
        const int code = av_read_frame(&input, packet.get());
        if (code == AVERROR_EOF) {
            break;
        }
        if (code < 0) {
            return MediaError{MediaErrorKind::readFailed,
                              "The file \"" + file.filename().string() +
                                  "\" could not be read: " + detail::errorText(code)};
        }
        if (packet->stream_index == streamIndex && packet->pts != AV_NOPTS_VALUE) {
            if (!first) {
                first = packet->pts;
            }
            // Takes the furthest end seen, because packets need not arrive in the order of their
            // timestamps.
            last = std::max(last, packet->pts + packet->duration);
        }
        // Releases the packet's data before the next read reuses the packet.
        av_packet_unref(packet.get());
    }
    // Ticks before zero do not count: packets from -1024 to 44100 measure 44100 ticks, while
    // packets from 1000 to 44100 measure 43100.
    const auto duration =
        first ? rationalDuration(last - std::max<int64_t>(*first, 0), base) : std::nullopt;
    // A stream with no timestamps or no positive length is reported as 0/1, a success and not an
    // error.
    return duration.value_or(RationalTime{0, 1});
}

}  // namespace

MediaURLAsset::MediaURLAsset(std::filesystem::path url, Options options)
    : url_(std::move(url)), options_(options) {}

std::shared_ptr<MediaURLAsset> MediaURLAsset::open(std::filesystem::path url, Options options) {
    // The constructor is private, out of reach of make_shared. The asset must be owned by a
    // shared_ptr because loading calls shared_from_this.
    return std::shared_ptr<MediaURLAsset>(new MediaURLAsset(std::move(url), options));
}

// The caller must hold mutex_. A failed probe is remembered too, so the file is not tried again.
void MediaURLAsset::probe() {
    if (probed_) {
        return;
    }
    probed_ = true;
    auto container = detail::openContainer(url_);
    if (!container) {
        probeError_ = container.error();
        // This track keeps streamIndex -1; loadKey stops at probeError_ before it would use it.
        tracks_.push_back(std::make_shared<MediaAssetTrack>());
        return;
    }
    const AVFormatContext& input = *container.value();
    const MediaAssetInfo asset = detail::describeAsset(input);
    for (const AudioTrackInfo& info : asset.audioTracks) {
        auto track = std::make_shared<MediaAssetTrack>();
        track->streamIndex = info.streamIndex;
        FormatDescription description;
        // Without a sample rate the track still gets a description, but one with no audio format
        // in it.
        if (info.sampleRate > 0.0) {
            description.audioStreamBasicDescription =
                AudioStreamBasicDescription{info.sampleRate, info.channelCount, info.codecName};
        }
        track->formatDescriptions.push_back(description);
        tracks_.push_back(std::move(track));
    }
    if (!asset.audioTracks.empty()) {
        // The first audio track's duration stands for the whole asset.
        containerDuration_ = asset.audioTracks.front().duration;
        // A length the demuxer guessed from the bit rate is only an estimate.
        if (input.duration_estimation_method == AVFMT_DURATION_FROM_BITRATE &&
            options_.preferPreciseDurationAndTiming) {
            // Left empty, this makes loadKey measure the packets. Without the option the estimate
            // is kept.
            containerDuration_.reset();
        }
    }
}

std::vector<std::shared_ptr<const MediaAssetTrack>> MediaURLAsset::audioTracks() {
    std::lock_guard lock(mutex_);
    // The first call opens the file on the caller's thread with the lock held, so it can block.
    probe();
    return tracks_;
}

void MediaURLAsset::loadKey(const std::string& key) {
    if (key != durationKey) {
        std::lock_guard lock(mutex_);
        // Only updates entries that loadValuesAsynchronously has already added.
        for (auto& [name, state] : otherKeys_) {
            if (name == key) {
                state = {KeyValueStatus::failed, "The value \"" + key + "\" is not known"};
            }
        }
        return;
    }
    std::unique_lock lock(mutex_);
    probe();
    if (probeError_) {
        durationState_ = {KeyValueStatus::failed, probeError_->description};
        return;
    }
    if (containerDuration_) {
        duration_ = *containerDuration_;
        durationState_ = {KeyValueStatus::loaded, std::nullopt};
        return;
    }
    // Copied while the lock is held, because tracks_ must not be read after the unlock.
    const int streamIndex = tracks_.empty() ? -1 : tracks_.front()->streamIndex;
    lock.unlock();
    // The packets are read without holding the lock; status queries answer meanwhile.
    auto measured = measureDuration(url_, streamIndex);
    lock.lock();
    if (measured) {
        duration_ = measured.value();
        durationState_ = {KeyValueStatus::loaded, std::nullopt};
    } else {
        durationState_ = {KeyValueStatus::failed, measured.error().description};
    }
}

void MediaURLAsset::loadValuesAsynchronously(std::vector<std::string> keys,
                                             CompletionHandler handler) {
    uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        // Remembers which generation the request belongs to. If cancelLoading raises the counter
        // from 0 to 1, a queued task holding 0 is cancelled, while a later request holds 1 and
        // runs.
        generation = cancelGeneration_;
        for (const auto& key : keys) {
            if (key == durationKey) {
                // A duration already loaded stays loaded while it is requested again, so readers
                // do not see it fall back.
                if (durationState_.status != KeyValueStatus::loaded) {
                    durationState_ = {KeyValueStatus::loading, std::nullopt};
                }
            } else {
                const auto known =
                    std::find_if(otherKeys_.begin(), otherKeys_.end(),
                                 [&](const auto& entry) { return entry.first == key; });
                if (known == otherKeys_.end()) {
                    otherKeys_.push_back({key, {KeyValueStatus::loading, std::nullopt}});
                } else {
                    known->second = {KeyValueStatus::loading, std::nullopt};
                }
            }
        }
    }
    // Holding a shared pointer to itself keeps the asset alive until the task has run, even if the
    // caller lets go of it.
    mediaQueue().async([self = shared_from_this(), keys = std::move(keys),
                        handler = std::move(handler), generation] {
        for (const auto& key : keys) {
            bool cancelled = false;
            {
                std::lock_guard lock(self->mutex_);
                // Checked before each key, so a cancel in the middle of a batch stops the
                // remaining keys but not the one being loaded.
                cancelled = self->cancelGeneration_ != generation;
                if (cancelled && key == durationKey &&
                    self->durationState_.status == KeyValueStatus::loading) {
                    self->durationState_ = {KeyValueStatus::cancelled, std::nullopt};
                }
            }
            if (!cancelled) {
                self->loadKey(key);
            }
        }
        if (handler) {
            // Called with no lock held, so the handler can query the asset; mutex_ is not
            // recursive and would deadlock otherwise.
            handler();
        }
    });
}

void MediaURLAsset::cancelLoading() {
    std::lock_guard lock(mutex_);
    // Changes no status itself: a key still reads as loading until its queued task reaches it.
    ++cancelGeneration_;
}

KeyValueStatus MediaURLAsset::statusOfValue(const std::string& key,
                                            std::optional<std::string>* error) const {
    std::lock_guard lock(mutex_);
    const KeyState* state = nullptr;
    if (key == durationKey) {
        state = &durationState_;
    } else {
        for (const auto& [name, s] : otherKeys_) {
            if (name == key) {
                state = &s;
            }
        }
    }
    // The key was never requested. A null error pointer means that the caller does not want the
    // reason.
    if (state == nullptr) {
        if (error != nullptr) {
            error->reset();
        }
        return KeyValueStatus::unknown;
    }
    if (error != nullptr) {
        *error = state->error;
    }
    return state->status;
}

RationalTime MediaURLAsset::duration() const {
    std::lock_guard lock(mutex_);
    return duration_;
}

}  // namespace kadro::media
