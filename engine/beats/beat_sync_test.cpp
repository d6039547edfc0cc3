// KadroBeatSync on a manual host clock: the window, tempo updates and the detection
// pass, the anchor, the lifecycle, the action timers and the correction loop.

#include "beats/beat_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/logging.h"
#include "testing/allocation_counting/counting_allocator.h"
#include "testing/test_support.h"

namespace kadro {

// This struct stands in kadro and not in the unnamed namespace below, because the friend
// declaration in KadroBeatSync names kadro::BeatSyncAccess. A struct of the same name inside the
// unnamed namespace would be a different type and could not reach the private members.
struct BeatSyncAccess {
    static void establishSync(KadroBeatSync& s, const Beat& beat, int64_t sampleCount, double now,
                              double audioTimestamp, float bpm) {
        // The tempo is not a parameter of the engine's establishSync(): it reads currentBPM_ for
        // the interval, the last synced tempo and the state. It therefore has to be written first;
        // 120 gives an interval of 0.5 s.
        s.currentBPM_ = bpm;
        s.establishSync(beat, sampleCount, now, audioTimestamp);
    }
    static void applyPhaseError(KadroBeatSync& s, double error) { s.applyPhaseError(error); }
    // Writing the public anchor fields or the interval does not move timers that are already
    // armed. A test that changes them by hand calls this to place the timers on the new grid.
    static void reschedule(KadroBeatSync& s) { s.rescheduleAllActions(s.clock()->now()); }
    static double smoothedPhaseError(const KadroBeatSync& s) { return s.smoothedPhaseError_; }
    static std::vector<bool> signs(const KadroBeatSync& s) { return s.recentPhaseErrorSigns_; }
    static int lastCorrectionDirection(const KadroBeatSync& s) {
        return s.lastCorrectionDirection_;
    }
    static std::vector<double> history(const KadroBeatSync& s) { return s.phaseErrorHistory_; }
    static float currentBPM(const KadroBeatSync& s) { return s.currentBPM_; }
    static float lastSyncedBPM(const KadroBeatSync& s) { return s.lastSyncedBPM_; }
    // Takes the engine non-const because sampleLock_ is not mutable. The lock is held for the
    // copy, as in the engine's own measureWindow(), since appends may come from another thread.
    static std::vector<float> window(KadroBeatSync& s) {
        std::vector<float> out;
        std::lock_guard lock(s.sampleLock_);
        s.sampleBuffer_.copyTo(out);
        return out;
    }
    // Counts entries of a map keyed by object identity, so an action registered twice adds one
    // here, although it has two places in the action list.
    static std::size_t armedTimers(const KadroBeatSync& s) { return s.actionTimers_.size(); }
    static std::optional<float> onsetHint(const KadroBeatSync& s) {
        return s.onsetDetector_.bpmHint;
    }
    static WaveformRefinementFilter onsetFilter(const KadroBeatSync& s) {
        return s.onsetDetector_.waveformRefinementFilter;
    }
};

namespace {

using Access = BeatSyncAccess;
using Case = KadroBeatSync::SyncState::Case;
// The same rate as the default Configuration. The counts in the tests rest on it: the default
// window of 4 s is 4 * 22050 = 88200 samples.
constexpr float rate = 22050.0f;

// Records every call, and the host time of each trigger.
class RecordingAction final : public BeatSyncAction {
  public:
    RecordingAction(std::shared_ptr<HostClock> clock, double latency)
        : clock_(std::move(clock)), latency_(latency) {}
    double latency() const override { return latency_; }
    // The clock is read when the main queue runs the trigger, not when the timer fires. If the
    // clock moves on before the queue is drained, the later time is recorded.
    void trigger() override { triggers.push_back(clock_->now()); }
    void prepare() override { ++prepared; }
    void stop() override { ++stopped; }

    // Has no lock of its own: trigger() runs where the main queue is drained, and the tests drain
    // it on the same thread that reads this vector.
    std::vector<double> triggers;
    int prepared = 0;
    int stopped = 0;

  private:
    std::shared_ptr<HostClock> clock_;
    double latency_;
};

class BeatSyncTest : public ::testing::Test {
  protected:
    std::shared_ptr<ManualHostClock> clock = std::make_shared<ManualHostClock>(100.0);
    // Declared before the engine and so destroyed after it: the engine keeps a plain pointer to
    // this queue for its timer handlers.
    MainQueue mainQueue;
    std::unique_ptr<KadroBeatSync> sync = std::make_unique<KadroBeatSync>(clock, mainQueue);

