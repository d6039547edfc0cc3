#pragma once
// KadroAudioFile: records audio into Kadro's recordings folder (or a file its owner
// names), plays the finished recording and cuts its beginning off. Two modes, chosen at
// construction:
//
//   recorder mode          the input device is recorded as AAC at 22050 Hz;
//   useDirectBufferWriting the owner pushes mono float blocks with writeSamples(), which
//                          are appended to a 32-bit float file on a private serial queue.
//
// Recording, playback and housekeeping never throw: a failure prints one line on the
// diagnostic output and the object stays usable. The controlling operations (record,
// pause, stop, playAtTime, trimFromStart, releaseResources) are meant for one thread,
// the main one; writeSamples may be called from any thread and never waits. Completions
// and the player made after a direct-buffer recording arrive through the main queue.
// Work still queued when the object is destroyed does nothing.
//
// The recordings folder is Kadro's own (kadroRecordingsDirectory(), not the user's
// documents): each new object removes the earlier recording-*.m4a/.caf files there,
// except those another live object, in this program or another, still holds.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/devices/audio_player.h"
#include "platform/devices/audio_recorder.h"

namespace kadro {

class SerialQueue;
class NameClaim;

class KadroAudioFile {
  public:
    // The devices a recording and its playback use; the defaults of the system unless a
    // program chooses (the command line's --device, tests' own server).
    struct Devices {
        devices::InputChoice input;
        devices::OutputChoice output;
    };

    KadroAudioFile();
    // With `file`, records to that file instead of a new one in the recordings folder,
    // and cleans nothing up.
    KadroAudioFile(bool useDirectBufferWriting, double sampleRate, Devices devices = {},
                   std::optional<std::filesystem::path> file = std::nullopt);
    ~KadroAudioFile();
    KadroAudioFile(const KadroAudioFile&) = delete;
    KadroAudioFile& operator=(const KadroAudioFile&) = delete;

    std::optional<std::filesystem::path> url;
    std::atomic<bool> isPaused{false};
    bool doneRecording = false;
    const bool useDirectBufferWriting;
    const double sampleRate;
    const uint32_t channelCount = 1;

    // The player's duration in seconds, 0 without a player.
    double duration() const;
    bool isRecording() const;
    // Why the current recording could not be written (a full disk, a failed encoder);
    // absent while all is well. A recording that failed keeps what reached the file.
    std::optional<std::string> writeFailure() const;
    // The whole file at url; absent without a url or when it cannot be read.
    std::optional<std::vector<uint8_t>> data() const;

    // A new recording's place: "recording-<ms since 1970>.m4a" in the recordings folder;
    // absent when there is no recordings folder.
    static std::optional<std::filesystem::path> newRandomizedAudioFileURL();
    static std::optional<std::filesystem::path> docsDirectoryURL();

    void record();
    void writeSamples(std::span<const float> samples);
    void pause();
    void stop();
    void playAtTime(double time);
    // Recorder mode: the recorder's time; direct-buffer mode: always 0.
    double currentTime() const;
    // Cuts the first `offset` seconds into "recording-trimmed.m4a" and switches url and the
    // player to it. The completion is called exactly once, whatever happens.
    void trimFromStart(double offset, std::function<void()> completion);
    void releaseResources();
    // The recorder's encode-error callback; the object does not install itself as the
    // recorder's handler, so it runs only when an owner forwards the error.
    void audioRecorderEncodeErrorDidOccur(const devices::AudioRecorder* recorder,
                                          const std::optional<std::string>& error);

  private:
    // What queued work reaches: it holds this weakly and does nothing once the object
    // has gone.
    struct Shared;

    void setUpAudio();
    bool claimNewRecordingURL();
    void cleanupOldRecordings() const;
    void makePlayer(const std::filesystem::path& file, bool quietFailure);

    Devices devices_;
    std::optional<std::filesystem::path> fixedURL_;
    // Holds the new recording's name in the recordings folder for the object's life.
    std::unique_ptr<NameClaim> claim_;
    std::unique_ptr<devices::AudioRecorder> audioRecorder;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<SerialQueue> writeQueue;
};

}  // namespace kadro
