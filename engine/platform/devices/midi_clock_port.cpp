/*
 * Offers a port in the ALSA sequencer and sends clock, start and stop events to whoever subscribes
 * to it. open() sets up the client and its port and hands back an object only when both succeeded;
 * send() then builds and sends one event per call.
 */
#include "platform/devices/midi_clock_port.h"

// alsa-lib 1.2.8 declares snd_lib_error_set_local outside its C linkage block.
extern "C" {
#include <alsa/asoundlib.h>
}

namespace kadro::devices {

namespace {
// The library's own complaints (a missing /dev/snd gives several) stay unprinted: the
// caller reports the failure in one line of its own.
void quietAlsa(const char*, int, const char*, int, const char*, va_list) {}
}  // namespace

// Closes the sequencer on every way out, including the early returns of open().
struct MidiClockPort::Handle {
    snd_seq_t* sequencer = nullptr;
    int port = -1;
    ~Handle() {
        if (sequencer != nullptr) {
            snd_seq_close(sequencer);
        }
    }
};

std::unique_ptr<MidiClockPort> MidiClockPort::open(const std::string& name, std::string& error) {
    auto handle = std::make_unique<Handle>();
    // Put back right after the call, so that only the messages of this one open are silenced.
    const snd_local_error_handler_t previous = snd_lib_error_set_local(quietAlsa);
    int status = snd_seq_open(&handle->sequencer, "default", SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK);
    snd_lib_error_set_local(previous);
    if (status < 0) {
        handle->sequencer = nullptr;
        error = snd_strerror(status);
        return nullptr;
    }
    snd_seq_set_client_name(handle->sequencer, name.c_str());
    // The two capabilities let other clients read from the port and subscribe to it. The result is
    // the port's number, or negative on failure.
    status = snd_seq_create_simple_port(
        handle->sequencer, name.c_str(), SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (status < 0) {
        error = snd_strerror(status);
        return nullptr;
    }
    handle->port = status;
    std::unique_ptr<MidiClockPort> port(new MidiClockPort());
    port->handle_ = std::move(handle);
    return port;
}

// Defined here, where Handle is complete, as the unique_ptr needs that to delete it.
MidiClockPort::~MidiClockPort() = default;

void MidiClockPort::send(MidiClockEvent::Kind kind) {
    snd_seq_event_t event;
    snd_seq_ev_clear(&event);
    snd_seq_ev_set_source(&event, handle_->port);
    // Addressed to the subscribers and marked direct, the event passes through no sequencer queue
    // and carries no schedule.
    snd_seq_ev_set_subs(&event);
    snd_seq_ev_set_direct(&event);
    switch (kind) {
        case MidiClockEvent::Kind::clock:
            event.type = SND_SEQ_EVENT_CLOCK;
            break;
        case MidiClockEvent::Kind::start:
            event.type = SND_SEQ_EVENT_START;
            break;
        case MidiClockEvent::Kind::stop:
            event.type = SND_SEQ_EVENT_STOP;
            break;
    }
    snd_seq_event_output_direct(handle_->sequencer, &event);
}

}  // namespace kadro::devices