    std::shared_ptr<RecordingAction> makeAction(double latency = 0.0) {
        return std::make_shared<RecordingAction>(clock, latency);
    }
    // Moves the clock to `time`, running the main queue after every timer, so that each
    // trigger sees the host time at which its timer fired.
    void runUntil(double time) {
        // The timers repeat, so a firing brings a new deadline and the loop asks again. It ends
        // when the next deadline lies beyond the given time or no timer is left.
        while (auto deadline = clock->nextDeadline()) {
            if (*deadline > time) {
                break;
            }
            // A deadline can already lie in the past, for instance when a timer is armed to fire
            // at once; taking the later of the two keeps the clock from being asked to go back.
            clock->advanceTo(std::max(*deadline, clock->now()));
            mainQueue.drain();
        }
        // The last deadline is usually earlier than the requested time, so the rest of the way is
        // made here. Code that follows can rely on now() being exactly that time.
        clock->advanceTo(time);
        mainQueue.drain();
    }
    // Synced by hand: anchor at host time `anchorWall`, the given interval.
    void syncByHand(double anchorWall, double interval, double audioAnchor = 50.0) {
        sync->start();
        // 88200 samples are 4.0 s and the beat lies at 3.5 s, so this first anchor is 0.5 s before
        // the end of the window. It serves to bring the engine into the synced state with an
        // anchor beat; the lines below replace its place and interval.
        Access::establishSync(*sync, Beat{3.5, 0.9f, 1.0f}, 88200, clock->now(), 50.0,
                              static_cast<float>(60.0 / interval));
        sync->anchorBeatWallTime = anchorWall;
        sync->anchorAudioTimestamp = audioAnchor;
        // Written again although establishSync() has just set it: there the interval comes from a
        // tempo rounded to float, and the tests need the exact double.
        sync->setBeatIntervalSeconds(interval);
        // establishSync() armed the timers on its own anchor. Without this second pass they would
        // go on firing on that grid instead of the one set by hand.
        Access::reschedule(*sync);
    }
    void append(const std::vector<float>& samples, std::size_t block = 512) {
        // Feeds the samples in blocks, as a live stream would, with a shorter last block when the
        // length is no multiple of the block size.
        for (std::size_t at = 0; at < samples.size(); at += block) {
            const std::size_t n = std::min(block, samples.size() - at);
            sync->appendSamples(std::span(samples).subspan(at, n), 0.0);
        }
    }
};

// ---------------------------------------------------------------------------------
// The window

TEST(SampleWindowTest, KeepsTheNewestSamplesOldestFirst) {
    struct Step {
        const char* name;
        std::size_t capacity;
        std::vector<std::size_t> appends;  // lengths; values count up from 0 over all appends
        std::size_t expectedSize;
        float expectedFirst;
    };
    // The first value kept is the total appended minus the size. Two appends of 7 make the values
    // 0 to 13, of which a window of 10 keeps 4 to 13; seven appends of 3 make 0 to 20 and leave 11
    // to 20; 2 and 25 make 0 to 26 and leave 17 to 26.
    const Step steps[] = {
        {"fits", 10, {3, 4}, 7, 0.0f},
        {"exactly full", 10, {4, 6}, 10, 0.0f},
        {"wraps", 10, {7, 7}, 10, 4.0f},
        {"wraps many times", 10, {3, 3, 3, 3, 3, 3, 3}, 10, 11.0f},
        {"one append larger than the window", 10, {2, 25}, 10, 17.0f},
        {"no capacity keeps nothing", 0, {5}, 0, 0.0f},
    };
    for (const auto& step : steps) {
        SampleWindow window(step.capacity);
        float next = 0.0f;
        for (const std::size_t length : step.appends) {
            std::vector<float> block(length);
            // The count goes on from one append to the next, so a value is also its position in
            // the stream. A lost, repeated or misplaced sample breaks the unbroken run checked
            // below.
            std::iota(block.begin(), block.end(), next);
            next += static_cast<float>(length);
            window.append(block);
        }
        std::vector<float> out;
        window.copyTo(out);
        ASSERT_EQ(out.size(), step.expectedSize) << step.name;
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i], step.expectedFirst + static_cast<float>(i)) << step.name;
        }
    }
}

TEST(SampleWindowTest, ChangingTheCapacityKeepsTheNewestThatFit) {
    SampleWindow window(8);
    std::vector<float> block(12);
    std::iota(block.begin(), block.end(), 0.0f);
    window.append(block);  // holds 4 ... 11
    // Shrinking from 8 to 5 drops the oldest three, 4, 5 and 6.
    window.setCapacity(5);
    std::vector<float> out;
    window.copyTo(out);
    EXPECT_EQ(out, (std::vector<float>{7, 8, 9, 10, 11}));
    // Growing brings back nothing that was dropped. It only makes room, so the next two samples
    // follow directly after 11.
    window.setCapacity(20);
    window.append(std::vector<float>{12, 13});
    window.copyTo(out);
    EXPECT_EQ(out, (std::vector<float>{7, 8, 9, 10, 11, 12, 13}));
}

// What runs under the beat-sync engine's lock when its window is resized: a window
// made beforehand takes the newest samples of a wrapped ring and is swapped in, without
// an allocation.
TEST(SampleWindowTest, TakingTheNewestAndSwappingAllocateNothing) {
    SampleWindow guarded(6);
    std::vector<float> block(9);
    std::iota(block.begin(), block.end(), 0.0f);
    guarded.append(block);  // a wrapped ring holding 3 ... 8
    struct Case {
        std::size_t capacity;
        std::vector<float> kept;
    } cases[] = {{4, {5, 6, 7, 8}}, {6, {3, 4, 5, 6, 7, 8}}, {10, {3, 4, 5, 6, 7, 8}}, {0, {}}};
    for (const auto& c : cases) {
        // A fresh copy for each case, because the swap below changes the window it is done on and
        // each case must begin with the same wrapped ring.
        SampleWindow window = guarded;
        SampleWindow resized(c.capacity);
        // Read after both windows are built, so that their own storage is not counted. What
        // remains between the two readings is the work setConfiguration() does while it holds the
        // sample lock.
        const std::size_t before = kadro::testing::allocationsOnThisThread();
        resized.takeNewestOf(window);
        // The old ring moves into resized and is released when that goes out of scope, after the
        // count has been compared. The engine relies on the same order to release its old window
        // outside the lock.
        window.swap(resized);
        // Has to come before the copy below, since filling an empty vector allocates.
        EXPECT_EQ(kadro::testing::allocationsOnThisThread(), before) << c.capacity;
        std::vector<float> out;
        window.copyTo(out);
        EXPECT_EQ(out, c.kept) << c.capacity;
        EXPECT_EQ(window.capacity(), c.capacity);
    }
}

TEST_F(BeatSyncTest, TheWindowHoldsTheNewestFourSeconds) {
    // The values run up to 99999, and float holds whole numbers exactly up to 2 to the power of
    // 24, so the comparisons need no tolerance. The first sample kept is 100000 - 88200 = 11800.
    std::vector<float> samples(100000);
    std::iota(samples.begin(), samples.end(), 0.0f);
    append(samples);
    const auto window = Access::window(*sync);
    ASSERT_EQ(window.size(), 88200u);
    EXPECT_EQ(window.front(), 100000.0f - 88200.0f);
    EXPECT_EQ(window.back(), 99999.0f);
}

