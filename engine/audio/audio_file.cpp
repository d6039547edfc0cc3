/*
 * Records sound to a file, either through an input-device recorder or by appending float blocks
 * the owner pushes, then plays the result and exports a copy without its beginning. Construction
 * settles the file and, in recorder mode, prepares the device; record() starts, stop() finishes
 * the file and makes the player, and trimFromStart() switches to the exported copy. In
 * direct-buffer mode the file is opened, written and closed by tasks on one serial queue, so a
 * block cannot meet a half-closed writer. Deferred tasks reach the object's state through a weak
 * pointer, and one that no longer locks tells them that the object has gone.
 */
#include "audio/audio_file.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "audio/audio_context.h"
#include "diagnostics/logging.h"
#include "platform/main_queue.h"
#include "platform/media/asset_export.h"
#include "platform/name_claim.h"
#include "platform/serial_queue.h"
#include "platform/user_directories.h"
#include "platform/worker_pool.h"

namespace kadro {

namespace {

// Used by the default constructor. The recorder does not read it: setUpAudio() gives the recorder
// its own rate.
constexpr double defaultSampleRate = 22050.0;
// Matches isRecordingFileName(), so the clean-up of a later object removes a trimmed file that
// nobody holds any more.
constexpr const char* trimmedFileName = "recording-trimmed.m4a";
// Export ranges are given on this timescale.
constexpr int32_t exportTimescale = 0x7FFFFFFF;

// The name must start with the prefix and end in one of the two extensions: "recording-7.caf"
// matches, "recording-7.wav" and "my-recording-1.m4a" do not.
bool isRecordingFileName(const std::string& name) {
    auto endsWith = [&](const std::string& suffix) {
        // The length is tested first because the unsigned subtraction below would wrap for a name
        // shorter than the suffix.
        return name.size() >= suffix.size() &&
               name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    return name.rfind("recording-", 0) == 0 && (endsWith(".m4a") || endsWith(".caf"));
}

// Uses the error_code overload so that a missing file or a failed removal does not throw.
void removeIfPresent(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

// claimNewRecordingURL() cuts the number back out by position, so the 10-character prefix and the
// 4-character extension must change together with it.
std::string recordingFileName(int64_t ms) {
    return "recording-" + std::to_string(ms) + ".m4a";
}

// Converts seconds to whole ticks, rounding halves away from zero: 0.5 s is 1073741823.5 ticks and
// becomes 1073741824. Gives nothing when the time cannot be expressed.
std::optional<media::RationalTime> exportTime(double seconds) {
    const double value = std::round(seconds * static_cast<double>(exportTimescale));
    // The limit lies just under the largest int64_t (about 9.22e18), so the cast below stays
    // defined. NaN and infinity fail the first test.
    if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) {
        return std::nullopt;
    }
    return media::RationalTime{static_cast<int64_t>(value), exportTimescale};
}

}  // namespace

// The state that deferred tasks may still ask for while the object is being destroyed. The object
// keeps the long-lived pointer; tasks hold weak ones and lock them while they run.
struct KadroAudioFile::Shared {
    // Owned by the write queue.
    std::unique_ptr<media::AudioFileWriter> audioFile;
    // Written on the write queue, read by writeSamples on any thread.
    std::atomic<bool> isWriting{false};
    // Main thread only.
    std::unique_ptr<devices::AudioPlayer> audioPlayer;
    // The trimmed recording's name, held while url names it.
    std::shared_ptr<NameClaim> trimmedClaim;
    // The recording's first write failure; later ones of the same recording say nothing.
    mutable std::mutex failureMutex;
    std::optional<std::string> failure;

    // Keeps and logs the first failure of a recording. The lock ends before the line is written,
    // so writeFailure() on another thread never waits for the output. record() clears the failure,
    // which lets the next recording report again.
    void noteFailure(const media::MediaError& error) {
        {
            std::lock_guard lock(failureMutex);
            if (failure) {
                return;
            }
            failure = error.description;
        }
        writeLine(DiagnosticLevel::error, "Failed to write samples: " + error.description);
    }

