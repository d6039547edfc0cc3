#pragma once
// SessionLead: how Kadro leads a shared beat session (an Ableton Link session) with the
// live beat tracker's grid, apart from the session itself so that it can be checked
// without a network.
//
// Leading: the tracker's tempo becomes the session's tempo, pivoting at the present so
// that the beat count runs on, by steps of at most maxTempoChange of the tempo, at most
// once every correctionInterval (a peer learns of a change a broadcast later, and its
// beat count steps by that delay times the change: 1 ms at the defaults); the beats are
// kept on the tracked ones by small shifts of its beat/time mapping (a peer bridging an
// external clock, which Link's forceBeatAtTime is for). Each shift moves the session by a
// fraction of the error and by at most maxCorrectionStep, at most once every
// correctionInterval, so that other peers see the beats drift onto the grid instead of
// jumping; with the defaults the session moves at most 4 % faster or slower than the
// tempo while it catches up. Only the first lock after the lead starts moves the session
// at once: the next tracked beat becomes the first beat of a bar (phase 0 of the quantum),
// and the transport starts there. Later locks (after a break) catch up by shifts as well.
// The transport (start/stop) plays while the tracker is locked.
//
// Following: nothing is changed in the session (not its tempo, not its beats, not its
// transport); the lead only measures how far the tracked beats are from the session's.
//
// Times are seconds on the session's host clock; a stream time t (seconds since the
// stream started) is heard at host time t + hostOffset.
//
// Threads: one thread at a time, normally the stream's; no allocation, no lock.

#include <cstddef>

#include "beats/live_beat_tracker.h"

namespace kadro {

struct SessionLeadOptions {
    // Beats a bar, the session's quantum; 1 ... 16. Default 4.
    double quantum = 4.0;
    // Whether to follow the session instead of leading it. Default false.
    bool follow = false;
    // Seconds from a block's processing to its sound at the output, added to every host
    // time given to the session (the session's beats are when they are heard); finite,
    // 0 or more. Default 0 (nothing is played out; the stream's host times are already
    // the times its sounds were heard).
    double outputLatency = 0.0;
    // Seconds, the largest shift of the session's beats at one correction; above 0, at
    // most 0.05. Default 0.002, below the 3 ms that Link's own test plan allows between
    // two peers' beats.
    double maxCorrectionStep = 0.002;
    // Seconds of stream between two corrections; above 0. Default 0.05, the shortest
    // time between two of Link's broadcasts to the other peers, which would otherwise see
    // the shifts of several corrections at once.
    double correctionInterval = 0.05;
    // Fraction of the error a correction moves by (before the step limit); 0 < x <= 1.
    // Default 0.25.
    double correctionGain = 0.25;
    // Seconds, errors up to this are left alone; 0 or more. Default 0.0002.
    double deadband = 0.0002;
    // The largest change of the tempo at one step, as a fraction of it; 0 < x <= 1.
    // Default 0.02: 120 to 126 BPM in three steps, 0.15 s.
    double maxTempoChange = 0.02;
    // BPM, tempo differences up to this are not sent; 0 or more. Default 0.005.
    double tempoTolerance = 0.005;
};

// What the lead needs of a session: Link's session state, or a stand-in in tests.
class LeadSession {
  public:
    virtual ~LeadSession() = default;
    virtual double tempo() const = 0;
    virtual double beatAtTime(double hostTime, double quantum) const = 0;
    virtual double timeAtBeat(double beat, double quantum) const = 0;
    virtual void setTempo(double bpm, double hostTime) = 0;
    // Maps `beat` to `hostTime` by shifting the shared beats by less than half a quantum.
    virtual void forceBeatAtTime(double beat, double hostTime, double quantum) = 0;
    virtual bool isPlaying() const = 0;
    virtual void setIsPlaying(bool playing, double hostTime) = 0;
};

// What a step found.
struct SessionLeadStep {
    // Whether the session was changed (and should be committed).
    bool changed = false;
    // Whether the lead holds the session (leading, the tracker locked).
    bool leading = false;
    // Seconds from the session's nearest beat to the next tracked beat (positive: the
    // session's beat comes after it), before this step's correction; 0 without a grid.
    double phaseError = 0.0;
};

class SessionLead {
  public:
    // Throws std::invalid_argument for options out of their ranges.
    explicit SessionLead(SessionLeadOptions options = {});

    const SessionLeadOptions& options() const { return options_; }

    // Starts over: the next lock moves the session at once again.
    void reset();
    // Takes the tracker's update after the block that ends at `streamTime` and changes
    // `session` as the options say; `hostNow` is the present on the session's clock (where
    // a tempo change pivots, so that the beat count runs on without a step).
    SessionLeadStep step(const LiveBeatUpdate& tracking, double streamTime, double hostOffset,
                         double hostNow, LeadSession& session) noexcept;

  private:
    SessionLeadOptions options_;
    bool aligned_ = false;
    bool playing_ = false;
    double lastCorrection_ = 0.0;
    double lastTempoChange_ = 0.0;
};

}  // namespace kadro