TEST_F(BeatSyncTest, AppendingAllocatesNothing) {
    const auto samples = testing::drumLoop(120.0, 5.0, rate);
    // Taken once the loop has been generated, whose vector allocates. The window is copied out for
    // the last check only after the second reading.
    const std::size_t before = kadro::testing::allocationsOnThisThread();
    for (std::size_t at = 0; at + 512 <= samples.size(); at += 512) {
        sync->appendSamples(std::span(samples).subspan(at, 512), 0.0);
    }
    sync->appendSamples(samples, 0.0);  // more than the window at once
    EXPECT_EQ(kadro::testing::allocationsOnThisThread(), before);
    EXPECT_EQ(Access::window(*sync).size(), 88200u);
}

TEST_F(BeatSyncTest, WritingTheConfigurationResizesTheWindowAndSetsTheFilter) {
    append(std::vector<float>(88200, 0.5f));
    auto configuration = sync->configuration();
    configuration.analysisWindowSeconds = 2.0;
    configuration.waveformRefinementFilter = WaveformRefinementFilter::highpass;
    sync->setConfiguration(configuration);
    EXPECT_EQ(Access::window(*sync).size(), 44100u);
    EXPECT_EQ(Access::onsetFilter(*sync), WaveformRefinementFilter::highpass);
    // An absurd window keeps nothing rather than failing.
    configuration.analysisWindowSeconds = std::nan("");
    // A window length that is not a number fails the test for at least one sample in
    // windowCapacity(), which gives a capacity of 0. Appends go on working but nothing is kept.
    sync->setConfiguration(configuration);
    append(std::vector<float>(1000, 0.5f));
    EXPECT_TRUE(Access::window(*sync).empty());
}

// ---------------------------------------------------------------------------------
// Tempo updates and the detection pass

TEST_F(BeatSyncTest, TempoUpdatesBeforeStartChangeNothing) {
    append(testing::drumLoop(120.0, 4.0, rate));
    // The window holds enough to lock on, but updateBPM() returns at its idle check before it
    // notes the tempo or passes it to the onset detector. That is why both are still unset below.
    sync->updateBPM(120.0f, 4.0);
    EXPECT_EQ(sync->syncState(), KadroBeatSync::SyncState::idle());
    EXPECT_EQ(Access::currentBPM(*sync), 0.0f);
    EXPECT_FALSE(Access::onsetHint(*sync));
}

TEST_F(BeatSyncTest, DetectionPassOutcomes) {
    struct Row {
        const char* name;
        std::vector<float> window;
        float bpm;
        Case expected;
    };
    // The first row has about 1100 samples, fewer than the chunk size of 2048, so the pass ends
    // before it looks for onsets. The failing rows leave the state that start() set: a pass
    // without a beat changes the state only when the engine was synced.
    const Row rows[] = {
        {"fewer samples than a frame", testing::drumLoop(120.0, 0.05, rate), 120.0f,
         Case::detecting},
        {"silence has no onsets", std::vector<float>(88200, 0.0f), 120.0f, Case::detecting},
        {"a tempo that is not positive gives no beats", testing::drumLoop(120.0, 4.0, rate), 0.0f,
         Case::detecting},
        {"a drum loop locks", testing::drumLoop(120.0, 4.0, rate), 120.0f, Case::synced},
    };
    for (const auto& row : rows) {
        // A new engine for each row, so that neither the samples nor the state of one row reach
        // the next.
        KadroBeatSync engine(clock, mainQueue);
        engine.start();
        engine.appendSamples(row.window, 0.0);
        engine.updateBPM(row.bpm, 10.0);
        EXPECT_EQ(engine.syncState().kind, row.expected) << row.name;
    }
}

TEST_F(BeatSyncTest, LockingOnADrumLoopAnchorsTheGridOnABeat) {
    const auto loop = testing::drumLoop(120.0, 6.0, rate);
    append(loop);
    sync->measuredInputLatency = 0.010;
    sync->start();
    // The second argument is the audio time of the newest sample, here the end of the 6 s loop.
    // The window holds only the last 4 s, and a beat's timestamp counts from the window's start,
    // so the anchor's audio time is measured back from this value.
    sync->updateBPM(120.0f, 6.0);
    ASSERT_TRUE(sync->syncState().isSynced());
    EXPECT_EQ(sync->syncState().bpm, 120.0f);
    EXPECT_GE(sync->syncState().confidence, sync->configuration().minimumConfidence);
    EXPECT_DOUBLE_EQ(sync->beatIntervalSeconds(), 0.5);
    // The loop has a beat every 0.5 s from 0: the anchor's audio time lies on one.
    const double phase = std::remainder(sync->anchorAudioTimestamp, 0.5);
    // std::remainder gives the signed distance to the nearest multiple, so an anchor slightly
    // early counts as slightly early: 5.497 gives -0.003, where std::fmod would give 0.497.
    EXPECT_LT(std::fabs(phase), 0.010) << sync->anchorAudioTimestamp;
    // Host time of the newest sample is now - latency; the anchor is that far before it.
    EXPECT_NEAR(sync->anchorBeatWallTime, 100.0 - 0.010 - (6.0 - sync->anchorAudioTimestamp), 1e-9);
}

TEST_F(BeatSyncTest, AConfidenceBelowTheThresholdKeepsOrReturnsToDetecting) {
    append(testing::drumLoop(120.0, 4.0, rate));
    sync->start();
    sync->updateBPM(120.0f, 4.0);
    ASSERT_TRUE(sync->syncState().isSynced());
    // No beat can reach this threshold, so every pass finds only a weak best beat.
    auto configuration = sync->configuration();
    configuration.minimumConfidence = 1.01f;
    // The window length is unchanged, so the window keeps its samples, and setConfiguration() does
    // not touch the sync state here. The next update meets a synced engine with the same audio and
    // a higher threshold.
    sync->setConfiguration(configuration);
    // Synced, a tempo far away, a weak best beat: sync is lost, the anchor stays.
    sync->updateBPM(125.0f, 4.0);
    // 125 is 5 BPM from the synced 120 and beyond the 2 BPM threshold, so the update runs a
    // detection pass instead of the correction loop.
    EXPECT_EQ(sync->syncState(), KadroBeatSync::SyncState::lostSync());
    // loseSync() sets the state and cancels the timers, nothing else.
    EXPECT_TRUE(sync->anchorBeat);
    // The same weak result while lostSync goes back to detecting.
    sync->updateBPM(120.0f, 4.0);
    // While not synced there is no tempo comparison: each update runs a detection pass. A beat
    // that is found but too weak then sets detecting, whatever the state was before.
    EXPECT_EQ(sync->syncState(), KadroBeatSync::SyncState::detecting());
    sync->updateBPM(120.0f, 4.0);
    EXPECT_EQ(sync->syncState(), KadroBeatSync::SyncState::detecting());
}

