// The LV2 face of the plug-in: ports, feature look-up and MIDI atoms around
// TempoPlugin.

#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>

#include <array>
#include <cmath>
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

// Hosts look a plug-in up by this exact string, which also has to match the bundle's description;
// instantiate compares the stereo one to choose the port layout.
constexpr const char* monoUri = "https://kadro.dev/plugins/bpm";
constexpr const char* stereoUri = "https://kadro.dev/plugins/bpm-stereo";

// What a port is for; the descriptions number them (ports.ttl shows both layouts).
enum class Role {
    audioIn,
    audioOut,
    tempoMidiOut,
    beatMidiOut,
    tempoOut,
    statusOut,
    confidenceOut,
    multiplierIn,
    freewheelIn,
    positionOut,
    beatPhaseOut,
};

// The channel matters for the audio roles alone, where it selects the slot in Instance::in or
// Instance::out; the other roles leave it at 0.
struct PortRole {
    Role role;
    std::size_t channel = 0;
};

// The mono plug-in's ports keep the indices of its first edition; the new ones follow.
constexpr std::array monoPorts{
    PortRole{Role::audioIn},       PortRole{Role::audioOut},     PortRole{Role::tempoMidiOut},
    PortRole{Role::beatMidiOut},   PortRole{Role::tempoOut},     PortRole{Role::statusOut},
    PortRole{Role::confidenceOut}, PortRole{Role::multiplierIn}, PortRole{Role::freewheelIn},
    PortRole{Role::positionOut},   PortRole{Role::beatPhaseOut}};
// The position in the array is the port index the host passes to connectPort, so the order here
// must match the bundle's description. The second audio pair shifts everything after it by two:
// the tempo MIDI port is index 2 in mono and 4 here.
constexpr std::array stereoPorts{
    PortRole{Role::audioIn, 0},   PortRole{Role::audioIn, 1},   PortRole{Role::audioOut, 0},
    PortRole{Role::audioOut, 1},  PortRole{Role::tempoMidiOut}, PortRole{Role::beatMidiOut},
    PortRole{Role::tempoOut},     PortRole{Role::statusOut},    PortRole{Role::confidenceOut},
    PortRole{Role::multiplierIn}, PortRole{Role::freewheelIn},  PortRole{Role::positionOut},
    PortRole{Role::beatPhaseOut}};

// The URIDs of a time:Position object.
struct TimeUrids {
    // LV2 reserves 0 as "no URID", so these zeros mean unmapped until instantiate fills them in.
    LV2_URID position = 0;
    LV2_URID frame = 0;
    LV2_URID speed = 0;
    LV2_URID bar = 0;
    LV2_URID barBeat = 0;
    LV2_URID beat = 0;
    LV2_URID beatUnit = 0;
    LV2_URID beatsPerBar = 0;
    LV2_URID beatsPerMinute = 0;
};

// One loaded plug-in. The engine belongs to it, while the port pointers refer to buffers of the
// host, which may move them between runs; each is null until connectPort has set it.
struct Instance {
    std::unique_ptr<kadro::plugin::TempoPlugin> engine;
    std::span<const PortRole> ports;
    std::size_t channels = 1;
    // Set last in instantiate, once the forge and the URIDs are ready; writeMidi and
    // writePositions write nothing while it is false.
    bool canWriteAtoms = false;
    // Shared by all three atom outputs. Each writer points it at its own port buffer first, so one
    // sequence has to be finished before the next is begun.
    LV2_Atom_Forge forge{};
    LV2_URID midiEvent = 0;
    TimeUrids time;
    std::array<const float*, kadro::plugin::TempoPlugin::maxChannels> in{};
    std::array<float*, kadro::plugin::TempoPlugin::maxChannels> out{};
    LV2_Atom_Sequence* tempoMidi = nullptr;
    LV2_Atom_Sequence* beatMidi = nullptr;
    LV2_Atom_Sequence* position = nullptr;
    float* tempo = nullptr;
    float* status = nullptr;
    float* confidence = nullptr;
    float* beatPhase = nullptr;
    const float* multiplier = nullptr;
    const float* freewheel = nullptr;
};

// Walks the host's feature array, which ends with a null pointer. A null array and an array
// without the map both give nullptr.
const LV2_URID_Map* findMap(const LV2_Feature* const* features) {
    for (; features != nullptr && *features != nullptr; ++features) {
        if (std::strcmp((*features)->URI, LV2_URID__map) == 0) {
            return static_cast<const LV2_URID_Map*>((*features)->data);
        }
    }
    return nullptr;
}

LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char*,
                       const LV2_Feature* const* features) {
    // The host calls through a C interface, so no exception may leave this function. A throwing
    // TempoPlugin constructor, for instance on a sample rate it refuses, becomes one line on
    // stderr and a null handle, and the unique_ptr frees the half-built instance.
    try {
        auto instance = std::make_unique<Instance>();
        instance->engine = std::make_unique<kadro::plugin::TempoPlugin>(rate, KADRO_APP_GROUP);
        const bool stereo = std::strcmp(descriptor->URI, stereoUri) == 0;
        instance->ports =
            stereo ? std::span<const PortRole>(stereoPorts) : std::span<const PortRole>(monoPorts);
        instance->channels = stereo ? 2 : 1;
        if (const LV2_URID_Map* map = findMap(features)) {
            // Without a URID map the atom outputs stay as the host gave them; the tempo
            // and status ports still work.
            lv2_atom_forge_init(&instance->forge, const_cast<LV2_URID_Map*>(map));
            // The mapping is done here because a host's map function may lock or allocate, which
            // has no place in run on the audio thread. The numbers stay valid for the life of the
            // instance.
            const auto urid = [map](const char* uri) { return map->map(map->handle, uri); };
            instance->midiEvent = urid(LV2_MIDI__MidiEvent);
            instance->time = TimeUrids{.position = urid(LV2_TIME__Position),
                                       .frame = urid(LV2_TIME__frame),
                                       .speed = urid(LV2_TIME__speed),
                                       .bar = urid(LV2_TIME__bar),
                                       .barBeat = urid(LV2_TIME__barBeat),
                                       .beat = urid(LV2_TIME__beat),
                                       .beatUnit = urid(LV2_TIME__beatUnit),
                                       .beatsPerBar = urid(LV2_TIME__beatsPerBar),
                                       .beatsPerMinute = urid(LV2_TIME__beatsPerMinute)};
            instance->canWriteAtoms = true;
        }
        // Ownership passes to the host as an opaque handle; cleanup takes it back and deletes it.
        return instance.release();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return nullptr;
    }
}

// Stores the pointer without reading through it, since the host may connect a port long before the
// buffer holds valid data. An index past the layout is ignored.
void connectPort(LV2_Handle handle, uint32_t port, void* data) {
    auto& self = *static_cast<Instance*>(handle);
    if (port >= self.ports.size()) {
        return;
    }
    const PortRole& p = self.ports[port];
    switch (p.role) {
        case Role::audioIn:
            self.in[p.channel] = static_cast<const float*>(data);
            break;
        case Role::audioOut:
            self.out[p.channel] = static_cast<float*>(data);
            break;
        case Role::tempoMidiOut:
            self.tempoMidi = static_cast<LV2_Atom_Sequence*>(data);
            break;
        case Role::beatMidiOut:
            self.beatMidi = static_cast<LV2_Atom_Sequence*>(data);
            break;
        case Role::positionOut:
            self.position = static_cast<LV2_Atom_Sequence*>(data);
            break;
        case Role::tempoOut:
            self.tempo = static_cast<float*>(data);
            break;
        case Role::statusOut:
            self.status = static_cast<float*>(data);
            break;
        case Role::confidenceOut:
            self.confidence = static_cast<float*>(data);
            break;
        case Role::beatPhaseOut:
            self.beatPhase = static_cast<float*>(data);
            break;
        case Role::multiplierIn:
            self.multiplier = static_cast<const float*>(data);
            break;
        case Role::freewheelIn:
            self.freewheel = static_cast<const float*>(data);
            break;
    }
}

void activate(LV2_Handle handle) {
    static_cast<Instance*>(handle)->engine->activate();
}

// Replaces the content of one output port with a sequence of the given events, each stamped with
// its frame offset in the block. With no events it still writes an empty sequence, so the host
// does not read stale data.
void writeMidi(Instance& self, LV2_Atom_Sequence* port,
               std::span<const kadro::plugin::MidiEvent> events) {
    if (port == nullptr || !self.canWriteAtoms) {
        return;
    }
    // On entry the host has put the room available in the size field. It has to be read before the
    // sequence head is written, because the head overwrites that field.
    const uint32_t capacity = port->atom.size;
    lv2_atom_forge_set_buffer(&self.forge, reinterpret_cast<uint8_t*>(port), capacity);
    LV2_Atom_Forge_Frame frame;
    if (lv2_atom_forge_sequence_head(&self.forge, &frame, 0) == 0) {
        return;
    }
    for (const auto& event : events) {
        // Time stamp, atom header, then the data padded to 8 bytes: a three-byte message takes 8 +
        // 8 + 8 = 24 bytes. Each call returns 0 when its part no longer fits.
        if (lv2_atom_forge_frame_time(&self.forge, event.frame) == 0 ||
            lv2_atom_forge_atom(&self.forge, sizeof event.bytes, self.midiEvent) == 0 ||
            lv2_atom_forge_write(&self.forge, event.bytes, sizeof event.bytes) == 0) {
            break;  // the host's buffer is full: the rest of this block's events are lost
        }
    }
    lv2_atom_forge_pop(&self.forge, &frame);
}

