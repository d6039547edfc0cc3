#pragma once
// Records the input device into an AAC file. Creating a recorder checks its settings
// and the place of the file (it needs no device); record() opens the input device,
// creates the file once the device is there (so that a machine without one is left
// with no file), and starts, resuming after pause(); stop() completes the file.
// Captured audio is converted to the recorder's rate and encoded on a thread of its own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/devices/capture_session.h"
#include "platform/media/audio_file_writer.h"

namespace kadro::devices {

// The four-character code of MPEG-4 AAC: 'a', 'a', 'c', ' '.
inline constexpr uint32_t formatMPEG4AAC = 0x61616320;

struct RecorderSettings {
    float sampleRate = 22050.0f;
    uint32_t formatID = formatMPEG4AAC;
    int numberOfChannels = 1;
    int encoderAudioQuality = 64;  // 0 ... 127
};

struct InputChoice {
    std::optional<AudioApi> api;
    std::string deviceName;  // empty: the default input
    unsigned bufferFrames = 512;
};

class AudioRecorder {
  public:
    // Called on the encoding thread when encoding or writing fails.
    using EncodeErrorHandler = std::function<void(const std::optional<std::string>& error)>;

    // Fails for settings it cannot record (another format than AAC, more than one
    // channel, an unusable rate or quality) and for a folder that does not exist.
    static media::MediaResult<std::unique_ptr<AudioRecorder>> create(std::filesystem::path url,
                                                                     RecorderSettings settings,
                                                                     InputChoice input = {});
    ~AudioRecorder();
    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;

    // Checks that the file can be made; false with lastError() when it cannot.
    bool prepareToRecord();
    // Starts or resumes; false with lastError() when there is no input device.
    bool record();
    void pause();
    // Ends the recording and completes the file.
    void stop();
    // False as well once the input device is lost.
    bool isRecording() const;
    // The first encoding or writing failure of this recording; absent while all is well.
    std::optional<std::string> failure() const;
    // Seconds recorded so far (0 once stopped).
    double currentTime() const;

    const std::filesystem::path& url() const { return url_; }
    const std::string& lastError() const { return lastError_; }
    const CaptureSession* session() const { return session_.get(); }

    EncodeErrorHandler encodeErrorDidOccur;

  private:
    AudioRecorder(std::filesystem::path url, RecorderSettings settings, InputChoice input);
    void consume(std::span<const float> samples);
    bool createFile();

    std::filesystem::path url_;
    RecorderSettings settings_;
    InputChoice input_;
    std::unique_ptr<CaptureSession> session_;
    mutable std::mutex writerMutex_;  // the encoding thread writes, the controlling thread finishes
    std::unique_ptr<media::AudioFileWriter> writer_;
    bool encodeFailed_ = false;
    std::optional<std::string> failure_;  // under writerMutex_
    std::string lastError_;
};

}  // namespace kadro::devices
