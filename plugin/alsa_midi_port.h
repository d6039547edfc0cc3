#pragma once
// The system MIDI port "Kadro BPM": an ALSA sequencer client with one readable port, so
// that other programs can subscribe to the tempo control changes. Opening may fail (no
// sequencer on the machine); the failure is one line and the plug-in carries on without
// the port.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kadro::plugin {

class AlsaMidiPort {
  public:
    // The port, or the reason it could not be opened.
    static std::unique_ptr<AlsaMidiPort> open(std::string& error);
    ~AlsaMidiPort();
    AlsaMidiPort(const AlsaMidiPort&) = delete;
    AlsaMidiPort& operator=(const AlsaMidiPort&) = delete;

    // Sends a control change on channel 1 to every subscriber, at once.
    void sendControlChange(uint8_t controller, uint8_t value);

  private:
    AlsaMidiPort() = default;
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

}  // namespace kadro::plugin
