#pragma once
// A file opened as a media asset whose values load on request: its audio tracks at
// once, its duration asynchronously on the media layer's own thread, with a status per
// value that says whether it loaded, failed (and why) or was cancelled.
//
// A file that cannot be read as media at all cannot say whether it holds audio; it
// lists one track with no format descriptions, so that the failure, with its reason,
// surfaces where a caller looks for it: in the status of the duration.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/media_types.h"

namespace kadro::media {

// Numbered as the platform's key-value loading statuses.
enum class KeyValueStatus : int { unknown = 0, loading = 1, loaded = 2, failed = 3, cancelled = 4 };

// The sample format of a track as its first format description states it.
struct AudioStreamBasicDescription {
    double sampleRate = 0.0;
    int channelsPerFrame = 0;
    std::string formatName;  // the codec's name
};

struct FormatDescription {
    // Absent for a description that is not audio.
    std::optional<AudioStreamBasicDescription> audioStreamBasicDescription;
};

class MediaAssetTrack {
  public:
    int streamIndex = -1;
    std::vector<FormatDescription> formatDescriptions;
};

class MediaURLAsset : public std::enable_shared_from_this<MediaURLAsset> {
  public:
    struct Options {
        // Measure the duration from the stream's packets whenever the container only
        // estimates it (MPEG audio without an index, streams without a length).
        bool preferPreciseDurationAndTiming = false;
    };
    using CompletionHandler = std::function<void()>;

    static std::shared_ptr<MediaURLAsset> open(std::filesystem::path url, Options options);

    const std::filesystem::path& url() const { return url_; }

    // The audio tracks, first one first (probes the file on first use).
    std::vector<std::shared_ptr<const MediaAssetTrack>> audioTracks();

    // Loads the named values ("duration" is the one this asset knows) on the media
    // layer's thread and then calls the handler there. An unknown key fails.
    void loadValuesAsynchronously(std::vector<std::string> keys, CompletionHandler handler);
    // Cancels loads that have not run yet; their keys end as cancelled and their
    // handlers are still called.
    void cancelLoading();
    KeyValueStatus statusOfValue(const std::string& key, std::optional<std::string>* error) const;

    // The duration once loaded (0/1 before).
    RationalTime duration() const;

  private:
    explicit MediaURLAsset(std::filesystem::path url, Options options);
    void probe();
    void loadKey(const std::string& key);

    struct KeyState {
        KeyValueStatus status = KeyValueStatus::unknown;
        std::optional<std::string> error;
    };

    std::filesystem::path url_;
    Options options_;
    mutable std::mutex mutex_;
    bool probed_ = false;
    std::optional<MediaError> probeError_;
    std::vector<std::shared_ptr<const MediaAssetTrack>> tracks_;
    std::optional<RationalTime> containerDuration_;
    RationalTime duration_{0, 1};
    KeyState durationState_;
    std::vector<std::pair<std::string, KeyState>> otherKeys_;
    uint64_t cancelGeneration_ = 0;
};

}  // namespace kadro::media
