#pragma once
// MidiClock: MIDI beat clock (24 pulses a quarter note, start and stop) on the live beat
// tracker's grid, for a sender that puts the pulses on a MIDI output (the plug-in's
// MIDI port, an ALSA sequencer port of `kadro listen`). No I/O: it turns the tracker's
// updates into timed events, in seconds since the stream started.
//
// The pulses are not a free-running timer at the reported tempo: the pulse that opens
// each beat is aimed at a beat of the grid (the latest placed or a predicted one), and
// the pulses between two beats divide the time to the next one evenly, so that a
// receiver that counts 24 pulses a beat keeps its beats on the tracked ones. Exactly 24
// pulses go out per beat, whatever the grid does: when the grid moves (a tempo change, a
// phase correction) the spacing changes, by at most maxSpacingChange of a pulse at a
// time, instead of a pulse being dropped or doubled, and the beat pulses walk onto the
// new grid within a beat or two.
//
// Start goes out just before the beat pulse of the first beat after the tracker locks
// (a receiver starts on the first pulse after it) and again after every new lock; stop
// goes out when the lock is lost. The pulses carry on through a lost lock on the grid
// the tracker carries on with, so that receivers keep the tempo.
//
// Threads and allocation: one thread at a time; reset and the constructor allocate, the
// rest never allocates, locks or waits, so that a plug-in's run may call it.

#include <cstddef>
#include <span>
#include <vector>

#include "beats/live_beat_tracker.h"

namespace kadro {

struct MidiClockOptions {
    // How far, as a fraction of the tempo's pulse spacing, one spacing may differ from
    // the next while the pulses walk onto a moved grid; 0 < x <= 1. Default 0.25: a beat
    // pulse 6 pulses off (a quarter beat) lands on the grid after one beat.
    double maxSpacingChange = 0.25;
    // Events a single call of events() may return at most; at least 24. Default 1024, a
    // second at 400 BPM and more. The rest come on the next call.
    std::size_t capacity = 1024;
};

struct MidiClockEvent {
    enum class Kind {
        clock,  // 0xF8, timing clock
        start,  // 0xFA
        stop,   // 0xFC
    };
    Kind kind = Kind::clock;
    // Seconds since the stream started.
    double time = 0.0;
    // Clock only: whether this pulse opens a beat (the first of its 24).
    bool beat = false;
};

// The MIDI status byte of an event kind.
unsigned char midiStatus(MidiClockEvent::Kind kind);

class MidiClock {
  public:
    static constexpr int pulsesPerBeat = 24;

    // Throws std::invalid_argument for options out of their ranges.
    explicit MidiClock(MidiClockOptions options = {});

    const MidiClockOptions& options() const { return options_; }

    // Starts over: no grid, nothing sent.
    void reset();
    // Takes the tracker's grid after a block.
    void update(const LiveBeatUpdate& tracking) noexcept;
    // The events from `from` up to (not including) `to`, seconds since the stream started,
    // in order; windows are asked for one after the other (`from` is normally the
    // previous call's `to`). An event the grid would have placed before `from` (the grid
    // moved back) comes at `from`. Valid until the next call.
    std::span<const MidiClockEvent> events(double from, double to) noexcept;

    // Whether start has gone out and no stop since.
    bool running() const { return running_; }

  private:
    // The time the next pulse is aimed at, or a negative number when the grid has none
    // after `after`.
    double nextBeatTarget(double after, int remaining, double spacing) const;
    void push(MidiClockEvent event);

    MidiClockOptions options_;
    LiveBeatUpdate grid_;
    bool started_ = false;    // the pulses are going
    bool running_ = false;    // start sent, no stop since
    bool wantStart_ = false;  // a start goes out before the next beat pulse
    double lastPulse_ = 0.0;  // time of the latest pulse
    int pulsesInBeat_ = 0;    // pulses of the current beat sent (1 ... 24)
    std::vector<MidiClockEvent> out_;
};

}  // namespace kadro
