// Kadro's Link peer against an observer peer (a plain Ableton::Link, as any other Link
// app) in this test program's own network namespace, loopback only (main enters it):
// a click track through the live follower's tracker, played at the pace it would sound,
// leads the session; the observer reads the session's tempo and beats. The leader is made
// disabled and sends nothing until enabled.

#include "link/link_leader.h"

#include <gtest/gtest.h>

#include <ableton/Link.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "analysis/live_follower.h"
#include "testing/loopback_namespace.h"

namespace kadro {
namespace {

using Micros = std::chrono::microseconds;
constexpr float rate = 22050.0f;
constexpr std::size_t block = 256;

Micros micros(double seconds) {
    return Micros(static_cast<Micros::rep>(std::llround(seconds * 1e6)));
}

// Clicks at the given times (seconds), as the test support's click track makes them.
std::vector<float> renderClicks(const std::vector<double>& times, double seconds) {
    std::vector<float> out(static_cast<std::size_t>(seconds * rate), 0.0f);
    for (double at : times) {
        const auto start = static_cast<std::size_t>(std::llround(at * rate));
        for (std::size_t i = 0; i < 32 && start + i < out.size(); ++i) {
            out[start + i] = (i % 2 == 0 ? 0.9f : -0.9f) * std::exp(-static_cast<float>(i) / 8.0f);
        }
    }
    return out;
}

// Clicks at `first` BPM from 0.25 s, at `second` BPM from the first click at or after
// `changeAt`.
std::vector<double> clickTimes(double first, double second, double changeAt, double seconds) {
    std::vector<double> times;
    double at = 0.25;
    while (at < seconds) {
        times.push_back(at);
        at += 60.0 / (at < changeAt ? first : second);
    }
    return times;
}

// Waits, up to `limit`, until `done` holds; whether it did.
template <typename Done>
bool waitFor(Done done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// What the observer saw after one block.
struct Sighting {
    double streamTime = 0.0;
    double tempo = 0.0;
    double hostTime = 0.0;  // the observer's clock, seconds
    double beat = 0.0;      // the observer's beat then
    bool playing = false;
    double trackedBpm = 0.0;  // the tracker's tempo after the block
    bool locked = false;
};

struct SessionRun {
    std::vector<Sighting> sightings;
    // Per click: stream time and the observer's phase error there (seconds; positive:
    // the session's beat comes after the click).
    std::vector<std::pair<double, double>> clickErrors;
    std::optional<double> firstLock;  // stream time
};

// Plays `audio` into a tracker-following LiveFollower at the pace it would sound, the
// leader leading (or following) the observer's session.
SessionRun play(const std::vector<float>& audio, const std::vector<double>& clicks, bool follow,
                ableton::Link& observer) {
    LiveFollower follower({.sampleRate = rate,
                           .maxBlock = block,
                           .followBeats = true,
                           .syncMethod = BeatSyncMethod::tracker,
                           .recordTriggers = false});
    follower.prepare();
    LinkLeader leader({.lead = {.follow = follow}});
    EXPECT_FALSE(leader.isEnabled());
    leader.enable(true);
    EXPECT_TRUE(waitFor([&] { return leader.peers() >= 1 && observer.numPeers() >= 1; },
                        std::chrono::seconds(10)))
        << "the peers did not find each other on loopback";

    SessionRun run;
    // Stream time t sounds at host time t + hostOffset: the audio starts now.
    const double hostOffset = leader.hostTime();
    const auto wallStart = std::chrono::steady_clock::now();
    std::size_t nextClick = 0;
    const std::span<const float> samples(audio);
    for (std::size_t at = 0; at + block <= samples.size(); at += block) {
        const auto& report = follower.process(samples.subspan(at, block));
        const double streamTime = follower.streamTime();
        leader.update(report.tracking, streamTime, hostOffset);
        if (report.tracking.locked && !run.firstLock) {
            run.firstLock = streamTime;
        }
        std::this_thread::sleep_until(wallStart + micros(streamTime));
        const auto state = observer.captureAppSessionState();
        const auto now = observer.clock().micros();
        run.sightings.push_back({streamTime, state.tempo(), static_cast<double>(now.count()) * 1e-6,
                                 state.beatAtTime(now, 4.0), state.isPlaying(), report.tracking.bpm,
                                 report.tracking.locked});
        for (; nextClick < clicks.size() && clicks[nextClick] <= streamTime; ++nextClick) {
            const double phase = state.phaseAtTime(micros(clicks[nextClick] + hostOffset), 1.0);
            run.clickErrors.emplace_back(clicks[nextClick],
                                         -std::remainder(phase, 1.0) * 60.0 / state.tempo());
        }
    }
    leader.enable(false);
    return run;
}

// The largest step of the observer's beat count, in seconds, beyond what its tempo and
// the lead's catching up (at most 4 % of the tempo) explain, between two sightings from
// `from` on.
double largestBeatJump(const SessionRun& run, double from) {
    const SessionLeadOptions lead;
    const double slew = lead.maxCorrectionStep / lead.correctionInterval;
    double largest = 0.0;
    for (std::size_t i = 1; i < run.sightings.size(); ++i) {
        const Sighting& a = run.sightings[i - 1];
        const Sighting& b = run.sightings[i];
        if (a.streamTime < from) {
            continue;
        }
        const double dt = b.hostTime - a.hostTime;
        const double beats = b.beat - a.beat - dt * (a.tempo + b.tempo) / 120.0;
        largest = std::max(largest, std::abs(beats) * 60.0 / b.tempo - slew * dt);
    }
    return largest;
}

double largestClickError(const SessionRun& run, double from, double to) {
    double largest = 0.0;
    for (const auto& [time, error] : run.clickErrors) {
        if (time >= from && time < to) {
            largest = std::max(largest, std::abs(error));
        }
    }
    return largest;
}

bool tempoHeld(const SessionRun& run, double from, double to, double bpm) {
    bool any = false;
    for (const Sighting& s : run.sightings) {
        if (s.streamTime >= from && s.streamTime < to) {
            any = true;
            if (std::abs(s.tempo - bpm) > 0.05) {
                ADD_FAILURE() << "tempo " << s.tempo << " at " << s.streamTime << " s";
                return false;
            }
        }
    }
    return any;
}

// The largest difference between the observer's tempo and the tracker's, at sightings
// `settle` seconds or more after the tracker's latest change of tempo, while locked.
double largestTempoLag(const SessionRun& run, double settle) {
    double largest = 0.0;
    double changed = 0.0;
    for (std::size_t i = 1; i < run.sightings.size(); ++i) {
        const Sighting& s = run.sightings[i];
        if (s.trackedBpm != run.sightings[i - 1].trackedBpm) {
            changed = s.streamTime;
        }
        if (s.locked && s.streamTime >= changed + settle) {
            largest = std::max(largest, std::abs(s.tempo - s.trackedBpm));
        }
    }
    return largest;
}

// The session is led with the tracker's tempo and beats: 120 BPM clicks within 6 s of the
// start, the session's beats within 5 ms of the clicks. After a step to 126 BPM the session
// takes each tempo the tracker reports (within 1 s, for the tracker's largest swings of
// 20 BPM; a step of 6 BPM takes a quarter of a second), and the observer's beat count runs
// on without a jump. (How soon the tracker itself reads the new tempo is the
// tracker's own business; the figures are printed.)
TEST(LinkPeersOnLoopback, LeadTheObserverWithAClickTrackAndATempoStep) {
    KADRO_REQUIRE_LOOPBACK_ONLY();
    ableton::Link observer(100.0);
    observer.enableStartStopSync(true);
    observer.enable(true);
    const double changeAt = 6.5;
    const double seconds = 11.5;
    const auto clicks = clickTimes(120.0, 126.0, changeAt, seconds);
    const SessionRun run = play(renderClicks(clicks, seconds), clicks, false, observer);
    ASSERT_TRUE(run.firstLock.has_value());
    EXPECT_LT(*run.firstLock, 6.0);

    EXPECT_TRUE(tempoHeld(run, 6.0, changeAt, 120.0));
    const double before = largestClickError(run, 5.0, changeAt);
    EXPECT_LT(before, 0.005);
    EXPECT_TRUE(run.sightings.back().playing);

    const double lag = largestTempoLag(run, 1.0);
    EXPECT_LT(lag, 0.05);
    const Sighting& last = run.sightings.back();
    EXPECT_GT(last.trackedBpm, 124.0);
    EXPECT_NEAR(last.tempo, last.trackedBpm, 0.05);
    // No step beyond Link's 3 ms between two apps.
    const double jump = largestBeatJump(run, *run.firstLock + 0.5);
    EXPECT_LT(jump, 0.003);
    std::printf(
        "observer: beats within %.3f ms of the 120 BPM clicks; tempo off the tracker's by at "
        "most %.4f BPM 1 s after each report; largest beat-count step %.2f ms; at the end "
        "%.3f BPM (the tracker %.3f BPM), the beats within %.2f ms of the 126 BPM clicks in "
        "the last second\n",
        before * 1000.0, lag, jump * 1000.0, last.tempo, last.trackedBpm,
        largestClickError(run, seconds - 1.0, seconds) * 1000.0);
    observer.enable(false);
}

TEST(LinkPeersOnLoopback, FollowingChangesNeitherTheTempoNorTheBeats) {
    KADRO_REQUIRE_LOOPBACK_ONLY();
    ableton::Link observer(100.0);
    observer.enable(true);
    // An existing session: Link keeps the older of two sessions that meet, when it is
    // older by more than half a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double seconds = 4.0;
    const auto clicks = clickTimes(120.0, 120.0, seconds, seconds);
    const SessionRun run = play(renderClicks(clicks, seconds), clicks, true, observer);
    ASSERT_TRUE(run.firstLock.has_value());
    for (const Sighting& s : run.sightings) {
        EXPECT_NEAR(s.tempo, 100.0, 1e-6) << "at " << s.streamTime << " s";
    }
    EXPECT_LT(largestBeatJump(run, 0.0), 0.0005);
    observer.enable(false);
}

TEST(LinkPeersOnLoopback, ADisabledLeaderFindsNoPeer) {
    KADRO_REQUIRE_LOOPBACK_ONLY();
    ableton::Link observer(100.0);
    observer.enable(true);
    LinkLeader leader;
    EXPECT_FALSE(leader.isEnabled());
    // A locked grid changes nothing while disabled.
    LiveBeatUpdate grid;
    grid.locked = true;
    grid.bpm = 140.0;
    grid.period = 60.0 / 140.0;
    grid.predicted = 1;
    grid.next[0] = {1.0, 1.0f};
    const auto report = leader.update(grid, 0.5, leader.hostTime());
    EXPECT_FALSE(report.step.changed);
    EXPECT_FALSE(waitFor([&] { return observer.numPeers() > 0; }, std::chrono::seconds(2)));
    EXPECT_NEAR(observer.captureAppSessionState().tempo(), 100.0, 1e-6);
    observer.enable(false);
}

}  // namespace
}  // namespace kadro