    // Must run on the write queue. The flag falls first so that writeSamples() stops queueing
    // blocks, and an error from finishing the file counts like a failed write. With no file open
    // it just clears the flag, so repeated calls are harmless.
    void closeFile() {
        isWriting.store(false);
        if (audioFile) {
            if (auto error = audioFile->finish()) {
                noteFailure(*error);
            }
            audioFile.reset();
        }
    }
};

KadroAudioFile::KadroAudioFile() : KadroAudioFile(false, defaultSampleRate) {}

KadroAudioFile::KadroAudioFile(bool useDirectBufferWriting, double sampleRate, Devices devices,
                               std::optional<std::filesystem::path> file)
    : useDirectBufferWriting(useDirectBufferWriting),
      sampleRate(sampleRate),
      devices_(std::move(devices)),
      fixedURL_(std::move(file)),
      shared_(std::make_shared<Shared>()),
      writeQueue(std::make_unique<SerialQueue>("kadro.audiofile.write")) {
    setUpAudio();
}

// Must run on the main thread: tasks on the main queue lock the weak pointer and then use `this`,
// which holds good only if destruction cannot come between the two.
KadroAudioFile::~KadroAudioFile() {
    // The shared state goes first, so that work still queued finds nothing to do; the
    // file it held is completed as it is released.
    writeQueue->sync([this] { shared_.reset(); });
    writeQueue.reset();
    audioRecorder.reset();
}

std::optional<std::filesystem::path> KadroAudioFile::docsDirectoryURL() {
    return kadroRecordingsDirectory();
}

// Builds the path from the clock without reserving it, so two calls in one millisecond return the
// same path. claimNewRecordingURL() settles such a clash.
std::optional<std::filesystem::path> KadroAudioFile::newRandomizedAudioFileURL() {
    const auto folder = docsDirectoryURL();
    if (!folder) {
        return std::nullopt;
    }
    const auto since1970 = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since1970).count();
    return *folder / recordingFileName(ms);
}

// A name of the recordings folder that nobody else holds: the next free millisecond
// when another recording claimed this one.
bool KadroAudioFile::claimNewRecordingURL() {
    const auto proposed = newRandomizedAudioFileURL();
    if (!proposed) {
        return false;
    }
    const auto folder = proposed->parent_path();
    const std::string name = proposed->filename().string();
    // Skips the 10 characters of "recording-" and leaves off the 4 of ".m4a": a 27-character name
    // such as "recording-1718000000123.m4a" yields its 13 digits.
    const int64_t ms = std::stoll(name.substr(10, name.size() - 14));
    // Tries at most 1000 names, one second's worth. If all are taken, url stays empty and record()
    // refuses to start.
    for (int64_t next = ms; next < ms + 1000; ++next) {
        if (auto claim = NameClaim::tryClaim(folder, recordingFileName(next))) {
            claim_ = std::make_unique<NameClaim>(std::move(*claim));
            url = folder / recordingFileName(next);
            return true;
        }
    }
    return false;
}

void KadroAudioFile::setUpAudio() {
    if (fixedURL_) {
        url = fixedURL_;
    } else {
        if (!claimNewRecordingURL()) {
            writeLine(DiagnosticLevel::error,
                      "KadroAudioFile: no recordings folder; nothing can be recorded");
        }
        // Comes after the claim, so that url already names this object's file and the clean-up can
        // pass over it.
        cleanupOldRecordings();
    }
    // Direct-buffer mode leaves its file to record(), so an object that never records creates
    // none.
    if (useDirectBufferWriting || !url) {
        return;
    }
    devices::RecorderSettings settings{.sampleRate = 22050.0f,
                                       .formatID = devices::formatMPEG4AAC,
                                       .numberOfChannels = 1,
                                       .encoderAudioQuality = 64};
    // A failure leaves audioRecorder null. The other methods test for that, so the object stays
    // usable but cannot record.
    auto recorder = devices::AudioRecorder::create(*url, settings, devices_.input);
    if (!recorder) {
        writeLine(DiagnosticLevel::error,
                  "AVAudioRecorder exception: " + recorder.error().description);
        return;
    }
    audioRecorder = std::move(recorder.value());
    audioRecorder->prepareToRecord();
}

void KadroAudioFile::cleanupOldRecordings() const {
    const auto folder = docsDirectoryURL();
    if (!folder) {
        return;
    }
    std::error_code error;
    std::filesystem::directory_iterator entries(*folder, error);
    if (error) {
        writeLine(DiagnosticLevel::error, "cleanupOldRecordings: error: " + error.message());
        return;
    }
    // Names are collected before anything is removed, because the standard leaves open whether a
    // directory iterator notices entries that vanish during the walk.
    std::vector<std::string> old;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (isRecordingFileName(name) && (!url || entry.path() != *url)) {
            old.push_back(name);
        }
    }
    // A recording another program (or another recording file) still holds stays.
    for (const auto& name : old) {
        NameClaim::removeUnlessClaimed(*folder, name);
    }
}

// Recorder mode asks the recorder; direct-buffer mode copies the stored text under the lock, since
// the write queue may be setting it at that moment.
std::optional<std::string> KadroAudioFile::writeFailure() const {
    if (!useDirectBufferWriting) {
        return audioRecorder ? audioRecorder->failure() : std::nullopt;
    }
    std::lock_guard lock(shared_->failureMutex);
    return shared_->failure;
}

