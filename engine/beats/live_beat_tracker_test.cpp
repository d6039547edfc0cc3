// LiveBeatTracker on generated material with known beats: where its beats land, how soon
// it locks, how it follows steps in tempo and breaks, its tempo to the hundredth, and
// that processing allocates nothing.

#include "beats/live_beat_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/allocation_counting/counting_allocator.h"

namespace kadro {
namespace {

// A song made in code: beats at known times, a kick on every beat (or a click), and
// something between the beats.
struct Song {
    std::vector<float> samples;
    // Kept in ascending order and without the beats that fall in a silent stretch; offsetToNearest
    // relies on that order.
    std::vector<double> beats;  // seconds
};

struct Segment {
    double bpm;
    double seconds;
};

enum class Voice { click, kickAndHat, loudOffBeats, swing };

// Beats from `start` on, segment after segment; stretches of `silences` (from, to) are
// left silent.
Song makeSong(float rate, Voice voice, std::vector<Segment> segments, double start = 0.0,
              std::vector<std::pair<double, double>> silences = {}) {
    double total = start;
    for (const auto& s : segments) {
        total += s.seconds;
    }
    Song song;
    // Half a second beyond the last segment lets its final hits ring out: 30 s at 22050 Hz give
    // 30.5 * 22050 = 672525 samples.
    song.samples.assign(static_cast<std::size_t>((total + 0.5) * rate), 0.0f);
    // The fixed seed gives the hats the same noise in every call, so a test sees the same song on
    // each run.
    std::mt19937 random(11);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const auto silent = [&](double t) {
        return std::any_of(silences.begin(), silences.end(),
                           [t](const auto& s) { return t >= s.first && t < s.second; });
    };
    // Mixes one sound into the song by adding, so that a kick still ringing and a hat can overlap.
    // Silence is decided by the onset alone: a hit that starts just before a silent stretch rings
    // on into it. The loop also stops at the end of the samples, which cuts a late hit short
    // instead of writing past them.
    auto hit = [&](double at, double length, auto&& sound) {
        if (silent(at)) {
            return;
        }
        const auto first = static_cast<std::size_t>(std::llround(at * rate));
        for (std::size_t i = 0;
             i < static_cast<std::size_t>(length * rate) && first + i < song.samples.size(); ++i) {
            song.samples[first + i] += sound(static_cast<double>(i) / rate);
        }
    };
    // A kick: a falling sine with the beater's click on top.
    const auto kick = [](double t) {
        const double f = 50.0 + 100.0 * std::exp(-t * 30.0);
        // The sine starts from zero, so the beater supplies the sharp onset: 2 ms of a 3 kHz
        // cosine, six cycles, starting at its full 0.4 and faded to about a twentieth when it is
        // cut off.
        const double beater = t < 0.002 ? 0.4 * std::cos(2.0 * std::numbers::pi * 3000.0 * t) : 0.0;
        return static_cast<float>(0.8 * std::exp(-t * 12.0) *
                                      std::sin(2.0 * std::numbers::pi * f * t) +
                                  beater * std::exp(-t * 1500.0));
    };
    // A hat: noise without its lows (the difference of successive noise samples).
    const auto hat = [&](double level) {
        // The level is copied because the returned generator outlives this call, while the noise
        // source lives in makeSong and can be referred to. The previous sample belongs to one hit
        // and starts from zero.
        return [&, level, previous = 0.0f](double t) mutable {
            const float n = noise(random);
            const float high = 0.5f * (n - previous);
            previous = n;
            return static_cast<float>(level * std::exp(-t * 80.0)) * high;
        };
    };
    const auto click = [](double t) {
        return static_cast<float>(0.8 * std::exp(-t * 3000.0) * std::cos(2000.0 * t));
    };
    double at = start;
    for (const auto& segment : segments) {
        const double beat = 60.0 / segment.bpm;
        // The next segment starts on the beat at which this one runs out, which can lie past its
        // nominal length: 16 s at 100 BPM hold 27 beats of 0.6 s, so the new tempo begins at 16.2
        // s and no beat is cut short.
        const double end = at + segment.seconds;
        // Beat times are summed, so the last sum can fall a hair short of the end; the margin
        // keeps that from adding a beat too many.
        for (; at < end - 1e-9; at += beat) {
            // Only the beat itself is judged here. An off-beat sound is judged by its own time in
            // hit, so a silent stretch can take a hat and leave its beat listed.
            if (!silent(at)) {
                song.beats.push_back(at);
            }
            switch (voice) {
                case Voice::click:
                    hit(at, 0.01, click);
                    break;
                case Voice::kickAndHat:
                    hit(at, 0.25, kick);
                    hit(at + beat / 2.0, 0.05, hat(0.2));
                    break;
                case Voice::loudOffBeats:
                    // The strongest onsets are the off-beats; the beat is only a soft kick.
                    hit(at, 0.25, [&](double t) { return 0.5f * kick(t); });
                    hit(at + beat / 2.0, 0.08, hat(0.9));
                    break;
                case Voice::swing:
                    hit(at, 0.25, kick);
                    // The hat falls on the last third of the beat: at 100 BPM, 0.4 s into a beat
                    // of 0.6 s.
                    hit(at + beat * 2.0 / 3.0, 0.05, hat(0.35));
                    break;
            }
        }
    }
    return song;
}

double offsetToNearest(const std::vector<double>& beats, double t);

struct Tracked {
    std::vector<double> beats;  // the tracker's beats on the music, as placed
    std::vector<double> bpms;   // its tempo after each beat
    // Infinity stands for a tracker that never locked, so an upper limit on the lock time fails
    // for it without a separate check.
    double firstLock = std::numeric_limits<double>::infinity();
    LiveBeatUpdate last;
};

Tracked track(const Song& song, float rate, std::size_t block = 512,
              LiveBeatTrackerOptions options = {}) {
    LiveBeatTracker tracker(options);
    tracker.prepare(rate, block);
    Tracked run;
    for (std::size_t at = 0; at < song.samples.size(); at += block) {
        const std::size_t n = std::min(block, song.samples.size() - at);
        const LiveBeatUpdate& update =
            tracker.process(std::span<const float>(song.samples.data() + at, n));
        // Keeps only the newest beat of a block. That is enough here, as even 4096 samples at
        // 22050 Hz last 0.19 s, less than the shortest beat in these tests, 0.34 s at 174 BPM.
        if (update.newBeats > 0) {
            run.beats.push_back(tracker.recentBeats().back());
            run.bpms.push_back(update.bpm);
        }
        // The lock is timed at the end of the block that brought it, so it can read late by up to
        // one block. A finite value means it has been noted already.
        if (update.locked && !std::isfinite(run.firstLock)) {
            run.firstLock = tracker.streamTime();
        }
        run.last = update;
    }
    return run;
}

// Distance from `t` to the nearest of `beats` (sorted), signed (positive: late).
double offsetToNearest(const std::vector<double>& beats, double t) {
    // The nearest beat is either the first one not before t or the one preceding it. For beats at
    // 0.5 and 1.0 and t = 1.02 there is no next beat, and the previous one gives +0.02. With no
    // beats at all the result stays infinite and so fails every tolerance.
    const auto next = std::lower_bound(beats.begin(), beats.end(), t);
    double best = std::numeric_limits<double>::infinity();
    if (next != beats.end()) {
        best = t - *next;
    }
    if (next != beats.begin() && std::fabs(t - *(next - 1)) < std::fabs(best)) {
        best = t - *(next - 1);
    }
    return best;
}

// Share of the tracker's beats in [from, to) within `tolerance` of a beat of the song.
double shareOnTheBeat(const Tracked& run, const Song& song, double from, double to,
                      double tolerance = 0.025) {
    // The share is taken of the beats the tracker placed, not of the song's. With none placed in
    // the range it is 0, so a silent tracker fails the lower limits below.
    int in = 0;
    int all = 0;
    for (const double t : run.beats) {
        if (t < from || t >= to) {
            continue;
        }
        ++all;
        in += std::fabs(offsetToNearest(song.beats, t)) <= tolerance ? 1 : 0;
    }
    return all > 0 ? static_cast<double>(in) / all : 0.0;
}

TEST(LiveBeatTrackerTest, BeatsLandOnTheBeatOfGeneratedMaterial) {
    constexpr float rate = 22050.0f;
    struct Case {
        const char* name;
        Voice voice;
        std::vector<Segment> segments;
        double start;  // leading silence
    };
    const std::vector<Case> cases = {
        {"click track 120", Voice::click, {{120.0, 30.0}}, 0.0},
        {"kick on the beat, hats on the off-beat, 128", Voice::kickAndHat, {{128.0, 30.0}}, 0.0},
        {"the off-beats louder than the beat, 124", Voice::loudOffBeats, {{124.0, 30.0}}, 0.0},
        {"swung hats, 100", Voice::swing, {{100.0, 30.0}}, 0.0},
        {"three seconds of silence first, 110", Voice::kickAndHat, {{110.0, 25.0}}, 3.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Song song = makeSong(rate, c.voice, c.segments, c.start);
        const Tracked run = track(song, rate);
        // Locked within four seconds of music, and from then on on the beat.
        EXPECT_LE(run.firstLock - c.start, 4.0);
        // Counting starts two seconds after the latest lock allowed above, and 1e9 means to the
        // end. For the click track about 48 beats are left, of which 0.95 lets two be off but not
        // three.
        EXPECT_GE(shareOnTheBeat(run, song, c.start + 6.0, 1e9), 0.95);
        EXPECT_TRUE(run.last.locked);
        EXPECT_NEAR(run.last.bpm, c.segments.back().bpm, 0.05);
    }
}

TEST(LiveBeatTrackerTest, FollowsStepsInTempoWithinTwoSeconds) {
    constexpr float rate = 22050.0f;
    struct Case {
        double from;
        double to;
    };
    // A small step up, a large one down and a large one up; the last leads to 5/4 of the old
    // tempo.
    for (const Case c : {Case{120.0, 126.0}, Case{120.0, 90.0}, Case{100.0, 125.0}}) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        const Song song = makeSong(rate, Voice::kickAndHat, {{c.from, 16.0}, {c.to, 16.0}});
        const Tracked run = track(song, rate);
        EXPECT_GE(shareOnTheBeat(run, song, 6.0, 16.0), 0.95);
        // The first tempo is judged up to the step at about 16 s and the second from 18 s on,
        // which leaves the tracker two seconds in which its beats are not judged.
        EXPECT_GE(shareOnTheBeat(run, song, 18.0, 1e9), 0.95);
        EXPECT_NEAR(run.last.bpm, c.to, 0.1);
    }
}

// Beats run every 0.5 s, and those from 12.0 to 15.5 are silenced. The test feeds the tracker
// itself rather than through track, because it has to look at the state in the middle of the
// break.
TEST(LiveBeatTrackerTest, ABreakOfSilenceKeepsTheGridAndRelocks) {
    constexpr float rate = 22050.0f;
    const Song song = makeSong(rate, Voice::kickAndHat, {{120.0, 30.0}}, 0.0, {{12.0, 16.0}});
    LiveBeatTracker tracker;
    tracker.prepare(rate, 512);
    bool lockedInTheBreak = false;
    double predictedAfterBreak = 0.0;
    std::vector<double> beatsAfter;
    for (std::size_t at = 0; at < song.samples.size(); at += 512) {
        const std::size_t n = std::min<std::size_t>(512, song.samples.size() - at);
        const auto& update = tracker.process(std::span<const float>(song.samples.data() + at, n));
        const double now = tracker.streamTime();
        if (now > 14.0 && now < 15.9) {
            lockedInTheBreak = lockedInTheBreak || update.locked;
            // Overwritten by each block, so what remains comes from the last one ending before
            // 15.9 s, at about 15.88 s. The next beat of a grid that held its tempo is then 16.0,
            // the first one listed again in song.beats.
            predictedAfterBreak = update.next[0].time;
        }
        if (update.newBeats > 0 && now > 16.0) {
            beatsAfter.push_back(tracker.recentBeats().back());
        }
    }
    // The grid carried on through the break at the tempo of before: its predictions
    // there still fall on the song's beats.
    EXPECT_TRUE(lockedInTheBreak);
    EXPECT_LE(std::fabs(offsetToNearest(song.beats, predictedAfterBreak)), 0.005);
    ASSERT_FALSE(beatsAfter.empty());
    EXPECT_LE(beatsAfter.front(), 17.0);
    for (const double t : beatsAfter) {
        EXPECT_LE(std::fabs(offsetToNearest(song.beats, t)), 0.025) << t;
    }
}

TEST(LiveBeatTrackerTest, AMetronomeReadsItsTempoToTheHundredth) {
    constexpr float rate = 22050.0f;
    // At 22050 Hz, 120 BPM puts the clicks exactly 11025 samples apart. The other two tempos give
    // fractions, about 14149.7 and 7603.4 samples, so their clicks are rounded to the nearest
    // sample and the tracker has to average that out.
    for (const double bpm : {120.0, 93.5, 174.0}) {
        SCOPED_TRACE(bpm);
        const Song song = makeSong(rate, Voice::click, {{bpm, 120.0}});
        const Tracked run = track(song, rate);
        EXPECT_NEAR(run.last.bpm, bpm, 0.02);
        // The predictions lie on the metronome's beats, without drift, to the end.
        ASSERT_EQ(run.last.predicted, LiveBeatUpdate::predictedCount);
        for (std::size_t i = 0; i < run.last.predicted; ++i) {
            const double t = run.last.next[i].time;
            const double beat = 60.0 / bpm;
            // The first click is at 0, so the beats are the multiples of the beat length. Rounding
            // to the nearest multiple also works for predictions past the end of the song, where
            // song.beats has no entry.
            EXPECT_NEAR(t, std::round(t / beat) * beat, 0.002) << i;
        }
    }
}

TEST(LiveBeatTrackerTest, OtherRatesAndBlockSizes) {
    for (const float rate : {22050.0f, 48000.0f}) {
        // Together with the rates these blocks last from 1.3 ms (64 samples at 48000 Hz) to 186 ms
        // (4096 at 22050 Hz), under the same limits for all.
        for (const std::size_t block : {std::size_t{64}, std::size_t{4096}}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, blocks of " + std::to_string(block));
            const Song song = makeSong(rate, Voice::kickAndHat, {{126.0, 20.0}});
            const Tracked run = track(song, rate, block);
            EXPECT_GE(shareOnTheBeat(run, song, 6.0, 1e9), 0.95);
            // A drum loop of 20 s reads to a tenth of a BPM (the metronome of two minutes,
            // above, to a hundredth).
            EXPECT_NEAR(run.last.bpm, 126.0, 0.1);
        }
    }
}

TEST(LiveBeatTrackerTest, SilenceNoiseAndFaultySamplesLockNothing) {
    constexpr float rate = 22050.0f;
    std::vector<float> silence(static_cast<std::size_t>(20 * rate), 0.0f);
    std::vector<float> faulty = silence;
    // The step is odd, so the faulty samples alternate: infinity at 0, NaN at 97, infinity at 194
    // and so on, with zeros between them.
    for (std::size_t i = 0; i < faulty.size(); i += 97) {
        faulty[i] = i % 2 ? std::numeric_limits<float>::quiet_NaN()
                          : std::numeric_limits<float>::infinity();
    }
    // A steady tone is loud but has no onsets after its start, so level alone must not produce a
    // lock.
    std::vector<float> tone(silence.size());
    for (std::size_t i = 0; i < tone.size(); ++i) {
        tone[i] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f *
                                  static_cast<float>(i) / rate);
    }
    for (const auto* samples : {&silence, &faulty, &tone}) {
        LiveBeatTracker tracker;
        tracker.prepare(rate, 1024);
        bool locked = false;
        for (std::size_t at = 0; at < samples->size(); at += 1024) {
            // Once a lock has been seen, the || no longer calls process; by then the expectation
            // below is bound to fail anyway.
            locked = locked || tracker
                                   .process(std::span<const float>(
                                       samples->data() + at,
                                       std::min<std::size_t>(1024, samples->size() - at)))
                                   .locked;
        }
        EXPECT_FALSE(locked);
        EXPECT_EQ(tracker.update().predicted, 0u);
    }
}

TEST(LiveBeatTrackerTest, ResetStartsOverAndUnpreparedDoesNothing) {
    constexpr float rate = 22050.0f;
    LiveBeatTracker unprepared;
    const std::vector<float> some(1000, 0.5f);
    EXPECT_FALSE(unprepared.process(some).locked);
    EXPECT_EQ(unprepared.streamTime(), 0.0);

    const Song song = makeSong(rate, Voice::click, {{120.0, 12.0}});
    LiveBeatTracker tracker;
    tracker.prepare(rate, 512);
    // Returns the update by value, so the first result is still there to compare after the reset
    // and the second run.
    const auto feed = [&] {
        for (std::size_t at = 0; at < song.samples.size(); at += 512) {
            tracker.process(std::span<const float>(
                song.samples.data() + at, std::min<std::size_t>(512, song.samples.size() - at)));
        }
        return tracker.update();
    };
    const LiveBeatUpdate first = feed();
    tracker.reset();
    EXPECT_EQ(tracker.streamTime(), 0.0);
    EXPECT_FALSE(tracker.update().locked);
    const LiveBeatUpdate second = feed();
    EXPECT_TRUE(second.locked);
    // Both runs get the same samples in the same blocks, so anything of the first run that
    // survived the reset would show as a difference. The comparison allows only a few units in the
    // last place.
    EXPECT_DOUBLE_EQ(first.bpm, second.bpm);
    EXPECT_DOUBLE_EQ(first.lastBeat, second.lastBeat);
}

// A stretch that went by unheard: the tracker starts over after it, on the stream's clock.
TEST(LiveBeatTrackerTest, SkippingAGapKeepsTheStreamsClock) {
    constexpr float rate = 22050.0f;
    const Song song = makeSong(rate, Voice::click, {{120.0, 40.0}});
    LiveBeatTracker tracker;
    tracker.prepare(rate, 512);
    const auto gapStart = static_cast<std::size_t>(10.0 * rate);
    // The gap ends between the beats at 21.0 and 21.5, so a tracker that restarted its clock or
    // its grid at the gap could not land on the beats by chance. At 22050 Hz, 21.3 s are a whole
    // 469665 samples, which is why the clock can be compared so closely.
    const auto gapEnd = static_cast<std::size_t>(21.3 * rate);
    std::vector<double> beats;
    for (std::size_t at = 0; at < song.samples.size();) {
        if (at == gapStart) {
            tracker.skip(static_cast<int64_t>(gapEnd - gapStart));
            at = gapEnd;
            EXPECT_NEAR(tracker.streamTime(), 21.3, 1e-9);
            EXPECT_FALSE(tracker.update().locked);
            continue;
        }
        // The block before the gap is cut to end exactly at gapStart: 430 blocks of 512 reach
        // sample 220160, and the next takes 340 to reach 220500. With full blocks the comparison
        // above would never match and the gap would not be skipped.
        const std::size_t n = std::min<std::size_t>(
            512,
            std::min(song.samples.size(), at < gapStart ? gapStart : song.samples.size()) - at);
        const auto& update = tracker.process(std::span<const float>(song.samples.data() + at, n));
        at += n;
        if (update.newBeats > 0 && at > gapEnd) {
            beats.push_back(tracker.recentBeats().back());
        }
    }
    // After the gap come 37 beats, from 21.5 to 39.5 s. Asking for 20 leaves room for the lock,
    // and keeps the loop below from passing on an empty list.
    ASSERT_GE(beats.size(), 20u);
    EXPECT_LE(beats.front(), 21.3 + 4.0);
    for (const double t : beats) {
        EXPECT_LE(std::fabs(offsetToNearest(song.beats, t)), 0.002) << t;
    }
    EXPECT_NEAR(tracker.update().bpm, 120.0, 0.02);
}

TEST(LiveBeatTrackerTest, OptionsOutOfRangeAreRefused) {
    struct Case {
        const char* name;
        void (*change)(LiveBeatTrackerOptions&);
    };
    const Case cases[] = {
        {"range upside down", [](LiveBeatTrackerOptions& o) { o.minBPM = 210.0f; }},
        {"range below 20", [](LiveBeatTrackerOptions& o) { o.minBPM = 10.0f; }},
        {"preferred outside", [](LiveBeatTrackerOptions& o) { o.preferredBPM = 40.0f; }},
        {"no prior spread", [](LiveBeatTrackerOptions& o) { o.priorOctaves = 0.0f; }},
        {"short window", [](LiveBeatTrackerOptions& o) { o.tempoWindowSeconds = 1.0; }},
        {"warm-up longer than the window",
         [](LiveBeatTrackerOptions& o) { o.warmUpSeconds = 7.0; }},
        {"decay of 1", [](LiveBeatTrackerOptions& o) { o.combDecay = 1.0; }},
        {"negative low band", [](LiveBeatTrackerOptions& o) { o.lowBandWeight = -1.0; }},
        {"switch below 1", [](LiveBeatTrackerOptions& o) { o.phaseSwitchRatio = 0.5; }},
        {"lag of 30 frames", [](LiveBeatTrackerOptions& o) { o.attackLagFrames = 30.0; }},
        {"run of 1", [](LiveBeatTrackerOptions& o) { o.fitBeats = 1; }},
        {"hold of NaN", [](LiveBeatTrackerOptions& o) { o.holdSeconds = std::nan(""); }},
    };
    for (const auto& c : cases) {
        // Each case starts from fresh defaults, so the one field it changes must be what is
        // refused.
        LiveBeatTrackerOptions options;
        c.change(options);
        EXPECT_THROW(LiveBeatTracker{options}, std::invalid_argument) << c.name;
    }
    // The default options are accepted; here it is prepare that must refuse the rate or the block
    // length.
    LiveBeatTracker tracker;
    EXPECT_THROW(tracker.prepare(1000.0, 512), std::invalid_argument);
    EXPECT_THROW(tracker.prepare(22050.0, 0), std::invalid_argument);
    EXPECT_THROW(tracker.prepare(std::nan(""), 512), std::invalid_argument);
}

TEST(LiveBeatTrackerTest, ProcessingAllocatesNothing) {
    constexpr float rate = 22050.0f;
    const Song song = makeSong(rate, Voice::kickAndHat, {{118.0, 40.0}});
    LiveBeatTracker tracker;
    tracker.prepare(rate, 512);
    std::size_t allocations = 0;
    // Blocks of every size up to the longest, and longer ones, which it takes in pieces.
    std::size_t at = 0;
    std::size_t size = 1;
    while (at < song.samples.size()) {
        const std::size_t n = std::min(size, song.samples.size() - at);
        // The count is read right before and after process, so what the song and the test allocate
        // is left out.
        const std::size_t before = kadro::testing::allocationsOnThisThread();
        tracker.process(std::span<const float>(song.samples.data() + at, n));
        allocations += kadro::testing::allocationsOnThisThread() - before;
        at += n;
        // The sizes run 1, 38, 75 and so on up to 1518, then start again at 55, going well past
        // the 512 given to prepare.
        size = size % 1500 + 37;
    }
    // Without a lock the run would not have exercised the work done while locked, and the count of
    // zero would say less.
    EXPECT_TRUE(tracker.update().locked);
    EXPECT_EQ(allocations, 0u);
}

}  // namespace
}  // namespace kadro
