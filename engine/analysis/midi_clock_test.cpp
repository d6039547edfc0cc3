// The MIDI clock on the live tracker's grid: the pulses of a click track through the live
// follower (their spacing, the beat pulses on the clicks), 24 pulses a beat while the grid
// moves, start and stop with the lock, late pulses, and bad options.

#include "analysis/midi_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "analysis/live_follower.h"
#include "testing/test_support.h"

namespace kadro {
namespace {

using Kind = MidiClockEvent::Kind;

constexpr float rate = 22050.0f;

// A locked grid with its latest beat at `last` and the predicted ones after it.
LiveBeatUpdate steadyGrid(double last, double period, bool locked = true) {
    LiveBeatUpdate grid;
    grid.locked = locked;
    grid.period = period;
    grid.bpm = 60.0 / period;
    grid.lastBeat = last;
    grid.predicted = LiveBeatUpdate::predictedCount;
    for (std::size_t i = 0; i < grid.predicted; ++i) {
        grid.next[i] = {last + static_cast<double>(i + 1) * period, 1.0f};
    }
    return grid;
}

std::vector<MidiClockEvent> collect(MidiClock& clock, double from, double to) {
    const auto events = clock.events(from, to);
    return {events.begin(), events.end()};
}

std::vector<double> clockTimes(const std::vector<MidiClockEvent>& events, bool beatsOnly) {
    std::vector<double> times;
    for (const auto& e : events) {
        if (e.kind == Kind::clock && (!beatsOnly || e.beat)) {
            times.push_back(e.time);
        }
    }
    return times;
}

// Every beat pulse is followed by 23 pulses before the next one.
void expectWholeBeats(const std::vector<MidiClockEvent>& events) {
    int since = -1;
    for (const auto& e : events) {
        if (e.kind != Kind::clock) {
            continue;
        }
        if (e.beat) {
            if (since >= 0) {
                EXPECT_EQ(since, MidiClock::pulsesPerBeat - 1) << "at " << e.time;
            }
            since = 0;
        } else if (since >= 0) {
            ++since;
        }
    }
}

double distanceToBeat(double time, double offset, double period) {
    return std::abs(std::remainder(time - offset, period));
}

struct ClickCase {
    const char* name;
    double bpm;
    std::size_t block;
    double offset;  // seconds, of the first click
};

class MidiClockOnClicks : public ::testing::TestWithParam<ClickCase> {};

// The follower's tracker hears the clicks; after each block the clock is asked for the
// pulses of the next block's length, as a sender does that plays them while the next
// block is recorded. The clock must keep 24 even pulses a beat, each beat's first on its
// click.
TEST_P(MidiClockOnClicks, PulsesEvenlyWithTheBeatPulseOnTheClick) {
    const ClickCase& c = GetParam();
    const double period = 60.0 / c.bpm;
    const auto audio = testing::clickTrack(c.bpm, 16.0, rate, c.offset);
    LiveFollower follower({.sampleRate = rate,
                           .maxBlock = c.block,
                           .followBeats = true,
                           .syncMethod = BeatSyncMethod::tracker,
                           .recordTriggers = false});
    follower.prepare();
    MidiClock clock;
    std::vector<MidiClockEvent> events;
    double sent = 0.0;
    const std::span<const float> samples(audio);
    for (std::size_t at = 0; at + c.block <= samples.size(); at += c.block) {
        const auto& report = follower.process(samples.subspan(at, c.block));
        clock.update(report.tracking);
        const double end = follower.streamTime();
        const double until = end + static_cast<double>(c.block) / rate;
        const auto window = collect(clock, sent, until);
        events.insert(events.end(), window.begin(), window.end());
        sent = until;
    }
    ASSERT_FALSE(events.empty()) << "the clock never started";
    EXPECT_EQ(events.front().kind, Kind::start);
    const double started = events.front().time;
    EXPECT_LT(started, 6.0);
    expectWholeBeats(events);

    // After two beats to settle, every spacing within a millisecond of the tempo's.
    const auto pulses = clockTimes(events, false);
    double widest = 0.0;
    for (std::size_t i = 1; i < pulses.size(); ++i) {
        if (pulses[i - 1] >= started + 2.0 * period) {
            widest = std::max(widest, std::abs(pulses[i] - pulses[i - 1] - period / 24.0));
        }
    }
    EXPECT_LT(widest, 0.001);
    double farthest = 0.0;
    for (double beat : clockTimes(events, true)) {
        if (beat >= started + 2.0 * period) {
            farthest = std::max(farthest, distanceToBeat(beat, c.offset, period));
        }
    }
    EXPECT_LT(farthest, 0.005);
    std::printf("spacing within %.3f ms of %.3f ms; beat pulses within %.3f ms of the clicks\n",
                widest * 1000.0, period / 24.0 * 1000.0, farthest * 1000.0);
}

INSTANTIATE_TEST_SUITE_P(ClickTracks, MidiClockOnClicks,
                         ::testing::Values(ClickCase{"bpm120_block256", 120.0, 256, 0.25},
                                           ClickCase{"bpm120_block1024", 120.0, 1024, 0.1},
                                           ClickCase{"bpm95_block512", 95.0, 512, 0.3},
                                           ClickCase{"bpm174_block128", 174.0, 128, 0.0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct MoveCase {
    const char* name;
    double shift;      // beats the grid moves by at 4 s
    double newPeriod;  // seconds, the grid's period from then on
};

class MidiClockOnMovingGrid : public ::testing::TestWithParam<MoveCase> {};

// A grid that jumps (a phase correction, a tempo step): the pulses stay 24 a beat, no
// spacing changes by more than the limit, and the beat pulses reach the new grid.
TEST_P(MidiClockOnMovingGrid, WalksOntoTheNewGridWithoutDroppingPulses) {
    const MoveCase& c = GetParam();
    const double period = 0.5;
    const double moved = 4.0 + c.shift * period;
    MidiClock clock;
    std::vector<MidiClockEvent> events;
    const double step = 0.01;
    for (double t = 0.0; t < 10.0; t += step) {
        // The grid as a tracker reports it after a block ending at t.
        if (t < 4.0) {
            const double last = std::floor(t / period) * period;
            clock.update(steadyGrid(last, period));
        } else {
            const double last = moved + std::floor((t - moved) / c.newPeriod) * c.newPeriod;
            clock.update(steadyGrid(last, c.newPeriod));
        }
        const auto window = collect(clock, t, t + step);
        events.insert(events.end(), window.begin(), window.end());
    }
    expectWholeBeats(events);
    // No spacing strays from the tempo's by more than a quarter (the old tempo's or the
    // new one's).
    const auto pulses = clockTimes(events, false);
    const double shortest = 0.75 * std::min(period, c.newPeriod) / 24.0 - 1e-9;
    const double longest = 1.25 * std::max(period, c.newPeriod) / 24.0 + 1e-9;
    for (std::size_t i = 1; i < pulses.size(); ++i) {
        const double spacing = pulses[i] - pulses[i - 1];
        EXPECT_GE(spacing, shortest) << "at " << pulses[i];
        EXPECT_LE(spacing, longest) << "at " << pulses[i];
    }
    // From two beats after the move on, the beat pulses are on the new grid.
    for (double beat : clockTimes(events, true)) {
        if (beat > moved + 2.0 * std::max(period, c.newPeriod) + 0.5) {
            EXPECT_LT(distanceToBeat(beat, moved, c.newPeriod), 1e-6) << "beat pulse at " << beat;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Moves, MidiClockOnMovingGrid,
                         ::testing::Values(MoveCase{"quarterBeatLater", 0.25, 0.5},
                                           MoveCase{"quarterBeatEarlier", -0.25, 0.5},
                                           MoveCase{"halfBeat", 0.5, 0.5},
                                           MoveCase{"tempo120to126", 0.0, 60.0 / 126.0},
                                           MoveCase{"tempo120to100AndShift", 0.1, 0.6}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MidiClock, StartsOnABeatStopsWithTheLockAndStartsAgainOnABeat) {
    MidiClock clock;
    const double period = 0.5;
    // Not locked: nothing at all.
    clock.update(steadyGrid(0.0, period, false));
    EXPECT_TRUE(collect(clock, 0.0, 2.0).empty());
    // Locked at 2 s: start and the beat pulse on the first beat at or after the window.
    clock.update(steadyGrid(2.0, period));
    auto events = collect(clock, 2.1, 3.0);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Kind::start);
    EXPECT_EQ(events[1].kind, Kind::clock);
    EXPECT_TRUE(events[1].beat);
    EXPECT_DOUBLE_EQ(events[1].time, 2.5);
    EXPECT_TRUE(clock.running());
    // The lock goes: stop first, the pulses carry on.
    clock.update(steadyGrid(2.5, period, false));
    events = collect(clock, 3.0, 3.6);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Kind::stop);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const auto& e) { return e.kind == Kind::clock; }),
              static_cast<long>(events.size() - 1));
    EXPECT_FALSE(clock.running());
    // The lock is back: the start comes right before the next beat pulse.
    clock.update(steadyGrid(3.5, period));
    events = collect(clock, 3.6, 4.6);
    const auto start = std::find_if(events.begin(), events.end(),
                                    [](const auto& e) { return e.kind == Kind::start; });
    ASSERT_NE(start, events.end());
    ASSERT_NE(start + 1, events.end());
    EXPECT_TRUE((start + 1)->beat);
    EXPECT_DOUBLE_EQ((start + 1)->time, 4.0);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const auto& e) { return e.kind == Kind::start; }),
              1);
}

