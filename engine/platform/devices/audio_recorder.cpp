/*
 * Records one channel from an input device into an AAC file by joining a capture session to a file
 * writer. record() opens the session, then the file, then starts the device; from there the
 * session's thread passes samples to consume(), which encodes them. writerMutex_ guards the writer
 * and the failure state, which that thread shares with the controlling one. stop() ends the
 * session before it finishes the file, so that the last queued samples are still written.
 */
#include "platform/devices/audio_recorder.h"

#include <cmath>
#include <system_error>

namespace kadro::devices {

AudioRecorder::AudioRecorder(std::filesystem::path url, RecorderSettings settings,
                             InputChoice input)
    : url_(std::move(url)), settings_(settings), input_(std::move(input)) {}

AudioRecorder::~AudioRecorder() {
    stop();
}

media::MediaResult<std::unique_ptr<AudioRecorder>> AudioRecorder::create(std::filesystem::path url,
                                                                         RecorderSettings settings,
                                                                         InputChoice input) {
    auto invalid = [](std::string what) {
        return media::MediaError{media::MediaErrorKind::unsupported, std::move(what)};
    };
    if (settings.formatID != formatMPEG4AAC) {
        return invalid("The recorder writes AAC only");
    }
    if (settings.numberOfChannels != 1) {
        return invalid("The recorder records one channel only");
    }
    // The rate has to be a whole number within the limits: 22050 passes, 22050.5 is refused.
    if (!std::isfinite(settings.sampleRate) || settings.sampleRate < media::minSourceSampleRate ||
        settings.sampleRate > media::maxSourceSampleRate ||
        settings.sampleRate != std::floor(settings.sampleRate)) {
        return invalid("The recorder cannot record at this sample rate");
    }
    if (settings.encoderAudioQuality < 0 || settings.encoderAudioQuality > 127) {
        return invalid("The encoder quality lies outside 0 ... 127");
    }
    std::error_code error;
    // A bare file name has no parent path, so the current directory is checked instead. With the
    // error_code overload a failed lookup counts as a missing folder and throws nothing.
    const auto folder = url.has_parent_path() ? url.parent_path() : std::filesystem::path(".");
    if (!std::filesystem::is_directory(folder, error)) {
        return media::MediaError{media::MediaErrorKind::openFailed,
                                 "The folder \"" + folder.string() + "\" does not exist"};
    }
    return std::unique_ptr<AudioRecorder>(
        new AudioRecorder(std::move(url), settings, std::move(input)));
}

// Looks at the folder again, as it may have gone since create().
bool AudioRecorder::prepareToRecord() {
    std::error_code error;
    const auto folder = url_.has_parent_path() ? url_.parent_path() : std::filesystem::path(".");
    if (!std::filesystem::is_directory(folder, error)) {
        lastError_ = "The folder \"" + folder.string() + "\" does not exist";
        return false;
    }
    return true;
}

bool AudioRecorder::createFile() {
    std::lock_guard lock(writerMutex_);
    // A writer that is still open is kept, so that record() after pause() continues the same file.
    // Only a new file clears the failure of the one before.
    if (writer_) {
        return true;
    }
    auto writer = media::AudioFileWriter::create(
        url_, media::AudioFileKind::aac, settings_.sampleRate, settings_.encoderAudioQuality);
    if (!writer) {
        lastError_ = writer.error().description;
        return false;
    }
    writer_ = std::move(writer.value());
    encodeFailed_ = false;
    failure_.reset();
    return true;
}

bool AudioRecorder::record() {
    if (!prepareToRecord()) {
        return false;
    }
    if (!session_) {
        StreamRequest request{.direction = StreamDirection::capture,
                              .api = input_.api,
                              .deviceName = input_.deviceName,
                              .sampleRate = settings_.sampleRate,
                              .bufferFrames = input_.bufferFrames,
                              .clientName = "kadro-recorder"};
        auto session = CaptureSession::open(
            request, [this](std::span<const float> samples) { consume(samples); });
        if (!session) {
            lastError_ = session.error().description;
            return false;
        }
        session_ = std::move(session.value());
    }
    if (!createFile()) {
        return false;
    }
    // Unpaused before starting, so that the first samples are not discarded. On a session that
    // already runs start() returns at once, and this line alone is what resumes the recording.
    session_->setPaused(false);
    if (auto error = session_->start()) {
        lastError_ = *error;
        return false;
    }
    return true;
}

void AudioRecorder::consume(std::span<const float> samples) {
    std::lock_guard lock(writerMutex_);
    // After the first failure the remaining samples are ignored. As stop() tests the same flag,
    // the handler is told of at most one failure for each file.
    if (!writer_ || encodeFailed_) {
        return;
    }
    if (auto error = writer_->write(samples)) {
        encodeFailed_ = true;
        failure_ = error->description;
        if (encodeErrorDidOccur) {
            encodeErrorDidOccur(error->description);
        }
    }
}

void AudioRecorder::pause() {
    if (session_) {
        // The device keeps running while its samples are discarded, so the pause leaves no gap of
        // silence in the file and does not advance currentTime().
        session_->setPaused(true);
    }
}

void AudioRecorder::stop() {
    // This has to come before the lock: session_->stop() joins the thread that runs consume(), and
    // consume() takes writerMutex_ itself, so holding it here could leave both waiting for each
    // other.
    if (session_) {
        session_->stop();
        session_.reset();
    }
    std::lock_guard lock(writerMutex_);
    if (writer_) {
        if (auto error = writer_->finish(); error && !encodeFailed_) {
            failure_ = error->description;
            if (encodeErrorDidOccur) {
                encodeErrorDidOccur(error->description);
            }
        }
        writer_.reset();
    }
}

bool AudioRecorder::isRecording() const {
    return session_ && session_->isRunning() && !session_->isPaused() && !session_->deviceLost();
}

std::optional<std::string> AudioRecorder::failure() const {
    std::lock_guard lock(writerMutex_);
    return failure_;
}

double AudioRecorder::currentTime() const {
    if (!session_) {
        return 0.0;
    }
    // Counts samples at the recorder's rate, not the device's: 44100 delivered at 22050 Hz are 2
    // s.
    return static_cast<double>(session_->samplesDelivered()) / settings_.sampleRate;
}

}  // namespace kadro::devices