TEST_F(BeatSyncTest, AnchorArithmetic) {
    sync->measuredInputLatency = 0.010;
    sync->start();
    Access::establishSync(*sync, Beat{3.5, 0.8f, 1.0f}, 88200, 1000.0, 50.0, 120.0f);
    // The beat is 4.0 - 3.5 = 0.5 s older than the newest sample, which itself sounded 0.010 s
    // before it arrived: 1000 - 0.510 = 999.49.
    EXPECT_NEAR(sync->anchorBeatWallTime, 999.49, 1e-9);
    // The input latency is left out here, because this time is counted within the audio stream: 50
    // - 0.5 = 49.5.
    EXPECT_NEAR(sync->anchorAudioTimestamp, 49.5, 1e-9);
    EXPECT_EQ(sync->syncState(), KadroBeatSync::SyncState::synced(120.0f, 0.8f));
    EXPECT_DOUBLE_EQ(sync->beatIntervalSeconds(), 0.5);
    EXPECT_EQ(Access::lastSyncedBPM(*sync), 120.0f);
}

TEST_F(BeatSyncTest, TempoUpdatesWhileSynced) {
    const auto loop = testing::drumLoop(120.0, 4.0, rate);
    struct Row {
        const char* name;
        float bpm;
        bool locked;
        double expectedInterval;
        const char* expectedLine;  // the first line that says what the update did
    };
    // From 120 BPM, 121.5 is within 2 BPM and its interval of about 493.8 ms is 6.2 ms shorter,
    // more than the 5 ms needed to retune. 120.2 changes the interval by only 0.8 ms, so 0.5 s
    // stays. 122.5 is 2.5 BPM away and starts a new detection pass, which takes its interval from
    // the new tempo.
    const Row rows[] = {
        {"a small change retunes the interval", 121.5f, false, 60.0 / 121.5, "Phase: detected="},
        {"a tiny change keeps the interval, still corrects", 120.2f, false, 0.5,
         "Phase: detected="},
        {"a large change looks for the beat again", 122.5f, false, 60.0 / 122.5, "best beat at"},
        {"a locked tempo changes nothing", 150.0f, true, 0.5, nullptr},
        {"a tempo that is not a number counts as within", std::nanf(""), false, 0.5, nullptr},
    };
    for (const auto& row : rows) {
        KadroBeatSync engine(clock, mainQueue);
        engine.appendSamples(loop, 0.0);
        engine.start();
        engine.updateBPM(120.0f, 4.0);
        ASSERT_TRUE(engine.syncState().isSynced()) << row.name;
        // Taken after the first lock. Rows that expect no output must also leave this anchor
        // exactly where it is.
        const double anchor = engine.anchorAudioTimestamp;
        engine.isTempoLocked = row.locked;
        // Switched on only after the first lock, whose own lines include \"best beat at\" and
        // would satisfy the search for the wrong reason. It is switched off before the checks so
        // that the next row's lock is quiet again.
        DebugConfig::setEnableDebugLogging(true);
        testing::CapturedStdout captured;
        engine.updateBPM(row.bpm, 4.0);
        const std::string text = captured.text();
        DebugConfig::setEnableDebugLogging(false);
        EXPECT_NEAR(engine.beatIntervalSeconds(), row.expectedInterval, 1e-12) << row.name;
        if (row.expectedLine) {
            EXPECT_NE(text.find(row.expectedLine), std::string::npos) << row.name << "\n" << text;
        } else {
            EXPECT_EQ(text, "") << row.name;
            EXPECT_EQ(engine.anchorAudioTimestamp, anchor) << row.name;
        }
        // updateBPM() notes the tempo before it looks at the lock or the threshold, so even the
        // locked 150 and the tempo that is not a number are recorded, while the interval stays at
        // 0.5 s. The latter needs its own comparison, since it is not equal to itself.
        const float recorded = Access::currentBPM(engine);
        EXPECT_TRUE(recorded == row.bpm || (std::isnan(recorded) && std::isnan(row.bpm)))
            << row.name;
    }
}

// ---------------------------------------------------------------------------------
// Lifecycle

TEST_F(BeatSyncTest, StopClearsTheRunButKeepsTheSettingsAndActions) {
    auto action = makeAction();
    sync->addAction(action);
    sync->isTempoLocked = true;
    sync->phaseOffset = 0.5;
    syncByHand(100.0, 0.5);
    append(std::vector<float>(5000, 0.1f));
    // Leaves a smoothed error of 6 ms and one sign behind, so that stop() has something to clear.
    Access::applyPhaseError(*sync, 0.01);
    sync->suspend();
    sync->stop();
    EXPECT_EQ(sync->syncState(), KadroBeatSync::SyncState::idle());
    EXPECT_FALSE(sync->isSuspended());
    EXPECT_FALSE(sync->anchorBeat);
    EXPECT_TRUE(Access::window(*sync).empty());
    EXPECT_EQ(Access::smoothedPhaseError(*sync), 0.0);
    EXPECT_TRUE(Access::signs(*sync).empty());
    EXPECT_TRUE(Access::history(*sync).empty());
    EXPECT_EQ(Access::armedTimers(*sync), 0u);
    EXPECT_EQ(action->stopped, 1);
    EXPECT_TRUE(sync->isTempoLocked);
    EXPECT_EQ(sync->phaseOffset, 0.5);
    // stop() empties anchorBeat but leaves the anchor's host time and the interval as they were;
    // the state and the empty anchorBeat are what mark the grid as gone.
    EXPECT_EQ(sync->anchorBeatWallTime, 100.0);
    EXPECT_DOUBLE_EQ(sync->beatIntervalSeconds(), 0.5);
    // resume() after stop() does nothing: stop() cleared the suspension.
    sync->resume();
    EXPECT_EQ(Access::armedTimers(*sync), 0u);
    // A stopped engine starts again with its actions.
    sync->start();
    // Once for the start() inside syncByHand() and once for this one. Adding the action while the
    // engine was idle did not prepare it.
    EXPECT_EQ(action->prepared, 2);
    EXPECT_EQ(sync->syncState(), KadroBeatSync::SyncState::detecting());
}