// After stop() in direct-buffer mode this stays 0 until the main queue has made the player, unless
// an older player is still there.
double KadroAudioFile::duration() const {
    return shared_ && shared_->audioPlayer ? shared_->audioPlayer->duration() : 0.0;
}

// A pause leaves isWriting set, so clearing isPaused is enough to go on. After stop() the flag
// falls when the queued close runs, so this may be true a moment longer.
bool KadroAudioFile::isRecording() const {
    if (useDirectBufferWriting) {
        return shared_->isWriting.load() && !isPaused.load();
    }
    return audioRecorder && audioRecorder->isRecording();
}

// Reads what is on disk now. It does not wait for the write queue, so blocks still queued are
// missing from the result.
std::optional<std::vector<uint8_t>> KadroAudioFile::data() const {
    if (!url) {
        return std::nullopt;
    }
    std::ifstream in(*url, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

void KadroAudioFile::record() {
    doneRecording = false;
    isPaused.store(false);
    if (!url) {
        writeLine(DiagnosticLevel::error, "Record failed");
        return;
    }
    if (useDirectBufferWriting) {
        // The earlier recording must be closed before its file is removed below, and sync() waits
        // for that.
        writeQueue->sync([this] { shared_->closeFile(); });
        shared_->audioPlayer.reset();
        removeIfPresent(*url);
        // Waits as well, so on return the file is open and writeSamples() accepts blocks, or the
        // failure has been logged.
        writeQueue->sync([this] {
            if (!media::AudioFormat::make(sampleRate, 1)) {
                writeLine(DiagnosticLevel::error, "Failed to create audio format");
                return;
            }
            auto file =
                media::AudioFileWriter::create(*url, media::AudioFileKind::floatPCM, sampleRate);
            if (!file) {
                writeLine(DiagnosticLevel::error,
                          "Failed to create audio file: " + file.error().description);
                return;
            }
            shared_->audioFile = std::move(file.value());
            {
                std::lock_guard lock(shared_->failureMutex);
                shared_->failure.reset();
            }
            // Raised last: blocks accepted from here on need the open file and the cleared
            // failure.
            shared_->isWriting.store(true);
        });
        return;
    }
    if (!audioRecorder) {
        writeLine(DiagnosticLevel::error, "Record failed");
        return;
    }
    // Calling record() on a running recorder changes nothing, whereas direct-buffer mode closes
    // its file and starts afresh.
    if (!audioRecorder->isRecording() && !audioRecorder->record()) {
        writeLine(DiagnosticLevel::error, "Record failed: " + audioRecorder->lastError());
    }
}

// The pause is judged when the block is handed over: one accepted before pause() is still written
// afterwards.
void KadroAudioFile::writeSamples(std::span<const float> samples) {
    if (!useDirectBufferWriting || isPaused.load() || !shared_->isWriting.load() ||
        samples.empty()) {
        return;
    }
    // The samples are copied because the caller's buffer may be gone when the task runs.
    writeQueue->async([weak = std::weak_ptr<Shared>(shared_),
                       block = std::vector<float>(samples.begin(), samples.end())] {
        const auto shared = weak.lock();
        // The file may have been closed between the check in the caller and this task, so it is
        // tested again here.
        if (!shared || !shared->audioFile) {
            return;
        }
        if (auto error = shared->audioFile->write(block)) {
            shared->noteFailure(*error);
        }
    });
}

// Direct-buffer mode just sets the flag and keeps the file open. Clearing isPaused continues the
// recording; record() would replace it.
void KadroAudioFile::pause() {
    if (!useDirectBufferWriting && audioRecorder) {
        audioRecorder->pause();
    }
    isPaused.store(true);
}

// The new player is moved in only on success, so a failure leaves an earlier one in place.
void KadroAudioFile::makePlayer(const std::filesystem::path& file, bool quietFailure) {
    auto player = devices::AudioPlayer::create(file, devices_.output);
    if (!player) {
        if (!quietFailure) {
            writeLine(DiagnosticLevel::error,
                      "AVAudioPlayer exception: " + player.error().description);
        }
        return;
    }
    shared_->audioPlayer = std::move(player.value());
}

// The first call after record() ends the recording; further calls stop playback. record() clears
// doneRecording and so arms the first meaning again.
void KadroAudioFile::stop() {
    if (doneRecording) {
        if (shared_->audioPlayer) {
            shared_->audioPlayer->stop();
        }
        return;
    }
    doneRecording = true;
    if (useDirectBufferWriting) {
        // url is copied now because a trim may change it before the player is made.
        writeQueue->async([this, weak = std::weak_ptr<Shared>(shared_), file = url] {
            const auto shared = weak.lock();
            if (!shared) {
                return;
            }
            shared->closeFile();
            // The player is made on the main queue once the file is complete. `this` is
            // only touched there while the shared state still lives, that is while the
            // object does (the destructor releases it on this queue first).
            MainQueue::shared().async([this, weak, file] {
                const auto alive = weak.lock();
                if (!alive || !file) {
                    return;
                }
                makePlayer(*file, false);
                if (alive->audioPlayer) {
                    alive->audioPlayer->prepareToPlay();
                }
            });
        });
        return;
    }
    // Recorder mode finishes within the call, so the player is ready on return if it could be
    // made.
    if (audioRecorder) {
        audioRecorder->stop();
    }
    if (url) {
        makePlayer(*url, false);
    }
    if (shared_->audioPlayer) {
        shared_->audioPlayer->prepareToPlay();
    }
}

// Does nothing until the player exists, which in direct-buffer mode may be a little after stop().
void KadroAudioFile::playAtTime(double time) {
    if (!doneRecording || !shared_->audioPlayer) {
        return;
    }
    auto& player = *shared_->audioPlayer;
    player.setCurrentTime(time);
    if (!player.play()) {
        writeLine(DiagnosticLevel::error, "Playback failed: " + player.lastError());
    }
}

double KadroAudioFile::currentTime() const {
    if (useDirectBufferWriting || !audioRecorder) {
        return 0.0;
    }
    return audioRecorder->currentTime();
}

// Works in stages: claim the name, load the recording, export on a worker, apply the result on the
// main queue. The early exits below call the completion before this method returns.
void KadroAudioFile::trimFromStart(double offset, std::function<void()> completion) {
    const auto folder = docsDirectoryURL();
    if (!folder || !url) {
        if (completion) {
            completion();
        }
        return;
    }
    const auto trimmedURL = *folder / trimmedFileName;
    // The trimmed name is one for every recording file; one that another still uses
    // (it trimmed last and is playing it) is not taken from under it.
    auto trimmedClaim = NameClaim::tryClaim(*folder, trimmedFileName);
    if (!trimmedClaim) {
        writeLine(DiagnosticLevel::error, "Export failed");
        if (completion) {
            completion();
        }
        return;
    }
    // Removed only once the name is claimed; doing it earlier could delete a file another object
    // is playing.
    removeIfPresent(trimmedURL);
    // Shared so that the later stages keep the name held. After a failure the last of them lets it
    // go; after a success Shared keeps it.
    auto claim = std::make_shared<NameClaim>(std::move(*trimmedClaim));
    auto finish = std::make_shared<std::function<void()>>(std::move(completion));
    std::weak_ptr<Shared> weak = shared_;
    KadroAudioContext::load(*url, [this, weak, offset, trimmedURL, finish,
                                   claim](std::shared_ptr<KadroAudioContext> context) {
        auto callCompletion = [finish] {
            if (*finish) {
                (*finish)();
            }
        };
        if (!context) {
            callCompletion();
            return;
        }
        // The range kept runs from the offset to the end: with 2 s recorded and an offset of 0.5,
        // 1.5 s remain. An offset of NaN gives no start and is refused before the export.
        const auto start = exportTime(offset);
        const auto end = exportTime(context->asset->duration().seconds());
        // The export runs off the main thread; its outcome is applied on the main queue.
        WorkerPool::shared().submit([this, weak, context, trimmedURL, start, end, callCompletion,
                                     claim] {
            std::optional<media::MediaError> failure;
            if (!start || !end) {
                failure = media::MediaError{media::MediaErrorKind::unsupported, "bad time range"};
            } else {
                failure =
                    media::exportAudioTimeRange(context->audioURL, trimmedURL, {*start, *end});
            }
            MainQueue::shared().async([this, weak, trimmedURL, failure, callCompletion, claim] {
                const auto alive = weak.lock();
                if (failure) {
                    writeLine(DiagnosticLevel::error, "Export failed");
                } else if (alive) {
                    url = trimmedURL;
                    alive->trimmedClaim = claim;
                    makePlayer(trimmedURL, true);
                }
                // Runs after url and the player have been switched, so the completion sees the new
                // file. It also runs after a failure or when the object has gone.
                callCompletion();
            });
        });
    });
}

// Waits for the file to be closed, so it can be read as soon as this returns. Unlike stop(), it
// makes no player.
void KadroAudioFile::releaseResources() {
    if (useDirectBufferWriting) {
        writeQueue->sync([this] { shared_->closeFile(); });
    } else if (audioRecorder) {
        audioRecorder->stop();
    }
    shared_->audioPlayer.reset();
}

void KadroAudioFile::audioRecorderEncodeErrorDidOccur(const devices::AudioRecorder*,
                                                      const std::optional<std::string>& error) {
    writeLine(DiagnosticLevel::error,
              "audioRecorderEncodeErrorDidOccur error: " + error.value_or("nil"));
}

}  // namespace kadro
