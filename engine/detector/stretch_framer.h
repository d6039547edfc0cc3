#pragma once
// StretchFramer cuts a recording that arrives in blocks into the frames of the whole
// recording (every hop from 0 while a frame fits, plus one ending at the last sample
// when the hop grid misses it, as wholeRecordingFrameStarts), measures them on several
// threads, and hands the measured frames over in order on the calling thread.
//
// The frames are measured in stretches of consecutive frames, each by a FrameMeter of
// its own that first measures the frame before the stretch and drops it: a frame's
// measure depends on that frame alone besides its own samples, so every frame comes out
// bit for bit as one meter running over the whole recording would give it. Helper
// threads measure the stretches ahead while the calling thread keeps the frames (and
// runs the analyses they trigger); when the stretches in flight reach their limit, the
// calling thread measures the earliest waiting one itself rather than wait idle.
//
// Memory stays bounded whatever the length of the recording: at most a few stretches
// are in flight, and only the samples of the stretch being filled are held. A stretch's
// buffers are reused once its frames have been handed over.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "detector/frame_meter.h"

namespace kadro {

class KadroBPMDetector;

class StretchFramer {
  public:
    // Receives each frame in order: its first sample's index in the recording and its
    // measure (valid during the call only).
    using FrameHandler = std::function<void(int64_t start, const MeasuredFrame& frame)>;

    struct Options {
        int64_t framesPerStretch = 256;  // about 2.3 s at the detector's defaults
        std::size_t helpers = 1;         // threads measuring besides the calling one
    };

    // How many helpers an estimate running beside `busyThreads` busy threads (its own
    // included) may start: the cores left over, at least one where decoding ahead would
    // be worthwhile (a second thread helps even where the decoder takes the last core,
    // which it leaves idle while it waits for the frames), and none where the process
    // keeps to one thread per job.
    static std::size_t helpersBeside(std::size_t busyThreads);

    // Frames of the chunk size of `detector`'s analysers (which must be set up; they are
    // read here only) every `hopSize` samples. Throws std::invalid_argument for a hop or
    // a stretch of fewer than 1, std::logic_error for a detector that is not set up.
    StretchFramer(const KadroBPMDetector& detector, int64_t hopSize, Options options,
                  FrameHandler onFrame);
    // Stops the helpers; frames not handed over yet are dropped.
    ~StretchFramer();
    StretchFramer(const StretchFramer&) = delete;
    StretchFramer& operator=(const StretchFramer&) = delete;

    // Hands over the measured frames that are due; the frames these samples complete
    // are measured meanwhile. An exception of the handler propagates from here.
    void append(std::span<const float> samples);
    // The recording has ended: measures what is left, the frame ending at the last
    // sample included, and hands every frame over. Call once, after the last append.
    void finish();
    // Samples appended so far.
    int64_t sampleCount() const { return total_; }

  private:
    struct Stretch {
        enum class State { waiting, measuring, measured };
        std::vector<float> samples;  // from samplesStart to the end of the last frame
        int64_t samplesStart = 0;
        std::optional<int64_t> primingStart;  // the frame before the stretch
        std::vector<int64_t> starts;
        State state = State::waiting;
        // The measures: fluxPerFrame values, a level and a rise per frame.
        std::vector<float> flux;
        std::vector<float> levels;
        std::vector<unsigned char> rose;
        std::exception_ptr error;
    };

    // Puts the frames [firstFrame, endFrame) of the hop grid, and the frame at
    // tailStart, in flight; their samples lie in held_ and in `block`, which follows
    // held_ from blockStart.
    void cut(int64_t firstFrame, int64_t endFrame, std::optional<int64_t> tailStart,
             std::span<const float> block, int64_t blockStart);
    static void measure(Stretch& stretch, FrameMeter& meter) noexcept;
    // Hands over the measured stretches at the front; with `all`, or while too many are
    // in flight, measures waiting ones here or waits for the helpers.
    void handOver(bool all);
    void deliver(const Stretch& stretch);
    // The earliest stretch waiting to be measured, marked as being measured; null when
    // none waits. With mutex_ held.
    Stretch* claimWaiting();
    void helperLoop(FrameMeter& meter);
    void startHelpers();
    void stopHelpers() noexcept;

    int64_t chunk_;
    int64_t hop_;
    Options options_;
    FrameHandler onFrame_;
    FrameMeter meter_;  // the calling thread's
    // The helpers' meters, made with the calling thread's (on the calling thread).
    std::vector<std::unique_ptr<FrameMeter>> helperMeters_;

    std::vector<float> held_;  // samples from heldStart_ up to total_
    int64_t heldStart_ = 0;
    int64_t total_ = 0;
    int64_t nextFrame_ = 0;  // index on the hop grid of the first frame not cut yet
    bool finished_ = false;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Stretch>> inFlight_;  // in order of the recording
    std::vector<std::unique_ptr<Stretch>> spare_;    // handed over, for reuse (calling thread)
    bool stopping_ = false;
    bool helpersStarted_ = false;
    std::vector<std::thread> helpers_;
};

}  // namespace kadro
