/*
 * Turns tracker updates into edits of a session's tempo, beat and transport. A step first measures
 * how far the session's beat lies from the next predicted one, and ends there when following or
 * not locked. The first locked step sets tempo, bar line and transport together; later ones nudge
 * tempo and beat in bounded steps spaced by stream time. After a lost lock the transport stops but
 * the alignment is kept, so a regained lock resumes on the existing bars.
 */
#include "link/session_lead.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kadro {

namespace {

// A grid needs a predicted beat and a finite, positive period, since step reads next[0] and may
// divide by the period.
bool hasGrid(const LiveBeatUpdate& tracking) {
    return tracking.predicted > 0 && tracking.period > 0.0 && std::isfinite(tracking.period) &&
           std::isfinite(tracking.next[0].time);
}

}  // namespace

SessionLead::SessionLead(SessionLeadOptions options) : options_(options) {
    const auto& o = options_;
    // Written as a negated range so that NaN, which fails both comparisons, is rejected too.
    if (!(o.quantum >= 1.0 && o.quantum <= 16.0)) {
        throw std::invalid_argument("SessionLead: quantum must be in 1 ... 16");
    }
    if (!(std::isfinite(o.outputLatency) && o.outputLatency >= 0.0)) {
        throw std::invalid_argument("SessionLead: outputLatency must be finite and 0 or more");
    }
    if (!(o.maxCorrectionStep > 0.0 && o.maxCorrectionStep <= 0.05)) {
        throw std::invalid_argument("SessionLead: maxCorrectionStep must be in (0, 0.05]");
    }
    if (!(o.correctionInterval > 0.0 && std::isfinite(o.correctionInterval))) {
        throw std::invalid_argument("SessionLead: correctionInterval must be above 0");
    }
    if (!(o.correctionGain > 0.0 && o.correctionGain <= 1.0)) {
        throw std::invalid_argument("SessionLead: correctionGain must be in (0, 1]");
    }
    if (!(o.maxTempoChange > 0.0 && o.maxTempoChange <= 1.0)) {
        throw std::invalid_argument("SessionLead: maxTempoChange must be in (0, 1]");
    }
    if (!(o.deadband >= 0.0 && std::isfinite(o.deadband))) {
        throw std::invalid_argument("SessionLead: deadband must be 0 or more");
    }
    if (!(o.tempoTolerance >= 0.0 && std::isfinite(o.tempoTolerance))) {
        throw std::invalid_argument("SessionLead: tempoTolerance must be 0 or more");
    }
}

// Makes the next locked step count as the first; the session itself is not touched.
void SessionLead::reset() {
    aligned_ = false;
    playing_ = false;
    lastCorrection_ = 0.0;
    lastTempoChange_ = 0.0;
}

SessionLeadStep SessionLead::step(const LiveBeatUpdate& tracking, double streamTime,
                                  double hostOffset, double hostNow,
                                  LeadSession& session) noexcept {
    SessionLeadStep result;
    // Moves stream time to the host time at which the sound is heard, output latency included.
    const double shift = hostOffset + options_.outputLatency;
    const double now = hostNow;
    const double quantum = options_.quantum;
    if (!hasGrid(tracking)) {
        if (playing_ && !options_.follow) {
            session.setIsPlaying(false, now);
            playing_ = false;
            result.changed = true;
        }
        return result;
    }
    const double beatTime = tracking.next[0].time + shift;
    const double sessionBeat = session.beatAtTime(beatTime, quantum);
    const double offBeat = sessionBeat - std::round(sessionBeat);
    // Positive when the session's beat comes after the tracked one: a session at beat 7.9 there is
    // 0.1 beat short, which at 120 BPM gives +0.05 s.
    result.phaseError = -offBeat * 60.0 / session.tempo();
    if (options_.follow) {
        return result;
    }
    if (!tracking.locked) {
        if (playing_) {
            session.setIsPlaying(false, now);
            playing_ = false;
            result.changed = true;
        }
        return result;
    }
    result.leading = true;
    const double bpm = tracking.bpm > 0.0 ? tracking.bpm : 60.0 / tracking.period;
    const double tempo = session.tempo();
    if (std::abs(tempo - bpm) > options_.tempoTolerance &&
        (!aligned_ || streamTime - lastTempoChange_ >= options_.correctionInterval)) {
        // The first lock takes the tempo at once, as it places the bar line.
        const double reach = aligned_ ? options_.maxTempoChange * tempo : bpm;
        // Once aligned, a large change is spread over several intervals: with maxTempoChange 0.1,
        // a session at 100 BPM heading for 120 goes to 110 first, then 120.
        session.setTempo(std::clamp(bpm, tempo - reach, tempo + reach), now);
        lastTempoChange_ = streamTime;
        result.changed = true;
    }
    // Read again because a new tempo shifts the beat that falls at beatTime.
    const double beat = session.beatAtTime(beatTime, quantum);
    if (!aligned_) {
        // Rounds up to a bar line: with a quantum of 4, beat 5.3 becomes 8 at the tracked beat.
        session.forceBeatAtTime(std::ceil(beat / quantum) * quantum, beatTime, quantum);
        session.setIsPlaying(true, beatTime);
        aligned_ = playing_ = true;
        lastCorrection_ = streamTime;
        result.changed = true;
        return result;
    }
    const double error = (beat - std::round(beat)) * 60.0 / session.tempo();
    if (std::abs(error) > options_.deadband &&
        streamTime - lastCorrection_ >= options_.correctionInterval) {
        // Here positive means the session runs ahead, so the beat is moved back. An error of 0.02
        // s with gain 0.5 asks for 0.01 s, or 0.02 beat at 120 BPM, before the limit applies.
        const double step = std::clamp(options_.correctionGain * error, -options_.maxCorrectionStep,
                                       options_.maxCorrectionStep);
        session.forceBeatAtTime(beat - step * session.tempo() / 60.0, beatTime, quantum);
        lastCorrection_ = streamTime;
        result.changed = true;
    }
    // Reached when the lock returns after a loss that stopped the transport.
    if (!playing_) {
        // The transport starts again on the next bar line.
        const double bar = std::ceil(session.beatAtTime(beatTime, quantum) / quantum - 1e-9);
        // The small tolerance in bar keeps a beat that is a rounding error past a bar line from
        // waiting a whole bar more.
        session.setIsPlaying(true, session.timeAtBeat(bar * quantum, quantum));
        playing_ = true;
        result.changed = true;
    }
    return result;
}

}  // namespace kadro
