#pragma once
// LinkLeader: Kadro as a peer of an Ableton Link session, leading it with the live beat
// tracker's tempo and beats (or, following, joining it without changing it), as
// SessionLead says.
//
// The network: a Link peer finds the others by UDP multicast on every network interface
// that is up, and talks to them by UDP on the local network. Nothing is sent before
// enable(true); a leader is made disabled, and enabling it is always the user's choice.
//
// Threads: update on one thread at a time (the stream's; it takes Link's session state
// as an audio thread does: without a lock or an allocation). enable, peers and session
// from any thread. Link runs threads of its own while the leader exists.

#include <cstddef>
#include <memory>

#include "beats/live_beat_tracker.h"
#include "link/session_lead.h"

namespace kadro {

struct LinkLeaderOptions {
    SessionLeadOptions lead;
    // BPM, the tempo of the peer before it joins a session or leads one; 20 ... 999.
    // Default 120.
    double initialTempo = 120.0;
    // Whether the transport's start and stop are shared with the peers that share theirs.
    // Default true.
    bool startStopSync = true;
};

// The session as the leader sees it.
struct LinkSessionView {
    bool enabled = false;
    // Other peers in the session.
    std::size_t peers = 0;
    double tempo = 0.0;
    // The beat at the present (the leader's own count; its phase in the quantum is the
    // session's).
    double beat = 0.0;
    bool playing = false;
};

// What the leader did with a block.
struct LinkLeaderReport {
    SessionLeadStep step;
    LinkSessionView session;
};

class LinkLeader {
  public:
    // Throws std::invalid_argument for options out of their ranges. Disabled.
    explicit LinkLeader(LinkLeaderOptions options = {});
    ~LinkLeader();
    LinkLeader(const LinkLeader&) = delete;
    LinkLeader& operator=(const LinkLeader&) = delete;

    const LinkLeaderOptions& options() const { return options_; }

    // Joins the local network's session (true) or leaves it.
    void enable(bool on);
    bool isEnabled() const;
    std::size_t peers() const;

    // Seconds, now on Link's host clock (the system's raw monotonic clock).
    double hostTime() const;

    // After the block that ends at `streamTime` (seconds since the stream started): the
    // tracker's update, with stream time t heard at host time t + hostOffset (seconds on
    // hostTime()'s clock). Does nothing to the session while disabled.
    LinkLeaderReport update(const LiveBeatUpdate& tracking, double streamTime, double hostOffset);

    // The session now, from any thread.
    LinkSessionView session() const;

  private:
    struct State;
    LinkLeaderOptions options_;
    std::unique_ptr<State> state_;
};

}  // namespace kadro
