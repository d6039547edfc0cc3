#pragma once
// A small LV2 host on lilv for the plug-in's tests: finds plug-ins the way any host does
// (LV2_PATH), instantiates one with a URID map, connects every port to buffers of its
// own and runs blocks of mono audio, collecting the outputs and MIDI events.

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kadro::plugin::testing {

inline constexpr const char* pluginUri = "https://kadro.dev/plugins/bpm";
inline constexpr const char* stereoPluginUri = "https://kadro.dev/plugins/bpm-stereo";
inline constexpr const char* vocabulary = "https://kadro.dev/ns/lv2#";

// The LV2 world as LV2_PATH shows it.
class LilvWorld {
  public:
    LilvWorld();
    ~LilvWorld();
    LilvWorld(const LilvWorld&) = delete;
    LilvWorld& operator=(const LilvWorld&) = delete;

    ::LilvWorld* get() const { return world_; }
    const LilvPlugin* plugin(const std::string& uri) const;
    // The first string value of a property of a plug-in's description.
    std::optional<std::string> value(const LilvPlugin* plugin, const std::string& property) const;
    // Every plug-in whose description carries these component codes, as the host
    // application's registration check looks them up.
    std::vector<std::string> pluginsWithComponent(const std::string& type,
                                                  const std::string& subtype,
                                                  const std::string& manufacturer) const;

  private:
    ::LilvWorld* world_;
};

// One MIDI message from an output port, at its frame since activation.
struct MidiMessage {
    int64_t frame = 0;
    std::vector<uint8_t> bytes;
};

// One time:Position object from the position port, at its frame since activation; the
// properties it carries (absent ones stay empty).
struct TimePosition {
    int64_t frame = 0;
    std::optional<int64_t> positionFrame;  // time:frame
    std::optional<int64_t> bar;
    std::optional<float> barBeat;
    std::optional<double> beat;
    std::optional<float> beatsPerBar;
    std::optional<float> beatsPerMinute;
};

class PluginRun {
  public:
    // Throws std::runtime_error when the plug-in cannot be instantiated.
    PluginRun(const LilvWorld& world, const LilvPlugin* plugin, double sampleRate);
    ~PluginRun();
    PluginRun(const PluginRun&) = delete;
    PluginRun& operator=(const PluginRun&) = delete;

    void activate();
    void deactivate();
    // Runs one block; `output` receives the audio output. Events are appended to
    // tempoMidi and beatMidi.
    void run(std::span<const float> input, std::span<float> output);
    // The same for a stereo plug-in (ports in_l, in_r, out_l, out_r).
    void runStereo(std::span<const float> left, std::span<const float> right,
                   std::span<float> outLeft, std::span<float> outRight);
    // Only the plug-in's run() call, on buffers already prepared: what the real-time
    // check measures.
    void runPrepared(uint32_t frames);
    void prepare(std::span<const float> input, std::span<float> output);
    void collect(uint32_t frames);

    void setControl(const std::string& symbol, float value);
    float control(const std::string& symbol) const;

    std::vector<MidiMessage> tempoMidi;
    std::vector<MidiMessage> beatMidi;
    std::vector<TimePosition> positions;
    int64_t position = 0;

  private:
    struct Buffers;
    void clearAtoms();
    void collectPositions(const LV2_Atom_Sequence* sequence);
    std::unique_ptr<Buffers> buffers_;
    LilvInstance* instance_ = nullptr;
    const LilvPlugin* plugin_;
    const LilvWorld& world_;
    std::map<std::string, uint32_t> indices_;
};

}  // namespace kadro::plugin::testing
