/*
 * Turns beat-tracker updates into timed MIDI clock, start and stop events, one time window at a
 * time. The update step stores the latest usable grid; each window then places pulses one by one,
 * every one spaced from the pulse before it and steered towards a nearby grid beat. The last pulse
 * time, the count within the beat and the start/stop flags carry over between windows, so windows
 * must be requested in order.
 */
#include "analysis/midi_clock.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace kadro {

namespace {

// Guards the code below, which indexes next[predicted - 1] and divides by the period.
bool hasGrid(const LiveBeatUpdate& grid) {
    return grid.predicted > 0 && grid.period > 0.0 && std::isfinite(grid.period);
}

// The grid's beats: the latest placed one and the predicted ones, extended on both sides
// at the grid's period. Calls `visit` with the beats nearest `near` on that grid.
template <typename Visit>
void nearbyGridBeats(const LiveBeatUpdate& grid, double near, Visit visit) {
    const double first = std::min(grid.lastBeat, grid.next[0].time);
    const double last = grid.next[grid.predicted - 1].time;
    if (grid.lastBeat < grid.next[0].time) {
        visit(grid.lastBeat);
    }
    for (std::size_t i = 0; i < grid.predicted; ++i) {
        visit(grid.next[i].time);
    }
    // Two beats past the last prediction bracket a far `near`: with last 10.0, period 0.5 and near
    // 11.3, the floor gives 2, so 11.0 and 11.5 are visited. The minimum of 1 avoids visiting the
    // last prediction again.
    const double after = std::max(1.0, std::floor((near - last) / grid.period));
    visit(last + after * grid.period);
    visit(last + (after + 1.0) * grid.period);
    const double before = std::max(1.0, std::floor((first - near) / grid.period));
    visit(first - before * grid.period);
    visit(first - (before + 1.0) * grid.period);
}

}  // namespace

unsigned char midiStatus(MidiClockEvent::Kind kind) {
    switch (kind) {
        case MidiClockEvent::Kind::clock:
            return 0xF8;
        case MidiClockEvent::Kind::start:
            return 0xFA;
        case MidiClockEvent::Kind::stop:
            return 0xFC;
    }
    return 0xF8;
}

MidiClock::MidiClock(MidiClockOptions options) : options_(options) {
    // Written as a negated range so that NaN is refused too.
    if (!(options_.maxSpacingChange > 0.0 && options_.maxSpacingChange <= 1.0)) {
        throw std::invalid_argument("MidiClock: maxSpacingChange must be in (0, 1]");
    }
    if (options_.capacity < static_cast<std::size_t>(pulsesPerBeat)) {
        throw std::invalid_argument("MidiClock: capacity must be at least 24");
    }
    reset();
}

void MidiClock::reset() {
    grid_ = LiveBeatUpdate{};
    started_ = false;
    running_ = false;
    wantStart_ = false;
    lastPulse_ = 0.0;
    pulsesInBeat_ = 0;
    out_.clear();
    // Reserving here keeps push_back from reallocating inside events(), which is noexcept.
    out_.reserve(options_.capacity);
}

void MidiClock::update(const LiveBeatUpdate& tracking) noexcept {
    if (hasGrid(tracking)) {
        grid_ = tracking;
    } else {
        // Only the lock is dropped; the old beats and period stay, so pulses continue on them.
        grid_.locked = false;
    }
}

void MidiClock::push(MidiClockEvent event) {
    out_.push_back(event);
}

double MidiClock::nextBeatTarget(double after, int remaining, double spacing) const {
    const double ideal = after + remaining * spacing;
    double best = -1.0;
    nearbyGridBeats(grid_, ideal, [&](double beat) {
        if (beat > after && (best < 0.0 || std::abs(beat - ideal) < std::abs(best - ideal))) {
            best = beat;
        }
    });
    return best;
}

std::span<const MidiClockEvent> MidiClock::events(double from, double to) noexcept {
    out_.clear();
    if (!hasGrid(grid_)) {
        return out_;
    }
    if (!started_) {
        if (!grid_.locked) {
            return out_;
        }
        // The first beat of the grid at or after `from` opens the clock.
        double first = std::numeric_limits<double>::infinity();
        nearbyGridBeats(grid_, from, [&](double beat) {
            if (beat >= from) {
                first = std::min(first, beat);
            }
        });
        // Nothing is recorded when the first beat lies past this window, so the next call searches
        // again.
        if (!(first < to)) {
            return out_;
        }
        push({MidiClockEvent::Kind::start, first, false});
        push({MidiClockEvent::Kind::clock, first, true});
        started_ = running_ = true;
        lastPulse_ = first;
        pulsesInBeat_ = 1;
    }
    if (running_ && !grid_.locked) {
        push({MidiClockEvent::Kind::stop, std::max(from, lastPulse_), false});
        running_ = false;
    } else if (!running_ && grid_.locked) {
        // The start waits for the next beat pulse, since a receiver counts its beats from there.
        wantStart_ = true;
    }
    const double nominal = grid_.period / pulsesPerBeat;
    const double limit = options_.maxSpacingChange * nominal;
    // Room for a start before the last pulse's beat pulse.
    while (out_.size() + 2 <= options_.capacity) {
        // Spacings left until the next beat pulse: 24 just after a beat pulse, 1 when the next
        // pulse opens a beat.
        const int remaining = pulsesPerBeat - pulsesInBeat_ + 1;
        const double target = nextBeatTarget(lastPulse_, remaining, nominal);
        double spacing = target > 0.0 ? (target - lastPulse_) / remaining : nominal;
        // At 120 BPM the nominal spacing is about 20.8 ms, so the default limit allows 15.6 to
        // 26.0 ms. A beat 0.56 s ahead with 24 spacings left needs 23.3 ms and is met exactly.
        spacing = std::clamp(spacing, nominal - limit, nominal + limit);
        const double at = lastPulse_ + spacing;
        // The pulse is left uncounted, and the next call recomputes it from whatever grid is
        // current then.
        if (!(at < to)) {
            break;
        }
        const double time = std::max(at, from);
        const bool beat = remaining == 1;
        if (beat && wantStart_) {
            push({MidiClockEvent::Kind::start, time, false});
            running_ = true;
            wantStart_ = false;
        }
        push({MidiClockEvent::Kind::clock, time, beat});
        lastPulse_ = time;
        pulsesInBeat_ = beat ? 1 : pulsesInBeat_ + 1;
    }
    return out_;
}

}  // namespace kadro