TEST(MidiClock, LatePulsesComeAtTheWindowStartInOrder) {
    MidiClock clock;
    clock.update(steadyGrid(1.0, 0.5));
    ASSERT_FALSE(collect(clock, 1.0, 1.2).empty());
    // A window asked for late: the pulses it missed come at once, never before `from`.
    const auto events = collect(clock, 1.6, 1.7);
    ASSERT_FALSE(events.empty());
    double previous = 1.6;
    for (const auto& e : events) {
        EXPECT_GE(e.time, previous);
        previous = e.time;
    }
}

TEST(MidiClock, CapsTheEventsOfOneCallAndGivesTheRestNext) {
    MidiClock clock({.capacity = 24});
    clock.update(steadyGrid(0.0, 0.5));
    const auto first = collect(clock, 0.0, 10.0);
    EXPECT_LE(first.size(), 24u);
    const auto next = collect(clock, 0.0, 10.0);
    ASSERT_FALSE(next.empty());
    EXPECT_GT(next.front().time, first.back().time);
}

TEST(MidiClock, RejectsOptionsOutOfRange) {
    for (const MidiClockOptions& options :
         {MidiClockOptions{.maxSpacingChange = 0.0}, MidiClockOptions{.maxSpacingChange = 1.5},
          MidiClockOptions{.capacity = 23}}) {
        EXPECT_THROW(MidiClock{options}, std::invalid_argument);
    }
}

}  // namespace
}  // namespace kadro