TEST_F(BeatSyncTest, TogglingThePhase) {
    DebugConfig::setEnableDebugLogging(true);
    testing::CapturedStdout captured;
    sync->togglePhase();
    const double first = sync->phaseOffset;
    sync->togglePhase();
    const double second = sync->phaseOffset;
    // Toggling does not add half a beat: any offset other than 0 goes back to 0, so 0.25 becomes 0
    // and not 0.75.
    sync->phaseOffset = 0.25;
    sync->togglePhase();
    const double third = sync->phaseOffset;
    const auto lines = testing::splitLines(captured.text());
    DebugConfig::setEnableDebugLogging(false);
    EXPECT_EQ(first, 0.5);
    EXPECT_EQ(second, 0.0);
    EXPECT_EQ(third, 0.0);
    EXPECT_EQ(lines, (std::vector<std::string>{"Phase offset toggled to 0.5",
                                               "Phase offset toggled to 0.0",
                                               "Phase offset toggled to 0.0"}));
}

TEST_F(BeatSyncTest, DebugLinesOfEstablishingSync) {
    sync->measuredInputLatency = 0.010;
    DebugConfig::setEnableDebugLogging(true);
    testing::CapturedStdout captured;
    sync->start();
    // Called directly and not through a detection pass, so the \"best beat at\" line that
    // runBeatDetection() writes is not among the expected ones.
    Access::establishSync(*sync, Beat{3.5, 0.8f, 1.0f}, 88200, 1000.0, 50.0, 120.0f);
    const auto lines = testing::splitLines(captured.text());
    DebugConfig::setEnableDebugLogging(false);
    // The numbers go through f3() because it writes them in the user's locale. Literal text with a
    // decimal point would fail where a comma is used.
    const std::vector<std::string> expected{
        "KadroBeatSync started, inputLatency=" + f3(0.010) + "s",
        "synced! BPM=" + f3(120.0) + ", interval=" + f3(0.5) + "s",
        "wallTime=" + f3(1000.0) + ", bufferDuration=" + f3(4.0) + "s, beatOffset=" + f3(3.5) + "s",
        "totalDelay=" + f3(510.0) + "ms, anchorWallTime=" + f3(999.49),
    };
    EXPECT_EQ(lines, expected);
}

// ---------------------------------------------------------------------------------
// Actions and their timers

TEST_F(BeatSyncTest, FirstFiringComesOnTheNextGridBeatEarlyByTheLatency) {
    // Due times are 100 + k * 0.5 - 0.25, shifted by phaseOffset * 0.5. From 101.125 the next is
    // 101.25, for the beat at 101.5. An offset of half a beat adds 0.25 s, which makes it 101.5,
    // and the third firing, at 102.5, falls outside the 1.2 s.
    struct Row {
        const char* name;
        double phaseOffset;
        double now;
        std::vector<double> expected;  // host times of the triggers up to now + 1.2 s
    };
    // Anchor 100.0, interval 0.5, latency 0.25.
    const Row rows[] = {
        {"on the beat", 0.0, 101.125, {101.25, 101.75, 102.25}},
        {"half a beat later", 0.5, 101.125, {101.5, 102.0}},
        {"due exactly now fires at once", 0.0, 101.25, {101.25, 101.75, 102.25}},
    };
    for (const auto& row : rows) {
        // Each row starts at its own host time, so it gets its own clock, queue and engine.
        auto rowClock = std::make_shared<ManualHostClock>(row.now);
        MainQueue queue;
        KadroBeatSync engine(rowClock, queue);
        engine.phaseOffset = row.phaseOffset;
        auto action = std::make_shared<RecordingAction>(rowClock, 0.25);
        engine.start();
        Access::establishSync(engine, Beat{3.5, 0.9f, 1.0f}, 88200, row.now, 50.0, 120.0f);
        // Set before the action is added. addAction() arms the timer at once on a synced engine,
        // so it already uses this anchor and no rescheduling is needed.
        engine.anchorBeatWallTime = 100.0;
        engine.addAction(action);
        while (auto deadline = rowClock->nextDeadline()) {
            if (*deadline > row.now + 1.2) {
                break;
            }
            rowClock->advanceTo(std::max(*deadline, rowClock->now()));
            queue.drain();
        }
        ASSERT_EQ(action->triggers.size(), row.expected.size()) << row.name;
        for (std::size_t i = 0; i < row.expected.size(); ++i) {
            EXPECT_NEAR(action->triggers[i], row.expected[i], 1e-9) << row.name << " #" << i;
        }
    }
}

TEST_F(BeatSyncTest, AFiringWithinAQuarterBeatOfTheLastIsSkipped) {
    auto action = makeAction(0.25);
    sync->addAction(action);
    // Moved before the engine is synced, so that the first firing due is 101.5 - 0.25 = 101.25 and
    // the earlier beats of the grid are not fired.
    clock->advanceTo(101.125);
    syncByHand(100.0, 0.5);
    runUntil(101.3);
    ASSERT_EQ(action->triggers, (std::vector<double>{101.25}));
    // The anchor moves 100 ms later: the next firing is due at 101.35, only 100 ms after
    // the last trigger (minimum 125 ms at 120 BPM), so it is dropped; the next one runs.
    DebugConfig::setEnableDebugLogging(true);
    testing::CapturedStdout captured;
    // With the anchor at 100.1, the beat at 101.6 less the latency of 0.25 gives the 101.35 named
    // above.
    sync->anchorBeatWallTime += 0.1;
    Access::reschedule(*sync);
    // Far enough for the firing at 101.85 and short of the one at 102.35. The dropped firing does
    // not shift the ones after it.
    runUntil(101.9);
    const std::string text = captured.text();
    DebugConfig::setEnableDebugLogging(false);
    ASSERT_EQ(action->triggers.size(), 2u);
    EXPECT_NEAR(action->triggers[1], 101.85, 1e-9);
    EXPECT_NE(text.find("skipping trigger, only " + f3(100.0) + "ms since last (min: " + f3(125.0) +
                        "ms)"),
              std::string::npos)
        << text;
}

