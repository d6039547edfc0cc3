/*
 * Drives one LV2 plug-in block by block and turns what its atom ports hold into MIDI messages and
 * time positions, stamped in frames since activation. Each block passes through three steps in
 * this order: prepare() connects the audio and readies the atom buffers, runPrepared() calls the
 * plug-in, and collect() reads the sequences and then moves `position` on; run() and runStereo()
 * do all three. Control and atom ports are connected once, in the constructor, to storage in
 * Buffers. The URID map there serves plug-in and host alike, so both use the same number for a
 * URI.
 */
#include "testing/lilv_host.h"

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

namespace kadro::plugin::testing {

LilvWorld::LilvWorld() : world_(lilv_world_new()) {
    lilv_world_load_all(world_);
}

LilvWorld::~LilvWorld() {
    lilv_world_free(world_);
}

const LilvPlugin* LilvWorld::plugin(const std::string& uri) const {
    LilvNode* node = lilv_new_uri(world_, uri.c_str());
    const LilvPlugin* found = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), node);
    lilv_node_free(node);
    return found;
}

std::optional<std::string> LilvWorld::value(const LilvPlugin* plugin,
                                            const std::string& property) const {
    LilvNode* predicate = lilv_new_uri(world_, property.c_str());
    LilvNodes* values = lilv_plugin_get_value(plugin, predicate);
    lilv_node_free(predicate);
    std::optional<std::string> result;
    if (values != nullptr && lilv_nodes_size(values) > 0) {
        // The string is copied into `result` before the nodes that own it are freed.
        result = lilv_node_as_string(lilv_nodes_get_first(values));
    }
    lilv_nodes_free(values);
    return result;
}

std::vector<std::string> LilvWorld::pluginsWithComponent(const std::string& type,
                                                         const std::string& subtype,
                                                         const std::string& manufacturer) const {
    std::vector<std::string> found;
    const std::string ns = vocabulary;
    const LilvPlugins* all = lilv_world_get_all_plugins(world_);
    LILV_FOREACH(plugins, i, all) {
        const LilvPlugin* p = lilv_plugins_get(all, i);
        // value() gives an empty optional for a missing property, which equals no string, so a
        // plug-in without one of the codes is passed over.
        if (value(p, ns + "componentType") == type &&
            value(p, ns + "componentSubtype") == subtype &&
            value(p, ns + "componentManufacturer") == manufacturer) {
            found.emplace_back(lilv_node_as_uri(lilv_plugin_get_uri(p)));
        }
    }
    return found;
}

namespace {

// Bytes in the buffer of each atom port: 16384 / 8 = 2048 words of 64 bits.
constexpr uint32_t atomCapacity = 16384;

struct UridMap {
    std::unordered_map<std::string, LV2_URID> ids;
    static LV2_URID map(LV2_URID_Map_Handle handle, const char* uri) {
        auto& self = *static_cast<UridMap*>(handle);
        // The size is read before the insertion, so the first URI gets 1 and the second 2; 0 stays
        // free, as LV2 reserves it for "no URID". A URI seen before keeps its number.
        const auto [it, added] =
            self.ids.try_emplace(uri, static_cast<LV2_URID>(self.ids.size() + 1));
        return it->second;
    }
};

}  // namespace

// The members point at one another (features to mapFeature, that to map, that to urids), so a
// Buffers must stay at the address where it was built; PluginRun therefore holds it through a
// unique_ptr.
struct PluginRun::Buffers {
    UridMap urids;
    LV2_URID_Map map{&urids, &UridMap::map};
    LV2_Feature mapFeature{LV2_URID__map, &map};
    const LV2_Feature* features[2] = {&mapFeature, nullptr};
    std::vector<float> controls;
    std::vector<std::vector<uint64_t>> atoms;  // 8-byte aligned sequences, one per atom port
    std::map<uint32_t, std::size_t> atomOfPort;
    std::vector<uint32_t> midiPorts;  // tempo, beat
};

