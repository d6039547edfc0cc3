// The live beat-sync path end to end on generated drum loops (simulated clock), and the
// scoring of triggers against annotated beats.

#include "validation/live_sync.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "testing/test_support.h"

namespace kadro {
namespace {

constexpr float rate = 22050.0f;

struct Played {
    LiveSyncSummary summary;
    std::vector<LiveSyncEvent> events;
};

Played play(const std::vector<float>& samples, LiveSyncOptions options = {}) {
    std::size_t at = 0;
    auto source = [&]() -> std::optional<std::span<const float>> {
        if (at >= samples.size()) {
            return std::nullopt;
        }
        const std::size_t n = std::min<std::size_t>(3000, samples.size() - at);
        std::span<const float> block(samples.data() + at, n);
        at += n;
        return block;
    };
    MainQueue queue;
    Played played;
    played.summary = LiveSyncRun(options, queue).run(source, [&](const LiveSyncEvent& e) {
        played.events.push_back(e);
    });
    return played;
}

std::vector<double> beatGrid(double bpm, double from, double to, double offset = 0.0) {
    std::vector<double> beats;
    for (double t = offset; t < to; t += 60.0 / bpm) {
        if (t >= from) {
            beats.push_back(t);
        }
    }
    return beats;
}

TEST(LiveSyncTest, LocksOnASteadyDrumLoopAndFiresOnItsBeats) {
    const auto loop = testing::drumLoop(120.0, 30.0, rate);
    const Played played = play(loop);
    ASSERT_TRUE(played.summary.lockTime);
    EXPECT_LE(*played.summary.lockTime, 10.0);
    ASSERT_TRUE(played.summary.tempo);
    EXPECT_NEAR(*played.summary.tempo, 120.0f, 2.0f);
    // One trigger a beat from the lock to the end, each close to a beat of the loop.
    const auto beats = beatGrid(120.0, 0.0, 31.0);
    const SyncScore score = scoreSync(played.summary.triggerTimes, beats, played.summary.lockTime);
    EXPECT_NEAR(static_cast<double>(score.triggersAfterLock),
                (30.0 - *played.summary.lockTime) * 2.0, 4.0);
    // Every trigger sits on a beat, not between beats. The grid's accuracy is bounded by
    // the onset times of the detection pass, which can lead a sharp attack after silence
    // by up to one analysis frame (about 90 ms) when the waveform refinement does not
    // reach it; bench/sync_accuracy measures it on real music.
    ASSERT_TRUE(score.medianError);
    EXPECT_LE(*score.medianError, 0.060);
    for (const double t : played.summary.triggerTimes) {
        const double error = std::remainder(t, 0.5);
        EXPECT_LT(std::fabs(error), 0.125) << t;
    }
    // Events come in time order; trigger events carry the action's latency.
    for (std::size_t i = 1; i < played.events.size(); ++i) {
        EXPECT_LE(played.events[i - 1].time, played.events[i].time + 1e-9);
    }
}

TEST(LiveSyncTest, TheActionLatencyBringsTriggersForward) {
    const auto loop = testing::drumLoop(120.0, 20.0, rate);
    LiveSyncOptions early;
    early.actionLatency = 0.1;
    const Played plain = play(loop);
    const Played shifted = play(loop, early);
    ASSERT_FALSE(plain.summary.triggerTimes.empty());
    ASSERT_EQ(plain.summary.triggerTimes.size(), shifted.summary.triggerTimes.size());
    // The effects land at the same times; the triggers themselves come 100 ms earlier.
    for (std::size_t i = 0; i < plain.summary.triggerTimes.size(); ++i) {
        EXPECT_NEAR(plain.summary.triggerTimes[i], shifted.summary.triggerTimes[i], 1e-9);
    }
    for (const auto& event : shifted.events) {
        if (event.kind == LiveSyncEvent::Kind::trigger) {
            EXPECT_EQ(event.latency, 0.1);
        }
    }
}

TEST(LiveSyncTest, SilenceNeverLocks) {
    const Played played = play(std::vector<float>(static_cast<std::size_t>(15.0 * rate), 0.0f));
    EXPECT_FALSE(played.summary.lockTime);
    EXPECT_EQ(played.summary.triggers, 0);
}

TEST(LiveSyncTest, FollowsATempoChangeHalfway) {
    auto samples = testing::drumLoop(120.0, 30.0, rate);
    const auto faster = testing::drumLoop(126.0, 30.0, rate, 2);
    samples.insert(samples.end(), faster.begin(), faster.end());
    const Played played = play(samples);
    ASSERT_TRUE(played.summary.lockTime);
    EXPECT_LE(*played.summary.lockTime, 10.0);
    // After the change the grid is synced again at the new tempo.
    std::optional<double> relock;
    for (const auto& event : played.events) {
        if (event.kind == LiveSyncEvent::Kind::stateChange && event.time > 30.0 &&
            event.state.isSynced() && std::fabs(event.state.bpm - 126.0f) <= 2.0f) {
            relock = event.time;
            break;
        }
    }
    ASSERT_TRUE(relock) << "no lock at 126 BPM after the change";
    EXPECT_LE(*relock, 45.0);
    std::vector<double> beats = beatGrid(120.0, 0.0, 30.0);
    const auto second = beatGrid(126.0, 0.0, 30.0);
    for (const double t : second) {
        beats.push_back(30.0 + t);
    }
    std::vector<double> late;
    for (const double t : played.summary.triggerTimes) {
        if (t >= *relock) {
            late.push_back(t);
        }
    }
    const SyncScore score = scoreSync(late, beats, *relock);
    ASSERT_TRUE(score.medianError);
    EXPECT_LE(*score.medianError, 0.060);
}

TEST(LiveSyncTest, RejectsUnusableOptions) {
    struct Row {
        const char* name;
        LiveSyncOptions options;
    };
    LiveSyncOptions noBuffer;
    noBuffer.bufferSize = 0;
    LiveSyncOptions noRate;
    noRate.sampleRate = 0.0f;
    LiveSyncOptions badLatency;
    badLatency.actionLatency = std::nan("");
    for (const Row& row :
         {Row{"buffer", noBuffer}, Row{"rate", noRate}, Row{"latency", badLatency}}) {
        EXPECT_THROW(LiveSyncRun{row.options}, std::invalid_argument) << row.name;
    }
}

TEST(SyncScoreTest, ScoresTriggersAgainstBeats) {
    const std::vector<double> beats{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    struct Row {
        const char* name;
        std::vector<double> effects;
        std::optional<double> lock;
        double median;
        double within;
        double fMeasure;  // with skip 0
    };
    const Row rows[] = {
        {"on the beats", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0.0, 0.0, 1.0, 1.0},
        {"20 ms late, half before lock",
         {5.02, 6.02, 7.02, 8.02, 9.02},
         5.0,
         0.02,
         1.0,
         2.0 * 0.5 / 1.5},
        {"off-beat", {0.5, 1.5, 2.5}, 0.0, 0.5, 0.0, 0.0},
        {"mixed",
         {1.01, 2.03, 3.1},
         1.0,
         0.03,
         1.0 / 3.0,
         2.0 * (2.0 / 3.0) * 0.2 / (2.0 / 3.0 + 0.2)},
    };
    SyncScoring scoring;
    scoring.skip = 0.0;
    for (const auto& row : rows) {
        const SyncScore score = scoreSync(row.effects, beats, row.lock, scoring);
        ASSERT_TRUE(score.medianError) << row.name;
        EXPECT_NEAR(*score.medianError, row.median, 1e-9) << row.name;
        EXPECT_NEAR(score.withinTolerance, row.within, 1e-9) << row.name;
        EXPECT_NEAR(score.fMeasure, row.fMeasure, 1e-9) << row.name;
        EXPECT_FALSE(score.drift) << row.name;
    }
    EXPECT_FALSE(scoreSync(beats, beats, std::nullopt).medianError);  // never locked
}

TEST(SyncScoreTest, DriftOverAMinute) {
    std::vector<double> beats;
    std::vector<double> effects;
    for (int i = 0; i < 140; ++i) {
        beats.push_back(i * 0.5);
        effects.push_back(i * 0.5 + 0.0002 * i);  // slides 0.2 ms per beat
    }
    const SyncScore score = scoreSync(effects, beats, 0.0);
    ASSERT_TRUE(score.drift);
    // Medians of the first ten seconds (beats 0..19) and the last ten (beats 120..139).
    EXPECT_NEAR(*score.drift, 0.0002 * (129.5 - 9.5), 1e-9);
}

}  // namespace
}  // namespace kadro