TEST_F(BeatSyncTest, WhenActionsArePreparedAndArmed) {
    auto early = makeAction();
    sync->addAction(early);  // idle: neither prepared nor armed
    EXPECT_EQ(early->prepared, 0);
    sync->start();
    EXPECT_EQ(early->prepared, 1);
    auto whileDetecting = makeAction();
    sync->addAction(whileDetecting);  // prepared at once, armed at sync
    EXPECT_EQ(whileDetecting->prepared, 1);
    EXPECT_EQ(Access::armedTimers(*sync), 0u);
    // This calls start() again, which prepares both actions a second time; the timers come with
    // the sync.
    syncByHand(100.0, 0.5);
    EXPECT_EQ(Access::armedTimers(*sync), 2u);

    sync->suspend();
    EXPECT_EQ(Access::armedTimers(*sync), 0u);
    auto whileSuspended = makeAction();
    // The engine is still synced, only suspended: the action is prepared on registration, but its
    // timer waits for resume().
    sync->addAction(whileSuspended);
    EXPECT_EQ(whileSuspended->prepared, 1);
    EXPECT_EQ(Access::armedTimers(*sync), 0u);
    runUntil(102.0);
    EXPECT_TRUE(early->triggers.empty());
    // The anchor was kept through the suspension, so the grid goes on where it would have been.
    // The clock stands at 102.0, itself a beat, which fires at once; the beats missed meanwhile
    // are not made up for.
    sync->resume();
    EXPECT_EQ(Access::armedTimers(*sync), 3u);
    runUntil(102.6);
    EXPECT_EQ(whileSuspended->triggers, (std::vector<double>{102.0, 102.5}));
}

TEST_F(BeatSyncTest, ACorrectionWhileSuspendedArmsTheTimersAgain) {
    auto action = makeAction();
    sync->addAction(action);
    syncByHand(100.0, 0.5);
    sync->suspend();
    // Four equal errors are needed: the first three only build up the sign history, and the fourth
    // moves the anchor and places the timers anew.
    for (int i = 0; i < 4; ++i) {
        Access::applyPhaseError(*sync, 0.040);
    }
    EXPECT_EQ(Access::lastCorrectionDirection(*sync), 1);
    EXPECT_EQ(Access::armedTimers(*sync), 1u);
}

TEST_F(BeatSyncTest, AnActionRegisteredTwice) {
    auto action = makeAction();
    sync->start();
    sync->addAction(action);
    sync->addAction(action);
    // Preparing and stopping go by registration, so the object is called twice. Timers go by
    // identity, so it gets one.
    EXPECT_EQ(action->prepared, 2);
    syncByHand(100.25, 0.5);
    EXPECT_EQ(Access::armedTimers(*sync), 1u);
    runUntil(101.1);
    EXPECT_EQ(action->triggers.size(), 2u);  // 100.25 and 100.75: one timer, not two
    sync->stop();
    EXPECT_EQ(action->stopped, 2);
    sync->start();
    // The action has now been stopped twice. The count must stay at 2 after the next stop(), which
    // shows that no second registration was left in the list.
    sync->removeAction(action);  // one removal takes both registrations
    syncByHand(101.1, 0.5);
    EXPECT_EQ(Access::armedTimers(*sync), 0u);
    sync->stop();
    EXPECT_EQ(action->stopped, 2);
}

TEST_F(BeatSyncTest, AnActionRemovedAfterAFiringStillReceivesThatTrigger) {
    auto action = makeAction();
    sync->addAction(action);
    syncByHand(100.2, 0.5);
    // Moves the clock directly instead of with runUntil(), which would drain the queue and deliver
    // the trigger before the action is removed.
    clock->advanceTo(100.3);  // fired at 100.2; its trigger waits on the main queue
    sync->removeAction(action);
    // Once the test lets go of its own pointer, only the queued trigger can keep the object alive.
    // The weak pointer shows that it does so until the queue is drained, and no longer.
    std::weak_ptr<RecordingAction> watch = action;
    action.reset();
    ASSERT_FALSE(watch.expired());  // the queued trigger holds it
    EXPECT_EQ(mainQueue.drain(), 1u);
    EXPECT_TRUE(watch.expired());
    // Well past several more beats: removing the action also ended its timer, so nothing new is
    // queued.
    clock->advanceTo(102.0);
    EXPECT_EQ(mainQueue.drain(), 0u);
}

TEST_F(BeatSyncTest, NoTimerOutlivesTheEngine) {
    auto action = makeAction();
    sync->addAction(action);
    syncByHand(100.0, 0.5);
    // Makes sure that a timer was armed at all. Without it, the check for no deadline after the
    // engine is gone would pass for an engine that never armed one.
    ASSERT_TRUE(clock->nextDeadline());
    sync.reset();
    EXPECT_FALSE(clock->nextDeadline());
    clock->advanceTo(105.0);
    EXPECT_EQ(mainQueue.drain(), 0u);
    EXPECT_TRUE(action->triggers.empty());
}

TEST_F(BeatSyncTest, AbsurdAnchorsAndIntervalsNeverArmABrokenTimer) {
    auto odd = makeAction(std::nan(""));
    sync->addAction(odd);
    syncByHand(100.2, 0.5);
    // Stops before 100.5, where the repeating timer would fire again.
    runUntil(100.1);  // a latency that is not a number fires at once, not at 100.2
    EXPECT_EQ(odd->triggers, (std::vector<double>{100.0}));
    // Not positive, too short to be a beat (a timer would spin), not finite.
    for (const double interval :
         {0.0, -1.0, 1e-300, 0.0009, std::numeric_limits<double>::infinity()}) {
        sync->setBeatIntervalSeconds(interval);
        // The interval is refused before any timer is touched, so the one armed with 0.5 s stays
        // in place and the count remains 1.
        Access::reschedule(*sync);  // a no-op: the old timers stay
        EXPECT_EQ(Access::armedTimers(*sync), 1u);
    }
    sync->removeAction(odd);
    sync->setBeatIntervalSeconds(0.5);
    sync->anchorBeatWallTime = -1e308;  // the delay overflows to infinity: fires at once
    auto plain = makeAction(0.0);
    sync->addAction(plain);
    runUntil(100.7);
    // The clock stood at 100.1 when the action was added, so that is the immediate firing. The
    // next comes one interval later, counted from there.
    EXPECT_EQ(plain->triggers, (std::vector<double>{100.1, 100.6}));
}

