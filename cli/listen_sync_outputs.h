#pragma once
// What `kadro listen` leads the band's other machines with, from the live tracker's grid:
// a Link session (--link, --link-follow) and MIDI clock on an ALSA sequencer port
// (--midi-clock). The stream's thread hands each block's tracking over; the MIDI events
// go out from a thread of their own at their times.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "beats/live_beat_tracker.h"

namespace kadro::cli {

struct SyncOutputRequest {
    bool link = false;
    bool linkFollow = false;
    double quantum = 4.0;
    bool midiClock = false;
    // Seconds from a sound to its samples' delivery, as the device reports it.
    double inputLatency = 0.0;
};

class ListenSyncOutputs {
  public:
    // Null with the reason in `error` when a requested output cannot be opened.
    static std::unique_ptr<ListenSyncOutputs> open(const SyncOutputRequest& request,
                                                   std::string& error);
    ~ListenSyncOutputs();

    // On the stream's thread, after the block that ends at `streamTime`.
    void afterBlock(const LiveBeatUpdate& tracking, double streamTime);
    // A line on the Link session (peers, tempo) when it changed since the last call, for
    // the terminal; nothing without Link.
    std::optional<std::string> linkNews();
    // The closing lines: how late the MIDI events went out.
    std::string summary() const;

  private:
    struct State;
    explicit ListenSyncOutputs(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kadro::cli
