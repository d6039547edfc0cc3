// The lead on a stand-in session with Link's semantics: the first lock puts a bar line on
// the next tracked beat, the tempo follows the tracker, the beats catch up with small
// shifts only (no jumps other peers would see), the transport follows the lock, and the
// follow mode changes nothing.

#include "link/session_lead.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

namespace kadro {
namespace {

// A Link session state in miniature: one linear beat/time mapping, and a record of how
// far each forceBeatAtTime moved the beats that all peers share.
class StandInSession final : public LeadSession {
  public:
    explicit StandInSession(double bpm) : bpm_(bpm) {}
    double tempo() const override { return bpm_; }
    double beatAtTime(double t, double) const override {
        return originBeat_ + (t - originTime_) * bpm_ / 60.0;
    }
    double timeAtBeat(double beat, double) const override {
        return originTime_ + (beat - originBeat_) * 60.0 / bpm_;
    }
    void setTempo(double bpm, double t) override {
        originBeat_ = beatAtTime(t, 0.0);
        originTime_ = t;
        bpm_ = bpm;
        ++changes;
    }
    void forceBeatAtTime(double beat, double t, double quantum) override {
        shifts.push_back(std::remainder(beat - beatAtTime(t, quantum), quantum));
        originBeat_ = beat;
        originTime_ = t;
        ++changes;
    }
    bool isPlaying() const override { return playing_; }
    void setIsPlaying(bool playing, double t) override {
        playing_ = playing;
        playTime = t;
        ++changes;
    }

    std::vector<double> shifts;  // beats, shared phase moved by each force
    double playTime = 0.0;
    int changes = 0;