// ---------------------------------------------------------------------------------
// The correction loop, fed phase errors directly

class CorrectionTest : public BeatSyncTest {
  protected:
    // Default settings at an interval of 0.5 s: errors beyond 0.45 * 0.5 = 225 ms are outliers,
    // and a smoothed error above 25 ms moves the anchor. The errors go straight into
    // applyPhaseError(), so these tests need no audio in the window.
    void SetUp() override { syncByHand(100.0, 0.5, 50.0); }
    void feed(std::initializer_list<double> errors) {
        for (const double e : errors) {
            Access::applyPhaseError(*sync, e);
        }
    }
};

TEST_F(CorrectionTest, AnOutlierIsRecordedNowhere) {
    feed({0.010});
    // 226 ms is just over the bound of 225 ms, -300 ms shows that the size counts and not the
    // sign, and the last is not a number. The smoothed error stays at 0.6 * 10 = 6 ms from the
    // first one.
    feed({0.226, -0.3, std::nan("")});
    EXPECT_NEAR(Access::smoothedPhaseError(*sync), 0.006, 1e-12);
    EXPECT_EQ(Access::signs(*sync).size(), 1u);
}

TEST_F(CorrectionTest, FourLateErrorsMoveTheAnchorLater) {
    // Each value is 0.6 times the new error plus 0.4 times the previous value: 0.6 * 40 = 24 ms,
    // then 24 + 9.6 = 33.6 ms, then 24 + 13.44 = 37.44 ms.
    const double expectedSmoothed[] = {0.024, 0.0336, 0.03744};
    for (const double expected : expectedSmoothed) {
        feed({0.040});
        EXPECT_NEAR(Access::smoothedPhaseError(*sync), expected, 1e-12);
        // From the second error on the smoothed value is already above 25 ms. The anchor still
        // holds, because a correction needs four known signs.
        EXPECT_EQ(sync->anchorAudioTimestamp, 50.0);
    }
    feed({0.040});  // smoothed 38.976 ms > 25 ms: correction 23.3856 ms
    EXPECT_NEAR(sync->anchorAudioTimestamp, 50.0233856, 1e-12);
    // Both anchors move by the same amount, so that the audio time and the host time go on naming
    // the same beat.
    EXPECT_NEAR(sync->anchorBeatWallTime, 100.0233856, 1e-12);
    EXPECT_EQ(Access::lastCorrectionDirection(*sync), 1);
    // The part that was applied is taken out of the smoothed error: 38.976 - 23.3856 = 15.5904 ms
    // stay for the next step.
    EXPECT_NEAR(Access::smoothedPhaseError(*sync), 0.0155904, 1e-12);
    // A correction keeps the signs, so the next error is judged at once instead of waiting for
    // three more.
    EXPECT_EQ(Access::signs(*sync).size(), 4u);
}

TEST_F(CorrectionTest, DisagreeingSignsResetTheSmoothing) {
    // The first three errors only fill the sign list; the disagreement is found when the fourth
    // arrives, and it clears the smoothed error as well as the signs.
    feed({0.030, -0.030, 0.030, 0.030});
    EXPECT_EQ(Access::smoothedPhaseError(*sync), 0.0);
    EXPECT_TRUE(Access::signs(*sync).empty());
    EXPECT_EQ(sync->anchorAudioTimestamp, 50.0);
    // Errors stopped while the history builds or at the sign check never reach the trend.
    EXPECT_TRUE(Access::history(*sync).empty());
}

TEST_F(CorrectionTest, AnErrorOfZeroCountsAsNonNegative) {
    // A zero counted as early would differ from the three late signs and clear the list. The
    // smoothed error falls to 0.4 * 37.44 = 14.976 ms, below the threshold, so no correction takes
    // part here.
    feed({0.040, 0.040, 0.040, 0.0});
    EXPECT_EQ(Access::signs(*sync), (std::vector<bool>{true, true, true, true}));
}

TEST_F(CorrectionTest, AReversalIsBlockedUntilTheNextSync) {
    feed({0.040, 0.040, 0.040, 0.040});
    ASSERT_EQ(Access::lastCorrectionDirection(*sync), 1);
    const double anchor = sync->anchorAudioTimestamp;
    feed({-0.060});  // disagrees with the full list of late signs: a reset
    // A blocked reversal clears the smoothing and the signs, so each round starts from nothing and
    // arrives at the same -58.464 ms. Repeating it shows that the block does not wear off.
    for (int round = 0; round < 3; ++round) {
        feed({-0.060, -0.060, -0.060});
        feed({-0.060});  // smoothed -58.464 ms would move the anchor back: blocked
        EXPECT_EQ(sync->anchorAudioTimestamp, anchor);
        EXPECT_EQ(Access::smoothedPhaseError(*sync), 0.0);
        EXPECT_TRUE(Access::signs(*sync).empty());
    }
    EXPECT_EQ(Access::lastCorrectionDirection(*sync), 1);
    // A new sync forgets the direction.
    Access::establishSync(*sync, Beat{3.5, 0.9f, 1.0f}, 88200, clock->now(), 60.0, 120.0f);
    EXPECT_EQ(Access::lastCorrectionDirection(*sync), 0);
    feed({-0.060, -0.060, -0.060, -0.060});
    EXPECT_EQ(Access::lastCorrectionDirection(*sync), -1);
    // The new sync put the anchor at 60 - 0.5 = 59.5. With no direction remembered, the four early
    // errors move it back by 0.6 * 58.464 = 35.0784 ms.
    EXPECT_LT(sync->anchorAudioTimestamp, 59.5);
}