PluginRun::PluginRun(const LilvWorld& world, const LilvPlugin* plugin, double sampleRate)
    : buffers_(std::make_unique<Buffers>()), plugin_(plugin), world_(world) {
    if (plugin == nullptr) {
        throw std::runtime_error("plug-in not found");
    }
    instance_ = lilv_plugin_instantiate(plugin, sampleRate, buffers_->features);
    if (instance_ == nullptr) {
        throw std::runtime_error("plug-in not instantiated");
    }
    const uint32_t count = lilv_plugin_get_num_ports(plugin);
    // Sized once for all ports, since the plug-in keeps pointers to the elements; growing the
    // vector later would leave those pointers dangling.
    buffers_->controls.assign(count, 0.0f);
    LilvNode* controlClass = lilv_new_uri(world.get(), LILV_URI_CONTROL_PORT);
    LilvNode* atomClass = lilv_new_uri(world.get(), LV2_ATOM__AtomPort);
    for (uint32_t i = 0; i < count; ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        indices_[lilv_node_as_string(lilv_port_get_symbol(plugin, port))] = i;
        if (lilv_port_is_a(plugin, port, controlClass)) {
            // Receives the port's default value from its description; a control without one starts
            // at 0.
            LilvNode* value = nullptr;
            lilv_port_get_range(plugin, port, &value, nullptr, nullptr);
            buffers_->controls[i] = value != nullptr ? lilv_node_as_float(value) : 0.0f;
            lilv_node_free(value);
            lilv_instance_connect_port(instance_, i, &buffers_->controls[i]);
        } else if (lilv_port_is_a(plugin, port, atomClass)) {
            buffers_->atomOfPort[i] = buffers_->atoms.size();
            // Growing the outer vector moves the inner ones but not their heap storage, so the
            // pointers connected for earlier ports stay valid.
            buffers_->atoms.emplace_back(atomCapacity / sizeof(uint64_t));
            lilv_instance_connect_port(instance_, i, buffers_->atoms.back().data());
        }
    }
    lilv_node_free(controlClass);
    lilv_node_free(atomClass);
}

PluginRun::~PluginRun() {
    lilv_instance_free(instance_);
}

void PluginRun::activate() {
    lilv_instance_activate(instance_);
    // Frames count from the activation again; the messages and positions gathered so far stay in
    // their lists.
    position = 0;
}

void PluginRun::deactivate() {
    lilv_instance_deactivate(instance_);
}

void PluginRun::setControl(const std::string& symbol, float value) {
    buffers_->controls.at(indices_.at(symbol)) = value;
}

float PluginRun::control(const std::string& symbol) const {
    return buffers_->controls.at(indices_.at(symbol));
}

void PluginRun::prepare(std::span<const float> input, std::span<float> output) {
    // lilv takes each port buffer as a plain void pointer, so the const has to go even for an
    // input. A plug-in without ports named "in" and "out" makes at() throw std::out_of_range.
    lilv_instance_connect_port(instance_, indices_.at("in"), const_cast<float*>(input.data()));
    lilv_instance_connect_port(instance_, indices_.at("out"), output.data());
    clearAtoms();
}

void PluginRun::runStereo(std::span<const float> left, std::span<const float> right,
                          std::span<float> outLeft, std::span<float> outRight) {
    lilv_instance_connect_port(instance_, indices_.at("in_l"), const_cast<float*>(left.data()));
    lilv_instance_connect_port(instance_, indices_.at("in_r"), const_cast<float*>(right.data()));
    lilv_instance_connect_port(instance_, indices_.at("out_l"), outLeft.data());
    lilv_instance_connect_port(instance_, indices_.at("out_r"), outRight.data());
    clearAtoms();
    // The left input sets the block's length, so the other three spans must hold at least as many
    // frames.
    runPrepared(static_cast<uint32_t>(left.size()));
    collect(static_cast<uint32_t>(left.size()));
}

