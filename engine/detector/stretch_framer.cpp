/*
 * Cuts incoming samples into stretches of frames, has them measured on the calling thread or on
 * helpers, and calls the handler with the results in recording order. Samples go from append or
 * finish through cut into a stretch that owns a copy of them, then through measure, and handOver
 * delivers from the front of the queue. The queue, the stretch states and the stop flag are shared
 * under one mutex; a stretch's buffers belong to whichever thread claimed it until it is marked
 * measured. Held samples, counters and spare stretches stay with the calling thread.
 */
#include "detector/stretch_framer.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "audio/decode_ahead.h"
#include "detector/bpm_detector.h"

namespace kadro {

namespace {

// Beyond this the calling thread, which keeps every frame and runs the analyses, cannot
// keep up with the helpers.
constexpr std::size_t maxHelpers = 7;

// Returns the value so that the hop can be checked inside the constructor's initialiser list,
// before the meter is built from the detector.
int64_t checkedAtLeastOne(int64_t value, const char* what) {
    if (value < 1) {
        throw std::invalid_argument(std::string("StretchFramer: ") + what +
                                    " must be at least 1, got " + std::to_string(value));
    }
    return value;
}

}  // namespace

std::size_t StretchFramer::helpersBeside(std::size_t busyThreads) {
    if (!DecodeAhead::worthwhile(busyThreads)) {
        return 0;
    }
    const std::size_t cores = std::thread::hardware_concurrency();
    // With 12 cores and 2 busy threads, the 10 left over are cut to 7; with 2 cores and 2 busy
    // threads, 0 is raised to 1.
    return std::clamp<std::size_t>(cores - busyThreads, 1, maxHelpers);
}

StretchFramer::StretchFramer(const KadroBPMDetector& detector, int64_t hopSize, Options options,
                             FrameHandler onFrame)
    : chunk_(0),
      hop_(checkedAtLeastOne(hopSize, "the hop size")),
      options_(options),
      onFrame_(std::move(onFrame)),
      meter_(detector) {
    // A stretch of 0 frames would never advance nextFrame_ in append, and cut would take the front
    // of an empty list.
    checkedAtLeastOne(options.framesPerStretch, "a stretch");
    // Set here because chunk_ is declared, and so initialised, before meter_, which supplies its
    // value.
    chunk_ = meter_.chunkSize();
    for (std::size_t i = 0; i < options_.helpers; ++i) {
        helperMeters_.push_back(std::make_unique<FrameMeter>(detector));
    }
}

StretchFramer::~StretchFramer() {
    // The threads use this object's members, and destroying a std::thread that is still joinable
    // ends the process, so they are joined before any member goes.
    stopHelpers();
}

void StretchFramer::append(std::span<const float> samples) {
    const int64_t blockStart = total_;
    total_ += static_cast<int64_t>(samples.size());
    const int64_t stretch = options_.framesPerStretch;
    // A stretch is cut once its last frame is complete. With a hop of 200, a chunk of 2048 and 5
    // frames per stretch, the first needs 4 * 200 + 2048 = 2848 samples.
    while ((nextFrame_ + stretch - 1) * hop_ + chunk_ <= total_) {
        cut(nextFrame_, nextFrame_ + stretch, std::nullopt, samples, blockStart);
        nextFrame_ += stretch;
        handOver(false);  // a long block must not put all its stretches in flight
    }
    // Kept: from the frame before the next stretch, which its meter measures first.
    const int64_t keepFrom = std::max<int64_t>(heldStart_, (nextFrame_ - 1) * hop_);
    // Nothing held before this block is needed any more. In the example above, a first block of
    // 3000 samples leaves nextFrame_ at 5, so samples 800 to 2999 are kept.
    if (keepFrom >= blockStart) {
        held_.assign(samples.begin() + static_cast<std::ptrdiff_t>(keepFrom - blockStart),
                     samples.end());
    } else {
        held_.erase(held_.begin(),
                    held_.begin() + static_cast<std::ptrdiff_t>(keepFrom - heldStart_));
        held_.insert(held_.end(), samples.begin(), samples.end());
    }
    heldStart_ = keepFrom;
}

void StretchFramer::finish() {
    if (finished_) {
        return;
    }
    finished_ = true;
    if (total_ >= chunk_) {
        const int64_t gridFrames = (total_ - chunk_) / hop_ + 1;
        const int64_t last = total_ - chunk_;
        // With 3000 samples, a hop of 200 and a chunk of 2048, the grid has 5 frames, the last at
        // 800, and the tail frame starts at 952. When both starts coincide there is no tail, so no
        // frame is delivered twice.
        const std::optional<int64_t> tail =
            (gridFrames - 1) * hop_ != last ? std::optional<int64_t>(last) : std::nullopt;
        // The tail may be the only frame left; cut then primes with the last grid frame.
        if (nextFrame_ < gridFrames || tail) {
            cut(nextFrame_, gridFrames, tail, {}, total_);
            nextFrame_ = gridFrames;
        }
    }
    handOver(true);
    stopHelpers();
}

void StretchFramer::cut(int64_t firstFrame, int64_t endFrame, std::optional<int64_t> tailStart,
                        std::span<const float> block, int64_t blockStart) {
    std::unique_ptr<Stretch> stretch;
    if (spare_.empty()) {
        stretch = std::make_unique<Stretch>();
    } else {
        stretch = std::move(spare_.back());  // its buffers keep their capacity
        spare_.pop_back();
        stretch->starts.clear();
        stretch->primingStart.reset();
        stretch->state = Stretch::State::waiting;
        stretch->error = nullptr;
    }
    for (int64_t frame = firstFrame; frame < endFrame; ++frame) {
        stretch->starts.push_back(frame * hop_);
    }
    if (tailStart) {
        stretch->starts.push_back(*tailStart);
    }
    if (firstFrame > 0) {
        stretch->primingStart = (firstFrame - 1) * hop_;
    }
    // The samples from the frame before to the end of the last frame, from the held
    // ones and the block that follows them.
    const int64_t from = stretch->primingStart.value_or(stretch->starts.front());
    const int64_t to = stretch->starts.back() + chunk_;
    std::vector<float>& out = stretch->samples;
    out.clear();
    // held_ ends where the block begins, so a stretch across that border is joined from two
    // pieces. From finish the block is empty and starts at total_, so everything comes from held_.
    if (from < blockStart) {
        const auto begin = held_.begin() + static_cast<std::ptrdiff_t>(from - heldStart_);
        out.insert(out.end(), begin,
                   begin + static_cast<std::ptrdiff_t>(std::min(to, blockStart) - from));
    }
    if (to > blockStart) {
        const int64_t first = std::max(from, blockStart);
        const auto begin = block.begin() + static_cast<std::ptrdiff_t>(first - blockStart);
        out.insert(out.end(), begin, begin + static_cast<std::ptrdiff_t>(to - first));
    }
    stretch->samplesStart = from;
    if (helperMeters_.empty()) {
        measure(*stretch, meter_);  // nothing to hand it to
        stretch->state = Stretch::State::measured;
    }
    {
        const std::lock_guard lock(mutex_);
        inFlight_.push_back(std::move(stretch));
    }
    if (!helperMeters_.empty()) {
        // Started after the stretch is queued, on first use, so a recording shorter than one frame
        // creates no threads.
        startHelpers();
        changed_.notify_all();
    }
}

void StretchFramer::measure(Stretch& stretch, FrameMeter& meter) noexcept {
    const auto frameAt = [&stretch, &meter](int64_t start) {
        return std::span<const float>(stretch.samples)
            .subspan(static_cast<std::size_t>(start - stretch.samplesStart),
                     static_cast<std::size_t>(meter.chunkSize()));
    };
    try {
        const std::size_t count = stretch.starts.size();
        const std::size_t values = meter.fluxPerFrame();
        stretch.flux.resize(count * values);
        stretch.levels.resize(count);
        stretch.rose.resize(count);
        // The meter may last have measured a distant stretch; its state must come only from the
        // priming frame, or from nothing at the start of the recording.
        meter.reset();
        if (stretch.primingStart) {
            meter.measure(frameAt(*stretch.primingStart));
        }
        for (std::size_t i = 0; i < count; ++i) {
            const MeasuredFrame frame = meter.measure(frameAt(stretch.starts[i]));
            std::ranges::copy(meter.lastFlux(),
                              stretch.flux.begin() + static_cast<std::ptrdiff_t>(i * values));
            stretch.levels[i] = frame.averageMagnitude;
            stretch.rose[i] = frame.roseAudibly ? 1 : 0;
        }
    } catch (...) {
        stretch.error = std::current_exception();  // out of memory: rethrown on hand-over
    }
}

void StretchFramer::handOver(bool all) {
    // Two stretches per measuring thread: 2 helpers allow 6 in flight before the calling thread
    // stops to help or wait.
    const std::size_t limit = 2 * (helperMeters_.size() + 1);
    std::unique_lock lock(mutex_);
    while (!inFlight_.empty()) {
        if (inFlight_.front()->state == Stretch::State::measured) {
            std::unique_ptr<Stretch> front = std::move(inFlight_.front());
            inFlight_.pop_front();
            // The handler runs unlocked so that helpers can claim and finish stretches meanwhile.
            // If it throws, the popped stretch is destroyed and not reused.
            lock.unlock();
            deliver(*front);
            spare_.push_back(std::move(front));
            lock.lock();
            continue;
        }
        if (!all && inFlight_.size() < limit) {
            return;
        }
        if (Stretch* waiting = claimWaiting()) {
            lock.unlock();
            measure(*waiting, meter_);
            lock.lock();
            waiting->state = Stretch::State::measured;
            continue;
        }
        // Nothing is waiting, so a helper is measuring the front stretch and will notify. Only
        // this thread removes from the queue, so the front stays the same during the wait.
        changed_.wait(lock,
                      [this] { return inFlight_.front()->state == Stretch::State::measured; });
    }
}

void StretchFramer::deliver(const Stretch& stretch) {
    if (stretch.error) {
        std::rethrow_exception(stretch.error);
    }
    const std::size_t values = meter_.fluxPerFrame();
    for (std::size_t i = 0; i < stretch.starts.size(); ++i) {
        const MeasuredFrame frame =
            meter_.frameOf(std::span<const float>(stretch.flux).subspan(i * values, values),
                           stretch.levels[i], stretch.rose[i] != 0);
        onFrame_(stretch.starts[i], frame);
    }
}

void StretchFramer::startHelpers() {
    if (helpersStarted_) {
        return;
    }
    // Set before the attempt, so a failed start is not retried; helpers started before the failure
    // keep working.
    helpersStarted_ = true;
    try {
        for (const auto& meter : helperMeters_) {
            helpers_.emplace_back([this, &meter = *meter] { helperLoop(meter); });
        }
    } catch (const std::system_error&) {
        // No thread to be had: the calling thread measures what the helpers would have.
    }
}

void StretchFramer::helperLoop(FrameMeter& meter) {
    std::unique_lock lock(mutex_);
    for (;;) {
        Stretch* waiting = nullptr;
        // The stop flag is tested before claiming, so a stopping helper leaves with a null pointer
        // and no stretch stuck in the measuring state.
        changed_.wait(
            lock, [this, &waiting] { return stopping_ || (waiting = claimWaiting()) != nullptr; });
        if (waiting == nullptr) {
            return;  // stopping
        }
        lock.unlock();
        // The pointer stays valid unlocked: the queue holds owning pointers, and handOver removes
        // only stretches marked measured.
        measure(*waiting, meter);
        lock.lock();
        waiting->state = Stretch::State::measured;
        changed_.notify_all();
    }
}

StretchFramer::Stretch* StretchFramer::claimWaiting() {
    for (const auto& stretch : inFlight_) {
        if (stretch->state == Stretch::State::waiting) {
            stretch->state = Stretch::State::measuring;
            return stretch.get();
        }
    }
    return nullptr;
}

void StretchFramer::stopHelpers() noexcept {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (auto& helper : helpers_) {
        helper.join();
    }
    // Emptied so that the destructor's call after finish has nothing to join.
    helpers_.clear();
}

}  // namespace kadro
