/*
 * Moves captured samples from the device's callback through a ring to a thread that converts them
 * and calls the consumer. The callback only pushes, or discards while paused, and counts what did
 * not fit. start() launches the thread before the device, and stop() halts the device before the
 * thread, so the ring has a reader as long as samples arrive. The atomics carry the state between
 * the device, the session's thread and the caller.
 */
#include "platform/devices/capture_session.h"

#include <chrono>
#include <vector>

#include "platform/media/sample_rate_converter.h"

namespace kadro::devices {

namespace {

// The ring is sized for the fastest device rate a session meets, so that it is made
// before the device says its rate.
constexpr double fastestDeviceRate = 192000.0;
constexpr std::size_t blockFrames = 4096;
// Every pass of run() but the last ends with this sleep. At 48000 Hz about 240 samples gather
// meanwhile, little against the ring's size.
constexpr auto idleWait = std::chrono::milliseconds(5);

}  // namespace

CaptureSession::CaptureSession(double rate, Consumer consumer, std::size_t ringCapacity)
    : rate_(rate), consumer_(std::move(consumer)), ring_(ringCapacity) {}

CaptureSession::~CaptureSession() {
    stop();
}

media::MediaResult<std::unique_ptr<CaptureSession>> CaptureSession::open(StreamRequest request,
                                                                         Consumer consumer) {
    request.direction = StreamDirection::capture;
    // Asks for 4 * 192000 = 768000 samples, which is four seconds at the fastest rate and 16 at
    // 48000 Hz.
    std::unique_ptr<CaptureSession> session(
        new CaptureSession(request.sampleRate, std::move(consumer),
                           static_cast<std::size_t>(ringSeconds * fastestDeviceRate)));
    // The callback outlives this function, so it holds the object's address, which stays the same
    // when the unique_ptr is returned, and not the local pointer.
    CaptureSession* self = session.get();
    auto stream = AudioStream::open(
        request,
        [self](std::span<const float> samples) {
            if (self->paused_.load(std::memory_order_relaxed)) {
                return;
            }
            const std::size_t kept = self->ring_.push(samples);
            // If 300 of 512 samples fit, 212 are counted as dropped; the callback does not wait
            // for room.
            if (kept < samples.size()) {
                self->dropped_.fetch_add(static_cast<int64_t>(samples.size() - kept),
                                         std::memory_order_relaxed);
            }
        },
        nullptr);
    if (!stream) {
        return stream.error();
    }
    session->stream_ = std::move(stream.value());
    return session;
}

std::optional<std::string> CaptureSession::start() {
    if (running_.load()) {
        return std::nullopt;
    }
    stopping_.store(false);
    // Set before the device starts, because stop() does nothing unless running_ is true, and a
    // failed start relies on it to join the thread.
    running_.store(true);
    thread_ = std::thread([this] { run(); });
    if (auto error = stream_->start()) {
        stop();
        return error;
    }
    return std::nullopt;
}

// The order matters: only after the device has halted may stopping_ announce that the ring
// receives nothing more. The consumer must not call this, as its thread would be joining itself.
void CaptureSession::stop() {
    if (!running_.load()) {
        return;
    }
    stream_->stop();
    stopping_.store(true);
    if (thread_.joinable()) {
        thread_.join();
    }
    running_.store(false);
}

void CaptureSession::run() {
    const double deviceRate = stream_->sampleRate();
    const bool convert = deviceRate != rate_;
    std::optional<media::SampleRateConverter> converter;
    std::optional<media::PlanarAudioBuffer> input;
    std::optional<media::PlanarAudioBuffer> output;
    if (convert) {
        const auto source = media::AudioFormat::make(deviceRate, 1);
        const auto target = media::AudioFormat::make(rate_, 1);
        if (source && target) {
            converter = media::SampleRateConverter::create(*source, *target);
            input = media::PlanarAudioBuffer::allocate(*source, blockFrames);
            output = media::PlanarAudioBuffer::allocate(*target, blockFrames);
        }
    }
    std::vector<float> block(blockFrames);
    bool ended = false;

    // Pops what the ring holds; without a converter it goes to the consumer directly.
    auto popInto = [&](std::span<float> out) { return ring_.pop(out); };
    auto deliver = [&](std::span<const float> samples) {
        if (!samples.empty()) {
            consumer_(samples);
            delivered_.fetch_add(static_cast<int64_t>(samples.size()));
        }
    };

    // The flag is read before the ring is emptied. Read afterwards, it could end the loop while
    // samples that arrived in between were still queued; this way a full drain follows it.
    while (!ended) {
        // Once stopping, the device has stopped: what the ring holds is all there is.
        const bool lastPass = stopping_.load();
        if (!converter) {
            std::size_t got = 0;
            while ((got = popInto(block)) > 0) {
                deliver(std::span<const float>(block.data(), got));
            }
        } else {
            const auto provider = [&](media::SampleRateConverter::InputStatus& status)
                -> const media::PlanarAudioBuffer* {
                const std::size_t got = popInto(input->channelStorage(0));
                if (got == 0) {
                    // An empty ring is only a lull while the device runs. The end is reported on
                    // the last pass alone, when nothing can follow.
                    status = lastPass ? media::SampleRateConverter::InputStatus::endOfStream
                                      : media::SampleRateConverter::InputStatus::noDataNow;
                    return nullptr;
                }
                // The buffer is reused for each request, so its length is set to what was popped,
                // which may be less than blockFrames.
                input->setFrameLength(static_cast<uint32_t>(got));
                status = media::SampleRateConverter::InputStatus::haveData;
                return &*input;
            };
            std::string error;
            for (;;) {
                const auto status = converter->convert(*output, provider, error);
                // Delivered before the status is tested, since the call that ends the loop may
                // have produced samples too.
                deliver(output->channel(0));
                if (status != media::SampleRateConverter::Status::haveData) {
                    break;
                }
            }
        }
        if (lastPass) {
            ended = true;
        } else {
            std::this_thread::sleep_for(idleWait);
        }
    }
}

}  // namespace kadro::devices
