#pragma once
// LiveBeatTracker: follows the beats of live audio as it arrives, beat by beat, and
// predicts the coming ones, so that an action with a latency L can be fired L before a
// beat and land on it.
//
// It listens through the onset front end of the whole-recording tracker (the onset
// detector's merged spectral flux, one value per hop) and keeps the newest seconds of
// that envelope and of its lowest band. Every few frames the tempo is read from the
// envelope's autocorrelation under a prior over the perceptual range, held where the
// current period is still nearly as good (so the octave does not flap). Every frame a
// comb of decaying teeth, one beat period apart, is laid over the newest envelope at
// every phase: the phase whose teeth collect the most onset strength, the low band
// counted on top of the merged flux (kicks and bass mark the beat, hats and off-beat
// chords mark the half beats), says where the latest beat was. Old teeth weigh less, so
// when the evidence turns the phase turns within a few beats.
//
// Each beat the comb places is moved onto its attack: the sharpest rise of short-time
// energy in the samples the beat's flux frame covers. Where no clear attack stands out,
// the beat takes the median of the lags measured at the clear ones (a fixed lag would
// suit either sharp hits or soft attacks, not both). The tempo and the predicted beats
// come from a straight line through the latest beats of one unbroken run (their
// times against their numbers), so a steady metronome reads its tempo to a hundredth
// of a BPM; a beat far off the line (a change of tempo or phase) starts a new run.
//
// Through silence (a break) the grid carries on at the last tempo; when the music comes
// back the comb re-locks on it.
//
// Threads and allocation: prepare and reset allocate; process never allocates, locks or
// waits, and runs on one thread at a time. The update it returns stays valid until the
// next process, prepare or reset.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kadro {

struct LiveBeatTrackerOptions {
    // BPM, the tempo range the beat period is chosen from; 20 <= minBPM < maxBPM <= 400.
    // Defaults 60 and 200, as the whole-recording tracker's.
    float minBPM = 60.0f;
    float maxBPM = 200.0f;
    // BPM, centre of the tempo prior; within the range. Default 120.
    float preferredBPM = 120.0f;
    // Octaves, one standard deviation of the tempo prior; above 0. Default 1.
    float priorOctaves = 1.0f;
    // Seconds of envelope the tempo is read from; 2 ... 20. Default 6.
    double tempoWindowSeconds = 6.0;
    // Seconds of sounding music before the first tempo is read; 1 ... tempoWindowSeconds.
    // Default 1.2.
    double warmUpSeconds = 1.2;
    // Weight of each older comb tooth against the next newer one; 0 < x < 1. Default
    // 0.8: the beats of the last three seconds or so decide the phase.
    double combDecay = 0.8;
    // Weight of the lowest flux band in the comb, on top of the merged flux (each
    // relative to its own running level); 0 or more. Default 1.
    double lowBandWeight = 1.0;
    // How much more onset strength another phase of the comb must collect than the one
    // the beats so far expect before the grid moves to it; 1 or more. Default 1.5.
    double phaseSwitchRatio = 1.5;
    // Whether beats are moved onto the attack found in the samples; false places them
    // at their flux frame plus attackLagFrames. Default true.
    bool snapToAttacks = true;
    // Frames (hops), from a flux frame's start to the attack it responds to, used until
    // attacks have been measured (and always, without snapToAttacks); 0 ... 20. Default
    // 6, the whole-recording tracker's median on recorded music.
    double attackLagFrames = 6.0;
    // Beats, the longest run the tempo line is fitted through; 2 ... 64. Default 32.
    int fitBeats = 32;
    // Seconds of silence after which the tracker no longer claims a lock (the grid still
    // carries on at the last tempo); above 0. Default 8.
    double holdSeconds = 8.0;
};

// A coming beat and how sure the tracker is of it, 0 ... 1.
struct PredictedBeat {
    double time = 0.0;  // seconds since the stream started
    float confidence = 0.0f;
};

// Where the tracker stands after a block, and what changed in it.
struct LiveBeatUpdate {
    static constexpr std::size_t predictedCount = 4;

    // Whether the tracker holds a beat grid it believes: tempo read, beats placed on a
    // comb that clearly stands out, the music sounding (or silent for less than
    // holdSeconds).
    bool locked = false;
    // Tempo in BPM of the grid, from the tracked beats; 0 before the first.
    double bpm = 0.0;
    // Seconds, the beat period of the grid; 0 before the first.
    double period = 0.0;
    // Seconds since the stream started, of the latest beat the grid places (after the
    // latest beat placed on the music, when a break has the grid carry on); meaningless
    // before the first beat.
    double lastBeat = 0.0;
    // 0 ... 1, how clearly the comb's best phase stands out, smoothed over the beats.
    float confidence = 0.0f;
    // The next beats after the block's end; only `predicted` of them are valid.
    std::array<PredictedBeat, predictedCount> next{};
    std::size_t predicted = 0;
    // Beats the tracker placed on the music in this block (0 or, with long blocks, more).
    int newBeats = 0;
    // What changed in this block.
    bool tempoChanged = false;  // bpm differs from the previous block's
    bool phaseChanged = false;  // the grid moved more than a tenth of a beat
    bool lockChanged = false;
};

class LiveBeatTracker {
  public:
    // Throws std::invalid_argument for options out of their ranges.
    explicit LiveBeatTracker(LiveBeatTrackerOptions options = {});
    ~LiveBeatTracker();
    LiveBeatTracker(const LiveBeatTracker&) = delete;
    LiveBeatTracker& operator=(const LiveBeatTracker&) = delete;

    const LiveBeatTrackerOptions& options() const { return options_; }

    // Gets ready for blocks of at most `maxBlock` samples at `sampleRate` Hz, with the
    // onset front end's frame geometry at that rate (a hop of 200 and a frame of 2048
    // samples at 22050 Hz, scaled). Throws std::invalid_argument for a rate outside
    // 8000 ... 384000 Hz or a longest block below 1.
    void prepare(double sampleRate, std::size_t maxBlock);
    // Starts over at time 0, as freshly prepared. Does nothing before prepare.
    void reset();
    bool isPrepared() const { return state_ != nullptr; }

    // Takes the next block of mono samples (longer blocks than maxBlock are taken in
    // pieces; samples that are not finite count as 0). Before prepare, returns an
    // update with nothing tracked.
    const LiveBeatUpdate& process(std::span<const float> block) noexcept;
    // `samples` of the stream went by unheard (a gap longer than it pays to fill with
    // silence): the tracker starts over after them, its clock on the stream's. Allocates
    // nothing.
    void skip(int64_t samples) noexcept;
    const LiveBeatUpdate& update() const { return update_; }

    // Seconds of audio taken since the stream started.
    double streamTime() const;
    // The latest beats placed on the music (seconds since the stream started), oldest
    // first, at most fitBeats of them; valid until the next process.
    std::span<const double> recentBeats() const;

  private:
    struct State;
    LiveBeatTrackerOptions options_;
    std::unique_ptr<State> state_;
    LiveBeatUpdate update_;
};

}  // namespace kadro
