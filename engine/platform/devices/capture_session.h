#pragma once
// Live input at the rate a caller works at: a capture stream hands its buffers to a
// lock-free ring from the device thread, and a thread of the session's own converts
// them from the device's rate and passes them on. The consumer may take its time
// (analysis, encoding, writing); the device thread never waits for it. Samples that do
// not fit the ring (a consumer more than `ringSeconds` behind) are dropped and counted.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "platform/devices/audio_devices.h"
#include "platform/spsc_ring.h"

namespace kadro::devices {

class CaptureSession {
  public:
    // Receives samples at the session's rate, on the session's thread.
    using Consumer = std::function<void(std::span<const float>)>;

    static constexpr double ringSeconds = 4.0;

    // request.direction is ignored (always capture); request.sampleRate is the rate the
    // consumer receives, whatever the device runs at.
    static media::MediaResult<std::unique_ptr<CaptureSession>> open(StreamRequest request,
                                                                    Consumer consumer);
    // Stops first.
    ~CaptureSession();
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    // Starts the device and the session's thread; absent on success, else the reason.
    std::optional<std::string> start();
    // Stops the device, hands the consumer every sample still queued, and joins the
    // session's thread. A stopped session can be started again.
    void stop();
    bool isRunning() const { return running_.load(); }
    // Started, but the device stopped on its own (its audio server went away).
    bool deviceLost() const { return running_.load() && stream_->wasLost(); }

    // While paused, captured samples are discarded.
    void setPaused(bool paused) { paused_.store(paused); }
    bool isPaused() const { return paused_.load(); }

    const AudioStream& stream() const { return *stream_; }
    double sampleRate() const { return rate_; }
    // Samples delivered to the consumer since the session was opened.
    int64_t samplesDelivered() const { return delivered_.load(); }
    int64_t samplesDropped() const { return dropped_.load(); }

  private:
    CaptureSession(double rate, Consumer consumer, std::size_t ringCapacity);
    void run();

    double rate_;
    Consumer consumer_;
    SpscRing<float> ring_;
    std::unique_ptr<AudioStream> stream_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> paused_{false};
    std::atomic<int64_t> delivered_{0};
    std::atomic<int64_t> dropped_{0};
};

}  // namespace kadro::devices
