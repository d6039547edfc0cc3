#pragma once
// Plays an audio file on an output device. Creating a player reads the file (it needs
// no device); preparing opens the output device and runs it silently; playing sounds
// the file from the current time. The file is decoded whole at the device's rate, so the device
// thread only copies. It plays in the file's channels: each on its own channel of the
// device, a mono file on both speakers, and a file with more channels than the device
// has in the device's (the first ones, or all mixed into one for a mono device).

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/devices/audio_devices.h"

namespace kadro::devices {

struct OutputChoice {
    std::optional<AudioApi> api;
    std::string deviceName;  // empty: the default output
    unsigned bufferFrames = 512;
};

class AudioPlayer {
  public:
    // Fails when the file cannot be decoded or holds no audio.
    static media::MediaResult<std::unique_ptr<AudioPlayer>> create(const std::filesystem::path& url,
                                                                   OutputChoice output = {});
    ~AudioPlayer();
    AudioPlayer(const AudioPlayer&) = delete;
    AudioPlayer& operator=(const AudioPlayer&) = delete;

    // Opens and starts the output device; false (with lastError()) when there is none.
    bool prepareToPlay();
    // Prepares when needed and starts from currentTime(); false when it cannot.
    bool play();
    // Stops where it is; play() goes on from there.
    void pause();
    // Stops and releases the device; the current time stays.
    void stop();
    // True until the last sample has been handed to the device or playing stopped.
    bool isPlaying() const;

    double duration() const;
    double currentTime() const;
    // Clamped to 0 ... duration.
    void setCurrentTime(double seconds);

    const std::filesystem::path& url() const { return url_; }
    const std::string& lastError() const { return lastError_; }
    // The stream once prepared.
    const AudioStream* stream() const { return stream_.get(); }

  private:
    AudioPlayer(std::filesystem::path url, OutputChoice output, std::vector<float> samples,
                unsigned channels, double rate);
    void render(std::span<float> out) noexcept;
    int64_t frames() const;

    std::filesystem::path url_;
    OutputChoice output_;
    std::vector<float> samples_;  // at rate_, channels_ interleaved
    unsigned channels_;
    unsigned outputChannels_ = 1;  // of the prepared stream
    double rate_;
    double fileDuration_;
    std::unique_ptr<AudioStream> stream_;
    std::atomic<int64_t> position_{0};  // next frame of samples_ to play
    std::atomic<bool> playing_{false};
    std::string lastError_;
};

}  // namespace kadro::devices
