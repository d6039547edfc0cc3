// The library's entry point: the descriptors of its plug-ins, in a fixed order.

#include <vamp-sdk/PluginAdapter.h>

#include "beats_vamp_plugin.h"
#include "onsets_vamp_plugin.h"
#include "tempo_vamp_plugin.h"

namespace {

// The adapters live as long as the library is loaded, because the host keeps using the descriptors
// they return after the call.
Vamp::PluginAdapter<kadro::vamp::TempoVampPlugin> tempoAdapter;
Vamp::PluginAdapter<kadro::vamp::BeatsVampPlugin> beatsAdapter;
Vamp::PluginAdapter<kadro::vamp::OnsetsVampPlugin> onsetsAdapter;

}  // namespace

extern "C" __attribute__((visibility("default"))) const VampPluginDescriptor*
vampGetPluginDescriptor(unsigned int version, unsigned int index) {
    if (version < 1) {
        return nullptr;
    }
    // A host counts up from 0 until it gets null, so the indices must have no gap; here 3 ends the
    // list.
    switch (index) {
        case 0:
            return tempoAdapter.getDescriptor();
        case 1:
            return beatsAdapter.getDescriptor();
        case 2:
            return onsetsAdapter.getDescriptor();
        default:
            return nullptr;
    }
}
