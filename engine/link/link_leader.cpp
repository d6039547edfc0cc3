/*
 * Carries the tracker's updates into an Ableton Link session. Each update captures a copy of the
 * session state, lets SessionLead edit that copy through the LinkSession adapter, and commits it
 * only if something changed. The lead's memory and wasEnabled are touched by update alone, so
 * enable merely switches Link and the next update notices. Times are seconds on Kadro's side and
 * whole microseconds on Link's.
 */
#include "link/link_leader.h"

#include <ableton/Link.hpp>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace kadro {

namespace {

using Micros = std::chrono::microseconds;

// Rounds to the nearest microsecond instead of cutting off: 1.9e-6 s becomes 2, not 1.
Micros micros(double seconds) {
    return Micros(static_cast<Micros::rep>(std::llround(seconds * 1e6)));
}

double seconds(Micros time) {
    return static_cast<double>(time.count()) * 1e-6;
}

// Link's session state as the lead sees it.
class LinkSession final : public LeadSession {
  public:
    // Holds a reference, so the captured state must outlive the adapter, and edits land in that
    // copy alone until it is committed.
    explicit LinkSession(ableton::Link::SessionState& state) : state_(state) {}
    double tempo() const override { return state_.tempo(); }
    double beatAtTime(double hostTime, double quantum) const override {
        return state_.beatAtTime(micros(hostTime), quantum);
    }
    double timeAtBeat(double beat, double quantum) const override {
        return seconds(state_.timeAtBeat(beat, quantum));
    }
    void setTempo(double bpm, double hostTime) override { state_.setTempo(bpm, micros(hostTime)); }
    void forceBeatAtTime(double beat, double hostTime, double quantum) override {
        state_.forceBeatAtTime(beat, micros(hostTime), quantum);
    }
    bool isPlaying() const override { return state_.isPlaying(); }
    void setIsPlaying(bool playing, double hostTime) override {
        state_.setIsPlaying(playing, micros(hostTime));
    }

  private:
    ableton::Link::SessionState& state_;
};

// The beat is read at the clock's present, while tempo and playing come from the given state,
// including edits made to it.
LinkSessionView view(const ableton::Link& link, const ableton::Link::SessionState& state,
                     double quantum) {
    return {.enabled = link.isEnabled(),
            .peers = link.numPeers(),
            .tempo = state.tempo(),
            .beat = state.beatAtTime(link.clock().micros(), quantum),
            .playing = state.isPlaying()};
}

}  // namespace

struct LinkLeader::State {
    explicit State(const LinkLeaderOptions& options)
        : link(options.initialTempo), lead(options.lead) {}
    ableton::Link link;
    SessionLead lead;
    // Whether Link was enabled at the previous update; a difference marks a session joined or
    // left.
    bool wasEnabled = false;
};

LinkLeader::LinkLeader(LinkLeaderOptions options) : options_(options) {
    if (!(options_.initialTempo >= 20.0 && options_.initialTempo <= 999.0)) {
        throw std::invalid_argument("LinkLeader: initialTempo must be in 20 ... 999");
    }
    // Built after the range check, so a bad tempo throws before any Link object exists.
    state_ = std::make_unique<State>(options_);
    state_->link.enableStartStopSync(options_.startStopSync);
}

LinkLeader::~LinkLeader() {
    state_->link.enable(false);
}

void LinkLeader::enable(bool on) {
    state_->link.enable(on);
}

bool LinkLeader::isEnabled() const {
    return state_->link.isEnabled();
}

std::size_t LinkLeader::peers() const {
    return state_->link.numPeers();
}

double LinkLeader::hostTime() const {
    return seconds(state_->link.clock().micros());
}

LinkLeaderReport LinkLeader::update(const LiveBeatUpdate& tracking, double streamTime,
                                    double hostOffset) {
    auto& link = state_->link;
    // The audio-thread capture must be paired with the audio-thread commit below, both on the
    // thread that calls update.
    auto state = link.captureAudioSessionState();
    LinkLeaderReport report;
    const bool enabled = link.isEnabled();
    if (enabled != state_->wasEnabled) {
        // A new session: the first lock in it places the bar again.
        state_->lead.reset();
        state_->wasEnabled = enabled;
    }
    if (enabled) {
        LinkSession session(state);
        report.step = state_->lead.step(tracking, streamTime, hostOffset, hostTime(), session);
        // An unneeded commit would be taken as a change of the session, so a follower or a steady
        // lead leaves it alone.
        if (report.step.changed) {
            link.commitAudioSessionState(state);
        }
    }
    report.session = view(link, state, options_.lead.quantum);
    return report;
}

LinkSessionView LinkLeader::session() const {
    // Uses the app-thread capture, as this may run while another thread is inside update.
    const auto state = state_->link.captureAppSessionState();
    return view(state_->link, state, options_.lead.quantum);
}

}  // namespace kadro