TEST_F(CorrectionTest, TempoCorrection) {
    struct Row {
        const char* name;
        double factor;
        std::vector<double> errors;
        double expectedInterval;
        std::size_t expectedHistory;
    };
    // The change is a tenth of the mean error times the factor: 20 ms at factor 1 gives 2 ms, so
    // 0.502. At factor 10 it would be -20 ms, but 2 % of 0.5 s bounds it to -10 ms, so 0.49.
    // Errors of 20 ms stay below the phase threshold and leave the anchor alone. A history of 0
    // means a change was applied; 6 is the most it holds.
    const Row rows[] = {
        {"off by default, whatever the errors", 0.0, std::vector<double>(12, 0.020), 0.5, 6},
        {"a late trend lengthens the interval", 1.0, std::vector<double>(6, 0.020), 0.502, 0},
        {"too small to apply", 0.2, std::vector<double>(6, 0.020), 0.5, 6},
        {"five of six late is a trend; the mean of all six counts",
         1.0,
         {0.020, 0.020, 0.020, 0.020, 0.020, 0.010},
         0.5 + (0.11 / 6.0) * 0.1,
         0},
        {"an early trend shortens it, bounded by 2 % of the interval", 10.0,
         std::vector<double>(6, -0.020), 0.49, 0},
        {"four of six is no trend", 1.0, {0.020, 0.020, 0.020, 0.020, 0.0, 0.0}, 0.5, 6},
    };
    for (const auto& row : rows) {
        KadroBeatSync engine(clock, mainQueue);
        auto configuration = engine.configuration();
        configuration.tempoCorrectionFactor = row.factor;
        engine.setConfiguration(configuration);
        engine.start();
        Access::establishSync(engine, Beat{3.5, 0.9f, 1.0f}, 88200, clock->now(), 50.0, 120.0f);
        // Errors reach the trend history only once four signs are known: three of the
        // first row's sign build the sign history first.
        for (int i = 0; i < 3; ++i) {
            Access::applyPhaseError(engine, row.errors.front());
        }
        for (const double e : row.errors) {
            // The first of these is the fourth sign and already reaches the trend history, so a
            // row of six errors fills it exactly.
            Access::applyPhaseError(engine, e);
        }
        EXPECT_NEAR(engine.beatIntervalSeconds(), row.expectedInterval, 1e-12) << row.name;
        EXPECT_EQ(Access::history(engine).size(), row.expectedHistory) << row.name;
    }
}

TEST_F(CorrectionTest, DebugLinesOfTheLoop) {
    DebugConfig::setEnableDebugLogging(true);
    testing::CapturedStdout captured;
    // The correction leaves four late signs. 0.3 is rejected without touching them, and -0.040
    // then pushes out the oldest, which leaves three late and one early: one sign change. The
    // direction of the earlier correction survives that reset.
    feed({0.040, 0.040, 0.040, 0.040, 0.3, -0.040});
    const auto lines = testing::splitLines(captured.text());
    DebugConfig::setEnableDebugLogging(false);
    // Other debug lines may come in between; the test fixes only the lines of the correction loop
    // itself and their order.
    std::vector<std::string> relevant;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(relevant),
                 [](const std::string& l) { return l.starts_with("Phase correction"); });
    const std::vector<std::string> expected{
        "Phase correction: building history (1/4), waiting",
        "Phase correction: building history (2/4), waiting",
        "Phase correction: building history (3/4), waiting",
        "Phase correction applied: smoothedError=" + f3(38.976) + "ms, correction=" + f3(23.3856) +
            "ms",
        "Phase correction: outlier rejected, error=" + f3(300.0) + "ms, max=" + f3(225.0) + "ms",
        "Phase correction: inconsistent signs (1 sign changes), resetting (keeping direction 1)",
    };
    EXPECT_EQ(relevant, expected);
}

// ---------------------------------------------------------------------------------
// Threads: the audio thread appends while the control thread updates the tempo and the
// timers fire on the real clock.

TEST(BeatSyncThreadsTest, AppendingWhileUpdatingAndFiring) {
    MainQueue queue;
    KadroBeatSync engine(SteadyHostClock::shared(), queue);
    auto action = std::make_shared<RecordingAction>(SteadyHostClock::shared(), 0.0);
    engine.addAction(action);
    const auto loop = testing::drumLoop(120.0, 4.0, rate);
    // Filled before the start, so that the first tempo update already has a whole window to lock
    // on.
    engine.appendSamples(loop, 0.0);
    engine.start();
    std::atomic<bool> done{false};
    // This thread calls appendSamples() only, the one method that may run beside the control
    // thread. This test's own thread plays the control thread and also runs the main queue.
    std::thread audio([&] {
        std::size_t at = 0;
        while (!done.load()) {
            engine.appendSamples(std::span(loop).subspan(at, 512), 0.0);
            // The remainder keeps the position below the loop's length minus 512, so a full block
            // can be read from wherever it lands.
            at = (at + 512) % (loop.size() - 512);
        }
    });
    for (int i = 0; i < 6; ++i) {
        // After the first lock, 120 and 121 stay within the 2 BPM threshold, so the later updates
        // take the path of retuning and correcting while samples keep arriving.
        engine.updateBPM(i % 2 == 0 ? 120.0f : 121.0f, 4.0);
        // Has to be set again in each round: once synced, updateBPM() finds 0.05 s far from the
        // tempo's interval of about 0.5 s and writes that back.
        engine.setBeatIntervalSeconds(0.05);  // fire often
        BeatSyncAccess::reschedule(engine);
        queue.runFor(std::chrono::milliseconds(30));
    }
    // The appending thread is joined before the engine is stopped and before the loop and the
    // engine it refers to go out of scope.
    done = true;
    audio.join();
    engine.stop();
    // stop() cancels the timers but does not take back triggers that are already queued; these run
    // here.
    queue.drain();
    // How often the action fires depends on the real clock and the load of the machine, so no
    // count is expected.
    EXPECT_FALSE(action->triggers.empty());
}

}  // namespace
}  // namespace kadro