// One time:Position object per grid position, as the LV2 time vocabulary tells a
// transport: the bar and the beat in it from the beat count, at the grid's tempo.
void writePositions(Instance& self, std::span<const kadro::plugin::GridPosition> positions) {
    if (self.position == nullptr || !self.canWriteAtoms) {
        return;
    }
    const uint32_t capacity = self.position->atom.size;
    LV2_Atom_Forge& forge = self.forge;
    lv2_atom_forge_set_buffer(&forge, reinterpret_cast<uint8_t*>(self.position), capacity);
    LV2_Atom_Forge_Frame sequence;
    if (lv2_atom_forge_sequence_head(&forge, &sequence, 0) == 0) {
        return;
    }
    const TimeUrids& t = self.time;
    for (const auto& p : positions) {
        constexpr int perBar = kadro::plugin::GridPosition::beatsPerBar;
        // Beat 6.5 gives floor(1.625) = bar 1 and beat 2.5 in it. Floor rather than truncation
        // keeps the beat in the bar from 0 up to 4 for a negative count too: beat -1 is bar -1,
        // beat 3.
        const double bar = std::floor(p.beat / perBar);
        LV2_Atom_Forge_Frame object;
        if (lv2_atom_forge_frame_time(&forge, p.frame) == 0 ||
            lv2_atom_forge_object(&forge, &object, 0, t.position) == 0) {
            break;  // the host's buffer is full
        }
        lv2_atom_forge_key(&forge, t.frame);
        // Counted from activation, unlike the event's own time stamp above, which is an offset
        // into the current block.
        lv2_atom_forge_long(&forge, p.frameSinceActivation);
        lv2_atom_forge_key(&forge, t.speed);
        // Speed 1 tells a follower that the transport is rolling forward at normal rate.
        lv2_atom_forge_float(&forge, 1.0f);
        lv2_atom_forge_key(&forge, t.bar);
        lv2_atom_forge_long(&forge, static_cast<int64_t>(bar));
        lv2_atom_forge_key(&forge, t.barBeat);
        // The subtraction is done in double and narrowed afterwards, so a large beat count does
        // not cost the small remainder its precision.
        lv2_atom_forge_float(&forge, static_cast<float>(p.beat - bar * perBar));
        lv2_atom_forge_key(&forge, t.beat);
        lv2_atom_forge_double(&forge, p.beat);
        lv2_atom_forge_key(&forge, t.beatUnit);
        // The beat unit is the note value's denominator: 4 is a quarter note.
        lv2_atom_forge_int(&forge, 4);
        lv2_atom_forge_key(&forge, t.beatsPerBar);
        lv2_atom_forge_float(&forge, static_cast<float>(perBar));
        lv2_atom_forge_key(&forge, t.beatsPerMinute);
        if (lv2_atom_forge_float(&forge, static_cast<float>(p.bpm)) == 0) {
            break;
        }
        // Makes the sequence the open container again; without this the next position would be
        // counted into this object.
        lv2_atom_forge_pop(&forge, &object);
    }
    lv2_atom_forge_pop(&forge, &sequence);
}

// One audio block: the engine processes the audio first, then its results are copied to whichever
// outputs are connected. If an audio port of the layout is unconnected, it returns before touching
// any output.
void run(LV2_Handle handle, uint32_t frames) {
    auto& self = *static_cast<Instance*>(handle);
    for (std::size_t c = 0; c < self.channels; ++c) {
        if (self.in[c] == nullptr || self.out[c] == nullptr) {
            return;
        }
    }
    // The port carries a choice, not a factor: at 120 BPM the host test expects 60 for 0 and 240
    // for 2. An unconnected port counts as 1, the tempo unchanged.
    const float multiplier = self.multiplier != nullptr ? *self.multiplier : 1.0f;
    const bool freewheeling = self.freewheel != nullptr && *self.freewheel > 0.5f;
    // The spans cover the channels in use, so the mono plug-in does not hand the engine its null
    // second slot.
    self.engine->process(std::span<const float* const>(self.in.data(), self.channels),
                         std::span<float* const>(self.out.data(), self.channels), frames,
                         multiplier, freewheeling);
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
    writePositions(self, self.engine->positions());
    if (self.beatPhase != nullptr) {
        *self.beatPhase = self.engine->beatPhase();
    }
}

// Nothing to stop here; starting afresh is left to the next activate, after which the engine warms
// up again.
void deactivate(LV2_Handle) {}

// Destroys the engine along with the instance. The port buffers remain the host's.
void cleanup(LV2_Handle handle) {
    delete static_cast<Instance*>(handle);
}

const void* extensionData(const char*) {
    return nullptr;
}

// The fields are positional, in the order the LV2 header declares them. Both descriptors share the
// same functions, and instantiate tells them apart by URI.
const LV2_Descriptor monoDescriptor = {monoUri, instantiate, connectPort, activate,
                                       run,     deactivate,  cleanup,     extensionData};
const LV2_Descriptor stereoDescriptor = {stereoUri, instantiate, connectPort, activate,
                                         run,       deactivate,  cleanup,     extensionData};

}  // namespace

// A host counts up from 0 until it gets null, so the indices must stay without a gap. The
// descriptors are static and outlive the instances made from them.
LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    switch (index) {
        case 0:
            return &monoDescriptor;
        case 1:
            return &stereoDescriptor;
        default:
            return nullptr;
    }
}