void PluginRun::clearAtoms() {
    for (auto& atom : buffers_->atoms) {
        auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(atom.data());
        // Before a run the size tells the plug-in how much room follows the atom header: 16384 - 8
        // = 16376 bytes. The plug-in replaces it with the size of its output, so it has to be set
        // anew for each block.
        sequence->atom.size = atomCapacity - sizeof(LV2_Atom);
        sequence->atom.type = 0;
    }
}

void PluginRun::runPrepared(uint32_t frames) {
    lilv_instance_run(instance_, frames);
}

void PluginRun::collectPositions(const LV2_Atom_Sequence* sequence) {
    const auto urid = [this](const char* uri) { return UridMap::map(&buffers_->urids, uri); };
    const LV2_URID object = urid(LV2_ATOM__Object);
    const LV2_URID positionType = urid(LV2_TIME__Position);
    LV2_ATOM_SEQUENCE_FOREACH(sequence, event) {
        if (event->body.type != object) {
            continue;
        }
        const auto* body = reinterpret_cast<const LV2_Atom_Object*>(&event->body);
        if (body->body.otype != positionType) {
            continue;
        }
        // `position` is still the start of the block here: an event at frame 100 of the third
        // block of 512 gets 1024 + 100 = 1124.
        TimePosition p{.frame = position + event->time.frames};
        LV2_ATOM_OBJECT_FOREACH(body, property) {
            const LV2_Atom* value = &property->value;
            const void* data = LV2_ATOM_BODY_CONST(value);
            // The key alone decides the type the value is read as: int64_t for frame and bar,
            // double for beat, float for the rest. A change of type in the plug-in's output has to
            // be matched here.
            if (property->key == urid(LV2_TIME__frame)) {
                p.positionFrame = *static_cast<const int64_t*>(data);
            } else if (property->key == urid(LV2_TIME__bar)) {
                p.bar = *static_cast<const int64_t*>(data);
            } else if (property->key == urid(LV2_TIME__barBeat)) {
                p.barBeat = *static_cast<const float*>(data);
            } else if (property->key == urid(LV2_TIME__beat)) {
                p.beat = *static_cast<const double*>(data);
            } else if (property->key == urid(LV2_TIME__beatsPerBar)) {
                p.beatsPerBar = *static_cast<const float*>(data);
            } else if (property->key == urid(LV2_TIME__beatsPerMinute)) {
                p.beatsPerMinute = *static_cast<const float*>(data);
            }
        }
        positions.push_back(p);
    }
}

void PluginRun::collect(uint32_t frames) {
    const LV2_URID midiEvent = UridMap::map(&buffers_->urids, LV2_MIDI__MidiEvent);
    for (const auto& [port, index] : buffers_->atomOfPort) {
        const auto* sequence =
            reinterpret_cast<const LV2_Atom_Sequence*>(buffers_->atoms[index].data());
        if (port == indices_.at("position")) {
            collectPositions(sequence);
            continue;
        }
        // An atom port that is neither "position" nor "tempo_midi" counts as the beat port, so a
        // further atom port would need a case of its own.
        auto& target = port == indices_.at("tempo_midi") ? tempoMidi : beatMidi;
        LV2_ATOM_SEQUENCE_FOREACH(sequence, event) {
            if (event->body.type != midiEvent) {
                continue;
            }
            const auto* bytes = reinterpret_cast<const uint8_t*>(LV2_ATOM_BODY_CONST(&event->body));
            target.push_back({position + event->time.frames,
                              std::vector<uint8_t>(bytes, bytes + event->body.size)});
        }
    }
    // Comes last, because the events above are stamped relative to the block's start.
    position += frames;
}

void PluginRun::run(std::span<const float> input, std::span<float> output) {
    prepare(input, output);
    runPrepared(static_cast<uint32_t>(input.size()));
    collect(static_cast<uint32_t>(input.size()));
}

}  // namespace kadro::plugin::testing