  private:
    double bpm_;
    double originBeat_ = 0.0;
    double originTime_ = 0.0;
    bool playing_ = false;
};

// A tracker's grid: beats every `first` seconds from 0.3 s; from `changeAt` on every
// `second` seconds from the last beat before it, moved by `jump` seconds. Locked from
// 2 s on, except in [lostFrom, lostUntil).
struct LeadCase {
    const char* name;
    double first;
    double second;
    double changeAt;
    double jump;
    double lostFrom = 0.0;
    double lostUntil = 0.0;
    bool follow = false;
};

constexpr double hostOffset = 5000.0;
constexpr double lockAt = 2.0;
constexpr double end = 20.0;

double beatAfter(const LeadCase& c, double t, double* period) {
    const double origin = 0.3;
    const double lastBefore = origin + std::floor((c.changeAt - origin) / c.first) * c.first;
    if (t < c.changeAt) {
        *period = c.first;
        return origin + (std::floor((t - origin) / c.first) + 1.0) * c.first;
    }
    *period = c.second;
    const double start = lastBefore + c.jump;
    return start + (std::floor((t - start) / c.second) + 1.0) * c.second;
}

LiveBeatUpdate trackerAt(const LeadCase& c, double t) {
    LiveBeatUpdate u;
    double period = 0.0;
    const double next = beatAfter(c, t, &period);
    u.locked = t >= lockAt && !(t >= c.lostFrom && t < c.lostUntil);
    u.period = period;
    u.bpm = 60.0 / period;
    u.lastBeat = next - period;
    u.predicted = LiveBeatUpdate::predictedCount;
    for (std::size_t i = 0; i < u.predicted; ++i) {
        u.next[i] = {next + static_cast<double>(i) * period, 1.0f};
    }
    return u;
}

class LeadOnStandIn : public ::testing::TestWithParam<LeadCase> {};

TEST_P(LeadOnStandIn, KeepsTheSessionOnTheTrackedBeatsWithoutJumps) {
    const LeadCase& c = GetParam();
    SessionLead lead({.follow = c.follow});
    const auto& o = lead.options();
    StandInSession session(100.0);
    const double step = 0.01;
    std::optional<double> settledAfterChange;
    double largestError = 0.0;  // seconds, of the phase after the change
    bool wasPlaying = false;
    for (double t = 0.0; t < end; t += step) {
        const LiveBeatUpdate u = trackerAt(c, t);
        const auto result = lead.step(u, t, hostOffset, t + hostOffset, session);
        if (c.follow) {
            continue;
        }
        EXPECT_EQ(result.leading, u.locked) << "at " << t;
        EXPECT_EQ(session.isPlaying(), u.locked) << "at " << t;
        if (session.isPlaying() && !wasPlaying) {
            // The transport starts on a bar line.
            const double beat = session.beatAtTime(session.playTime, o.quantum);
            EXPECT_NEAR(std::remainder(beat, o.quantum), 0.0, 1e-6) << "start at " << t;
        }
        wasPlaying = session.isPlaying();
        if (t >= c.changeAt && u.locked) {
            largestError = std::max(largestError, std::abs(result.phaseError));
        }
        if (t >= c.changeAt && !settledAfterChange && u.locked &&
            std::abs(result.phaseError) < 0.001 && std::abs(session.tempo() - u.bpm) < 0.05) {
            settledAfterChange = t;
        }
    }
    if (c.follow) {
        EXPECT_EQ(session.changes, 0);
        EXPECT_EQ(session.tempo(), 100.0);
        return;
    }
    // One move at the first lock, every other one within a step.
    ASSERT_FALSE(session.shifts.empty());
    const double largest = o.maxCorrectionStep * std::max(60.0 / c.first, 60.0 / c.second) / 60.0;
    for (std::size_t i = 1; i < session.shifts.size(); ++i) {
        EXPECT_LE(std::abs(session.shifts[i]), largest + 1e-9) << "shift " << i;
    }
    // On the grid at the end, at its tempo, and caught up within 3 s of a change.
    const LiveBeatUpdate last = trackerAt(c, end);
    const double beat = session.beatAtTime(last.next[0].time + hostOffset, o.quantum);
    EXPECT_LT(std::abs(std::remainder(beat, 1.0)) * last.period, 0.0005);
    EXPECT_NEAR(session.tempo(), last.bpm, o.tempoTolerance);
    // At the slew the options allow, with a second for the last few milliseconds.
    ASSERT_TRUE(settledAfterChange.has_value());
    const double slew = o.maxCorrectionStep / o.correctionInterval;
    EXPECT_LT(*settledAfterChange - c.changeAt, largestError / slew + 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Grids, LeadOnStandIn,
    ::testing::Values(LeadCase{"steady120", 0.5, 0.5, 6.0, 0.0},
                      LeadCase{"tempo120to126", 0.5, 60.0 / 126.0, 6.0, 0.0},
                      LeadCase{"tempo126to95", 60.0 / 126.0, 60.0 / 95.0, 7.3, 0.0},
                      LeadCase{"phaseJump100ms", 0.5, 0.5, 6.0, 0.1},
                      LeadCase{"phaseJumpBack60ms", 0.5, 0.5, 6.0, -0.06},
                      LeadCase{"lockLostAndBack", 0.5, 0.5, 6.0, 0.05, 8.0, 9.5},
                      LeadCase{"follow", 0.5, 60.0 / 126.0, 6.0, 0.0, 0.0, 0.0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionLead, FirstLockPutsABarLineOnTheNextTrackedBeat) {
    for (double quantum : {1.0, 3.0, 4.0, 7.0}) {
        SessionLead lead({.quantum = quantum});
        StandInSession session(133.0);
        const LeadCase c{"steady", 0.5, 0.5, 100.0, 0.0};
        const LiveBeatUpdate u = trackerAt(c, 2.37);
        ASSERT_TRUE(lead.step(u, 2.37, hostOffset, 2.37 + hostOffset, session).changed);
        const double beat = session.beatAtTime(u.next[0].time + hostOffset, quantum);
        EXPECT_NEAR(std::remainder(beat, quantum), 0.0, 1e-9) << "quantum " << quantum;
        EXPECT_NEAR(session.tempo(), 120.0, 1e-9);
    }
}

TEST(SessionLead, ReportsThePhaseErrorWhenFollowing) {
    SessionLead lead({.follow = true});
    StandInSession session(120.0);
    // The session's beats are at whole seconds/2 of host time; the tracked ones 30 ms
    // earlier: the session's beat comes 30 ms after the tracked one.
    LiveBeatUpdate u;
    u.locked = true;
    u.period = 0.5;
    u.bpm = 120.0;
    u.predicted = 1;
    u.next[0] = {3.0 - 0.03, 1.0f};
    const auto result = lead.step(u, 2.9, 0.0, 2.9, session);
    EXPECT_FALSE(result.changed);
    EXPECT_NEAR(result.phaseError, 0.03, 1e-9);
}

TEST(SessionLead, WithoutAGridStopsTheTransportAndChangesNothingElse) {
    SessionLead lead;
    StandInSession session(120.0);
    const LeadCase c{"steady", 0.5, 0.5, 100.0, 0.0};
    ASSERT_TRUE(lead.step(trackerAt(c, 3.0), 3.0, 0.0, 3.0, session).changed);
    ASSERT_TRUE(session.isPlaying());
    const double tempo = session.tempo();
    const auto shifts = session.shifts.size();
    EXPECT_TRUE(lead.step(LiveBeatUpdate{}, 3.01, 0.0, 3.01, session).changed);
    EXPECT_FALSE(session.isPlaying());
    EXPECT_FALSE(lead.step(LiveBeatUpdate{}, 3.02, 0.0, 3.02, session).changed);
    EXPECT_EQ(session.tempo(), tempo);
    EXPECT_EQ(session.shifts.size(), shifts);
}

TEST(SessionLead, RejectsOptionsOutOfRange) {
    for (const SessionLeadOptions& options :
         {SessionLeadOptions{.quantum = 0.5}, SessionLeadOptions{.quantum = 17.0},
          SessionLeadOptions{.outputLatency = -0.01},
          SessionLeadOptions{.outputLatency = std::nan("")},
          SessionLeadOptions{.maxCorrectionStep = 0.0},
          SessionLeadOptions{.maxCorrectionStep = 0.06},
          SessionLeadOptions{.correctionInterval = 0.0}, SessionLeadOptions{.correctionGain = 0.0},
          SessionLeadOptions{.correctionGain = 1.5}, SessionLeadOptions{.maxTempoChange = 0.0},
          SessionLeadOptions{.maxTempoChange = 1.5}, SessionLeadOptions{.deadband = -1.0},
          SessionLeadOptions{.tempoTolerance = -1.0}}) {
        EXPECT_THROW(SessionLead{options}, std::invalid_argument);
    }
}

}  // namespace
}  // namespace kadro
