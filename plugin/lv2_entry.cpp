// The LV2 face of the plug-in: ports, feature look-up and MIDI atoms around
// TempoPlugin.

#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <span>

#include "tempo_plugin.h"

#ifndef KADRO_APP_GROUP
#error "KADRO_APP_GROUP names the shared settings store"
#endif

namespace {

constexpr const char* pluginUri = "https://kadro.dev/plugins/bpm";

// Port indices, as the description numbers them.
enum Port : uint32_t {
    audioIn = 0,
    audioOut = 1,
    tempoMidiOut = 2,
    beatMidiOut = 3,
    tempoOut = 4,
    statusOut = 5,
    confidenceOut = 6,
    multiplierIn = 7,
    freewheelIn = 8,
    portCount = 9,
};

struct Instance {
    std::unique_ptr<kadro::plugin::TempoPlugin> engine;
    bool canWriteMidi = false;
    LV2_Atom_Forge forge{};
    LV2_URID midiEvent = 0;
    const float* in = nullptr;
    float* out = nullptr;
    LV2_Atom_Sequence* tempoMidi = nullptr;
    LV2_Atom_Sequence* beatMidi = nullptr;
    float* tempo = nullptr;
    float* status = nullptr;
    float* confidence = nullptr;
    const float* multiplier = nullptr;
    const float* freewheel = nullptr;
};

const LV2_URID_Map* findMap(const LV2_Feature* const* features) {
    for (; features != nullptr && *features != nullptr; ++features) {
        if (std::strcmp((*features)->URI, LV2_URID__map) == 0) {
            return static_cast<const LV2_URID_Map*>((*features)->data);
        }
    }
    return nullptr;
}

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*,
                       const LV2_Feature* const* features) {
    try {
        auto instance = std::make_unique<Instance>();
        instance->engine = std::make_unique<kadro::plugin::TempoPlugin>(rate, KADRO_APP_GROUP);
        if (const LV2_URID_Map* map = findMap(features)) {
            // Without a URID map the MIDI outputs stay as the host gave them; the tempo
            // and status ports still work.
            lv2_atom_forge_init(&instance->forge, const_cast<LV2_URID_Map*>(map));
            instance->midiEvent = map->map(map->handle, LV2_MIDI__MidiEvent);
            instance->canWriteMidi = true;
        }
        return instance.release();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return nullptr;
    }
}

void connectPort(LV2_Handle handle, uint32_t port, void* data) {
    auto& self = *static_cast<Instance*>(handle);
    switch (static_cast<Port>(port)) {
        case audioIn:
            self.in = static_cast<const float*>(data);
            break;
        case audioOut:
            self.out = static_cast<float*>(data);
            break;
        case tempoMidiOut:
            self.tempoMidi = static_cast<LV2_Atom_Sequence*>(data);
            break;
        case beatMidiOut:
            self.beatMidi = static_cast<LV2_Atom_Sequence*>(data);
            break;
        case tempoOut:
            self.tempo = static_cast<float*>(data);
            break;
        case statusOut:
            self.status = static_cast<float*>(data);
            break;
        case confidenceOut:
            self.confidence = static_cast<float*>(data);
            break;
        case multiplierIn:
            self.multiplier = static_cast<const float*>(data);
            break;
        case freewheelIn:
            self.freewheel = static_cast<const float*>(data);
            break;
        case portCount:
            break;
    }
}

void activate(LV2_Handle handle) {
    static_cast<Instance*>(handle)->engine->activate();
}

void writeMidi(Instance& self, LV2_Atom_Sequence* port,
               std::span<const kadro::plugin::MidiEvent> events) {
    if (port == nullptr || !self.canWriteMidi) {
        return;
    }
    const uint32_t capacity = port->atom.size;
    lv2_atom_forge_set_buffer(&self.forge, reinterpret_cast<uint8_t*>(port), capacity);
    LV2_Atom_Forge_Frame frame;
    if (lv2_atom_forge_sequence_head(&self.forge, &frame, 0) == 0) {
        return;
    }
    for (const auto& event : events) {
        if (lv2_atom_forge_frame_time(&self.forge, event.frame) == 0 ||
            lv2_atom_forge_atom(&self.forge, sizeof event.bytes, self.midiEvent) == 0 ||
            lv2_atom_forge_write(&self.forge, event.bytes, sizeof event.bytes) == 0) {
            break;  // the host's buffer is full: the rest of this block's events are lost
        }
    }
    lv2_atom_forge_pop(&self.forge, &frame);
}

void run(LV2_Handle handle, uint32_t frames) {
    auto& self = *static_cast<Instance*>(handle);
    if (self.in == nullptr || self.out == nullptr) {
        return;
    }
    const float multiplier = self.multiplier != nullptr ? *self.multiplier : 1.0f;
    const bool freewheeling = self.freewheel != nullptr && *self.freewheel > 0.5f;
    self.engine->process(self.in, self.out, frames, multiplier, freewheeling);
    if (self.tempo != nullptr) {
        *self.tempo = self.engine->tempo();
    }
    if (self.status != nullptr) {
        *self.status = self.engine->status();
    }
    if (self.confidence != nullptr) {
        *self.confidence = self.engine->confidence();
    }
    writeMidi(self, self.tempoMidi, self.engine->tempoEvents());
    writeMidi(self, self.beatMidi, self.engine->beatEvents());
}

void deactivate(LV2_Handle) {}

void cleanup(LV2_Handle handle) {
    delete static_cast<Instance*>(handle);
}

const void* extensionData(const char*) {
    return nullptr;
}

const LV2_Descriptor descriptor = {pluginUri, instantiate, connectPort, activate,
                                   run,       deactivate,  cleanup,     extensionData};

}  // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index == 0 ? &descriptor : nullptr;
}
