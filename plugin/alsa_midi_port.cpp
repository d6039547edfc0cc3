#include "alsa_midi_port.h"

// alsa-lib 1.2.8 declares snd_lib_error_set_local outside its C linkage block.
extern "C" {
#include <alsa/asoundlib.h>
}

namespace kadro::plugin {

namespace {
// The library's own complaints (a missing /dev/snd gives several) stay unprinted: the
// caller reports the failure in one line of its own.
void quietAlsa(const char*, int, const char*, int, const char*, va_list) {}
}  // namespace

struct AlsaMidiPort::Handle {
    snd_seq_t* sequencer = nullptr;
    int port = -1;
    ~Handle() {
        if (sequencer != nullptr) {
            snd_seq_close(sequencer);
        }
    }
};

std::unique_ptr<AlsaMidiPort> AlsaMidiPort::open(std::string& error) {
    auto handle = std::make_unique<Handle>();
    // Non-blocking: a sender must never stall behind a slow subscriber.
    // The handler is this thread's only, so the host's own ALSA diagnostics stay as they are.
    const snd_local_error_handler_t previous = snd_lib_error_set_local(quietAlsa);
    int status = snd_seq_open(&handle->sequencer, "default", SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK);
    snd_lib_error_set_local(previous);
    if (status < 0) {
        handle->sequencer = nullptr;
        error = snd_strerror(status);
        return nullptr;
    }
    snd_seq_set_client_name(handle->sequencer, "Kadro BPM");
    status = snd_seq_create_simple_port(
        handle->sequencer, "Kadro BPM", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (status < 0) {
        error = snd_strerror(status);
        return nullptr;
    }
    handle->port = status;
    std::unique_ptr<AlsaMidiPort> port(new AlsaMidiPort());
    port->handle_ = std::move(handle);
    return port;
}

AlsaMidiPort::~AlsaMidiPort() = default;

void AlsaMidiPort::sendControlChange(uint8_t controller, uint8_t value) {
    snd_seq_event_t event;
    snd_seq_ev_clear(&event);
    snd_seq_ev_set_source(&event, handle_->port);
    snd_seq_ev_set_subs(&event);
    snd_seq_ev_set_direct(&event);
    snd_seq_ev_set_controller(&event, 0, controller, value);
    snd_seq_event_output_direct(handle_->sequencer, &event);
}

}  // namespace kadro::plugin
