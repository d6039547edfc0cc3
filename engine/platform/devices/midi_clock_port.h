#pragma once
// An ALSA sequencer client with one readable port that sends MIDI beat clock (timing
// clock, start, stop) to every subscriber, for `kadro listen --midi-clock` ("Kadro
// listen"). Opening may fail (no sequencer on the machine); the failure is one line.

#include <memory>
#include <string>

#include "analysis/midi_clock.h"

namespace kadro::devices {

class MidiClockPort {
  public:
    // The port under the client and port name `name`, or null with the reason in `error`.
    static std::unique_ptr<MidiClockPort> open(const std::string& name, std::string& error);
    ~MidiClockPort();
    MidiClockPort(const MidiClockPort&) = delete;
    MidiClockPort& operator=(const MidiClockPort&) = delete;

    // Sends the event to every subscriber at once (never waits for a slow one).
    void send(MidiClockEvent::Kind kind);

  private:
    MidiClockPort() = default;
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

}  // namespace kadro::devices
