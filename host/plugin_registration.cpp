/*
 * Tells whether an installed LV2 plug-in carries Kadro's component identity, three four-character
 * codes packed into integers. The registration check hands the fixed identity to the search, which
 * loads a new lilv world, reads three properties of each plug-in and returns the URI of the first
 * full match. Nothing is cached, so every check scans the installed bundles again.
 */
#include "plugin_registration.h"

#include <lilv/lilv.h>

#include <memory>

namespace kadro::host {

// Packs the first character into the highest byte: "bpmd" (0x62, 0x70, 0x6D, 0x64) becomes
// 0x62706D64. Any other length, or a non-ASCII byte, gives no code.
std::optional<uint32_t> fourCharCode(std::string_view text) {
    if (text.size() != 4)
        return std::nullopt;
    uint32_t code = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x7F)
            return std::nullopt;
        code = code * 256 + byte;
    }
    return code;
}

ComponentDescription kadroComponentDescription() {
    // Dereferenced unchecked, which relies on each literal being exactly four ASCII characters.
    return {.componentType = *fourCharCode("aufx"),
            .componentSubtype = *fourCharCode("bpmd"),
            .componentManufacturer = *fourCharCode("Kdro")};
}

namespace {

struct WorldDeleter {
    void operator()(LilvWorld* world) const { lilv_world_free(world); }
};
struct NodeDeleter {
    void operator()(LilvNode* node) const { lilv_node_free(node); }
};
struct NodesDeleter {
    void operator()(LilvNodes* nodes) const { lilv_nodes_free(nodes); }
};
using World = std::unique_ptr<LilvWorld, WorldDeleter>;
using Node = std::unique_ptr<LilvNode, NodeDeleter>;
using Nodes = std::unique_ptr<LilvNodes, NodesDeleter>;

// The plug-in's code for one property, when it has exactly one string value that is a
// four-character code; anything else does not match.
std::optional<uint32_t> codeOf(const LilvPlugin* plugin, const LilvNode* property) {
    const Nodes values(lilv_plugin_get_value(plugin, property));
    if (!values || lilv_nodes_size(values.get()) != 1)
        return std::nullopt;
    // This node belongs to the collection, so it gets no owner of its own.
    const LilvNode* value = lilv_nodes_get_first(values.get());
    if (!lilv_node_is_string(value))
        return std::nullopt;
    return fourCharCode(lilv_node_as_string(value));
}

}  // namespace

std::optional<std::string> findComponent(const ComponentDescription& description) {
    // Declared before the nodes so that it is destroyed after them; they must not outlive their
    // world.
    const World world(lilv_world_new());
    if (!world)
        return std::nullopt;
    lilv_world_load_all(world.get());
    const std::string ns = kadroVocabulary;
    const Node typeProperty(lilv_new_uri(world.get(), (ns + "componentType").c_str()));
    const Node subtypeProperty(lilv_new_uri(world.get(), (ns + "componentSubtype").c_str()));
    const Node manufacturerProperty(
        lilv_new_uri(world.get(), (ns + "componentManufacturer").c_str()));

    const LilvPlugins* plugins = lilv_world_get_all_plugins(world.get());
    LILV_FOREACH(plugins, it, plugins) {
        const LilvPlugin* plugin = lilv_plugins_get(plugins, it);
        // An empty optional equals no number, so a missing or malformed property rules the plug-in
        // out.
        if (codeOf(plugin, typeProperty.get()) == description.componentType &&
            codeOf(plugin, subtypeProperty.get()) == description.componentSubtype &&
            codeOf(plugin, manufacturerProperty.get()) == description.componentManufacturer)
            return std::string(lilv_node_as_uri(lilv_plugin_get_uri(plugin)));
    }
    return std::nullopt;
}

bool PluginRegistration::isPluginRegistered() const {
    return findComponent(kadroComponentDescription()).has_value();
}

}  // namespace kadro::host
