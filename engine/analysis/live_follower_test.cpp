// The live follower on generated audio: tempo reports, the status it shows between
// analyses, the beat-sync engine's lock and triggers on the simulated and the real
// clock, starting over, bad input, and what a block allocates.

#include "analysis/live_follower.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/allocation_counting/counting_allocator.h"
#include "testing/test_support.h"

namespace kadro {
namespace {

constexpr float rate = 22050.0f;
constexpr double beatSeconds = 0.5;  // of the 120 BPM loops

using Status = KadroBPMDetectionStatus;

// A copy of one block's report, with the block's place in the stream.
struct Block {
    double end = 0.0;  // stream seconds after the block
    KadroBPMDetector::AnalysisResult result;
    bool analysed = false;
    Status shown = Status::warmingUp;
    KadroBeatSync::SyncState sync;
    std::vector<double> triggers;
};

std::vector<Block> play(LiveFollower& follower, std::span<const float> audio, std::size_t length) {
    std::vector<Block> blocks;
    for (std::size_t at = 0; at < audio.size(); at += length) {
        const auto& report =
            follower.process(audio.subspan(at, std::min(length, audio.size() - at)));
        blocks.push_back({follower.streamTime(), report.result, report.analysed, report.shownStatus,
                          report.syncState,
                          std::vector<double>(report.triggers.begin(), report.triggers.end())});
    }
    return blocks;
}

std::optional<double> firstReport(const std::vector<Block>& blocks) {
    for (const Block& b : blocks) {
        if (b.result.status == Status::normal) {
            return b.end;
        }
    }
    return std::nullopt;
}

std::optional<double> firstLock(const std::vector<Block>& blocks) {
    for (const Block& b : blocks) {
        if (b.sync.isSynced()) {
            return b.end;
        }
    }
    return std::nullopt;
}

double median(std::vector<double> values) {
    std::nth_element(values.begin(),
                     values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// Distance from t to the nearest beat of a loop whose first beat sounds at 0.
double offBeat(double t) {
    return std::fabs(std::remainder(t, beatSeconds));
}

TEST(LiveFollower, FollowsASteadyDrumLoop) {
    const auto loop = testing::drumLoop(120.0, 30.0, rate);
    struct Case {
        const char* name;
        LiveFollowerOptions options;
    };
    const Case cases[] = {
        {"windowed, blocks of 512", {.maxBlock = 512, .followBeats = true}},
        {"windowed, blocks of 3000, with action and input latencies",
         {.maxBlock = 3000, .followBeats = true, .actionLatency = 0.05, .inputLatency = 0.03}},
        {"tempogram, blocks of 512",
         {.maxBlock = 512, .tempoMethod = TempoMethod::tempogram, .followBeats = true}},
    };
    for (const Case& c : cases) {
        MainQueue queue;
        LiveFollower follower(c.options, queue);
        follower.prepare();
        const auto blocks = play(follower, loop, c.options.maxBlock);

        // Tempo reports near 120 BPM from the end of the warm-up on.
        const auto reported = firstReport(blocks);
        ASSERT_TRUE(reported) << c.name;
        EXPECT_LE(*reported, 10.0) << c.name;
        int analyses = 0;
        int hidden = 0;  // blocks that answered noBeatDetected only because none was analysed
        for (const Block& b : blocks) {
            analyses += b.analysed ? 1 : 0;
            if (b.result.status == Status::normal) {
                ASSERT_TRUE(b.result.bpm) << c.name;
                EXPECT_NEAR(*b.result.bpm, 120.0f, 2.0f) << c.name << " at " << b.end;
            }
            // The status shown stays warmingUp until the first report, normal after it:
            // a steady loop never shows noBeatDetected.
            EXPECT_EQ(b.shown, b.end < *reported ? Status::warmingUp : Status::normal)
                << c.name << " at " << b.end;
            hidden += !b.analysed && b.result.status == Status::noBeatDetected ? 1 : 0;
        }
        EXPECT_GE(analyses, 18) << c.name;
        EXPECT_GT(hidden, 100) << c.name;

        // The grid locks near 120 BPM and its effects land on the loop's beats.
        const auto locked = firstLock(blocks);
        ASSERT_TRUE(locked) << c.name;
        EXPECT_LE(*locked, 12.0) << c.name;
        ASSERT_TRUE(blocks.back().sync.isSynced()) << c.name;
        EXPECT_NEAR(blocks.back().sync.bpm, 120.0f, 2.0f) << c.name;
        std::vector<double> triggers;
        double arrivedBefore = c.options.inputLatency;
        for (const Block& b : blocks) {
            const double arrival = b.end + c.options.inputLatency;
            for (const double trigger : b.triggers) {
                // A trigger belongs to the block by whose arrival its time had come.
                EXPECT_GE(trigger, arrivedBefore - 1e-9) << c.name;
                EXPECT_LE(trigger, arrival + 1e-9) << c.name;
                const double effect = trigger + c.options.actionLatency;
                EXPECT_LT(offBeat(effect), 0.075) << c.name << " effect at " << effect;
                triggers.push_back(trigger);
            }
            arrivedBefore = arrival;
        }
        EXPECT_NEAR(static_cast<double>(triggers.size()), (30.0 - *locked) / beatSeconds, 4.0)
            << c.name;
        ASSERT_GE(triggers.size(), 10u) << c.name;
        // Each trigger ran at its own deadline, not when its block arrived: successive
        // triggers keep the grid's spacing whatever the length of the blocks.
        std::vector<double> spacingErrors;
        for (std::size_t i = 1; i < triggers.size(); ++i) {
            spacingErrors.push_back(std::fabs(triggers[i] - triggers[i - 1] - beatSeconds));
        }
        EXPECT_LE(median(spacingErrors), 0.003) << c.name;
        std::vector<double> errors(triggers.size());
        std::transform(triggers.begin(), triggers.end(), errors.begin(),
                       [&](double t) { return offBeat(t + c.options.actionLatency); });
        EXPECT_LE(median(errors), 0.045) << c.name;
    }
}

TEST(LiveFollower, SilenceThenMusic) {
    std::vector<float> audio(static_cast<std::size_t>(10.0 * rate), 0.0f);
    const auto loop = testing::drumLoop(120.0, 20.0, rate);
    audio.insert(audio.end(), loop.begin(), loop.end());
    MainQueue queue;
    LiveFollower follower({.maxBlock = 512, .followBeats = true}, queue);
    follower.prepare();
    const auto blocks = play(follower, audio, 512);

    bool shownSilence = false;
    for (const Block& b : blocks) {
        if (b.end <= 10.0) {
            EXPECT_NE(b.result.status, Status::normal) << b.end;
            EXPECT_FALSE(b.sync.isSynced()) << b.end;
            EXPECT_TRUE(b.triggers.empty()) << b.end;
            shownSilence = shownSilence || b.shown == Status::silence;
        }
    }
    EXPECT_TRUE(shownSilence);
    const auto reported = firstReport(blocks);
    ASSERT_TRUE(reported);
    EXPECT_GT(*reported, 10.0);
    EXPECT_LE(*reported, 20.0);
    for (const Block& b : blocks) {
        if (b.result.status == Status::normal) {
            EXPECT_NEAR(*b.result.bpm, 120.0f, 2.0f) << b.end;
        }
        if (b.end >= *reported) {
            EXPECT_EQ(b.shown, Status::normal) << b.end;
        }
    }
    const auto locked = firstLock(blocks);
    ASSERT_TRUE(locked);
    EXPECT_LE(*locked, 22.0);
    EXPECT_TRUE(blocks.back().sync.isSynced());
}

// Counts its triggers; the follower keeps it over a reset.
class CountingAction final : public BeatSyncAction {
  public:
    double latency() const override { return 0.0; }
    void trigger() override { ++count; }
    int count = 0;
};

TEST(LiveFollower, ResetStartsOver) {
    const auto loop = testing::drumLoop(120.0, 20.0, rate);
    const LiveFollowerOptions options{.maxBlock = 1024, .followBeats = true};
    MainQueue queue;
    LiveFollower follower(options, queue);
    auto counting = std::make_shared<CountingAction>();
    follower.addAction(counting);
    follower.prepare();
    const auto before = play(follower, std::span(loop).first(loop.size() / 2 + 777), 1024);
    ASSERT_TRUE(firstLock(before));
    const int countedBefore = counting->count;
    EXPECT_GT(countedBefore, 0);

    follower.reset();
    EXPECT_EQ(follower.streamTime(), 0.0);
    const auto again = play(follower, loop, 1024);
    EXPECT_GT(counting->count, countedBefore);

    MainQueue freshQueue;
    LiveFollower fresh(options, freshQueue);
    fresh.addAction(std::make_shared<CountingAction>());
    fresh.prepare();
    const auto expected = play(fresh, loop, 1024);
    ASSERT_EQ(again.size(), expected.size());
    EXPECT_EQ(again.front().result.status, Status::warmingUp);
    EXPECT_EQ(again.front().sync, KadroBeatSync::SyncState::detecting());
    for (std::size_t i = 0; i < again.size(); ++i) {
        const Block& a = again[i];
        const Block& e = expected[i];
        ASSERT_EQ(a.result.status, e.result.status) << a.end;
        ASSERT_EQ(a.result.bpm, e.result.bpm) << a.end;
        ASSERT_EQ(a.analysed, e.analysed) << a.end;
        ASSERT_EQ(a.shown, e.shown) << a.end;
        ASSERT_EQ(a.sync, e.sync) << a.end;
        ASSERT_EQ(a.triggers, e.triggers) << a.end;
    }
    EXPECT_TRUE(firstLock(again));
}

TEST(LiveFollower, RefusesBadOptionsAndBlocks) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double nan = std::nan("");
    struct Row {
        const char* name;
        LiveFollowerOptions options;
    };
    const Row rows[] = {
        {"rate 0", {.sampleRate = 0.0}},
        {"negative rate", {.sampleRate = -22050.0}},
        {"rate NaN", {.sampleRate = nan}},
        {"no block", {.maxBlock = 0}},
        {"action latency NaN", {.actionLatency = nan}},
        {"infinite input latency", {.inputLatency = inf}},
    };
    for (const Row& row : rows) {
        EXPECT_THROW(LiveFollower{row.options}, std::invalid_argument) << row.name;
    }

    MainQueue queue;
    LiveFollower follower({.maxBlock = 256, .followBeats = true}, queue);
    const std::vector<float> samples(257, 0.1f);
    EXPECT_THROW(follower.process(std::span(samples).first(10)), std::logic_error);
    EXPECT_THROW(follower.flush(), std::logic_error);
    EXPECT_THROW(follower.prepare(inf, 256), std::invalid_argument);
    EXPECT_THROW(follower.prepare(22050.0, 0), std::invalid_argument);
    EXPECT_EQ(follower.clock(), nullptr);
    EXPECT_EQ(follower.beatSync(), nullptr);

    follower.prepare();
    EXPECT_THROW(follower.process(samples), std::invalid_argument);
    EXPECT_EQ(follower.streamTime(), 0.0);
    EXPECT_EQ(follower.process(std::span(samples).first(256)).result.status, Status::warmingUp);
    EXPECT_EQ(follower.streamTime(), 256.0 / 22050.0);

    follower.release();
    EXPECT_EQ(follower.beatSync(), nullptr);
    EXPECT_THROW(follower.process(std::span(samples).first(10)), std::logic_error);
}

// With the real clock the timers run in real time and the triggers wait on the main
// queue for whoever drains it; the follower drains nothing itself.
TEST(LiveFollower, OnTheRealClockTriggersComeFromWhoeverDrainsTheQueue) {
    const auto loop = testing::drumLoop(120.0, 20.0, rate);
    MainQueue queue;
    LiveFollower follower(
        {.maxBlock = 512, .followBeats = true, .clock = LiveFollowerOptions::Clock::real}, queue);
    follower.prepare();
    EXPECT_EQ(follower.clock(), SteadyHostClock::shared());
    const auto blocks = play(follower, loop, 512);
    ASSERT_TRUE(firstLock(blocks));
    for (const Block& b : blocks) {
        EXPECT_TRUE(b.triggers.empty()) << b.end;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (queue.pendingCount() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double drainedAt = follower.clock()->now();
    ASSERT_GT(queue.drain(), 0u) << "no trigger came on the real clock";
    const auto triggers = follower.flush();
    ASSERT_FALSE(triggers.empty());
    for (const double t : triggers) {
        EXPECT_GE(t, drainedAt);
    }
}

// Blocks in which no analysis runs and no trigger falls allocate nothing once the
// detector's histories are full; an analysis, the tempo update after it and a trigger do.
TEST(LiveFollower, AllocatesNothingBetweenAnalysesOnceWarm) {
    const auto loop = testing::drumLoop(120.0, 30.0, rate);
    struct Case {
        const char* name;
        LiveFollowerOptions options;
    };
    const Case cases[] = {
        {"tempo only", {.maxBlock = 512}},
        {"beat sync", {.maxBlock = 512, .followBeats = true}},
        {"beat sync, tempogram",
         {.maxBlock = 512, .tempoMethod = TempoMethod::tempogram, .followBeats = true}},
    };
    for (const Case& c : cases) {
        MainQueue queue;
        LiveFollower follower(c.options, queue);
        follower.prepare();
        const double warm = 20.0;  // past the warm-up and a full flux history
        int quiet = 0;
        int analyses = 0;
        int triggered = 0;
        for (std::size_t at = 0; at + 512 <= loop.size(); at += 512) {
            const std::size_t before = testing::allocationsOnThisThread();
            const auto& report = follower.process(std::span(loop).subspan(at, 512));
            const std::size_t allocations = testing::allocationsOnThisThread() - before;
            if (follower.streamTime() < warm) {
                continue;
            }
            if (report.analysed) {
                ++analyses;
            } else if (!report.triggers.empty()) {
                ++triggered;
            } else {
                ++quiet;
                EXPECT_EQ(allocations, 0u) << c.name << " at " << follower.streamTime();
            }
        }
        EXPECT_GE(analyses, 5) << c.name;
        EXPECT_GT(quiet, 300) << c.name;
        EXPECT_EQ(triggered > 0, c.options.followBeats) << c.name;
    }
}

}  // namespace
}  // namespace kadro

namespace kadro {
namespace {

// The live beat tracker behind the beat-sync engine: an action with a latency fires that
// long before each beat of a click track, from the first seconds on, and the state tells
// the tempo the tracker reads from the beats.
TEST(LiveFollowerWithTheTracker, AnActionFiresItsLatencyBeforeEachBeat) {
    const auto clicks = testing::clickTrack(120.0, 30.0, rate);
    for (const double latency : {0.0, 0.05}) {
        SCOPED_TRACE(latency);
        LiveFollower follower(
            {.followBeats = true, .syncMethod = BeatSyncMethod::tracker, .actionLatency = latency});
        follower.prepare(rate, 512);
        const auto blocks = play(follower, clicks, 512);
        const auto locked = firstLock(blocks);
        ASSERT_TRUE(locked.has_value());
        EXPECT_LE(*locked, 4.0);
        std::vector<double> errors;
        int fired = 0;
        for (const Block& b : blocks) {
            for (const double t : b.triggers) {
                ++fired;
                if (t > 8.0) {
                    errors.push_back(std::fabs(std::remainder(t + latency, beatSeconds)));
                }
            }
        }
        ASSERT_GT(errors.size(), 40u);
        EXPECT_LE(*std::max_element(errors.begin(), errors.end()), 0.002);
        // One trigger a beat from the lock on: none lost, none doubled.
        EXPECT_NEAR(fired, (30.0 - *locked) / beatSeconds, 2.0);
        EXPECT_NEAR(blocks.back().sync.bpm, 120.0f, 0.05f);
    }
}

// The audio thread appends while the control thread runs the tracker, reads the state
// and the timers fire on the real clock (a check for ThreadSanitizer).
TEST(LiveFollowerWithTheTracker, AppendingWhileTrackingAndFiring) {
    MainQueue queue;
    KadroBeatSync engine(SteadyHostClock::shared(), queue);
    auto configuration = engine.configuration();
    configuration.method = BeatSyncMethod::tracker;
    engine.setConfiguration(configuration);
    struct Counter final : BeatSyncAction {
        double latency() const override { return 0.0; }
        void trigger() override { ++count; }
        std::atomic<int> count{0};
    };
    auto action = std::make_shared<Counter>();
    engine.addAction(action);
    engine.start();
    const auto clicks = testing::clickTrack(120.0, 30.0, rate);
    std::atomic<bool> done{false};
    std::thread audio([&] {
        for (std::size_t at = 0; at + 512 <= clicks.size() && !done.load(); at += 512) {
            engine.appendSamples(std::span(clicks).subspan(at, 512), 0.0);
            // Eleven times faster than the audio would come.
            std::this_thread::sleep_for(std::chrono::microseconds(2000));
        }
    });
    // The control thread tracks, reads the state and runs the triggers until the grid is
    // found and has fired (on a machine far too slow, it gives up after half a minute).
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((!engine.syncState().isSynced() || action->count.load() == 0) &&
           std::chrono::steady_clock::now() < giveUp) {
        engine.advance(0.0);
        (void)engine.trackerUpdate().bpm;
        queue.runFor(std::chrono::milliseconds(10));
    }
    const bool synced = engine.syncState().isSynced();
    done = true;
    audio.join();
    engine.stop();
    queue.drain();
    EXPECT_TRUE(synced);
    EXPECT_GT(action->count.load(), 0);
    // Stopping starts the tracker over.
    EXPECT_FALSE(engine.trackerUpdate().locked);
}

}  // namespace
}  // namespace kadro
