#pragma once
// Whether the system has the Kadro plug-in installed: a look-up of its component
// description among the LV2 plug-ins that lilv finds on the LV2 search path.

#include <QtQml/qqmlregistration.h>
#include <QObject>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kadro::host {

// Four ASCII characters packed first character in the most significant byte; absent
// for text that is not exactly four ASCII characters.
std::optional<uint32_t> fourCharCode(std::string_view text);

// What identifies a component: type, subtype and manufacturer codes. Flags and flag
// mask stay zero: no flag is required and none is excluded.
struct ComponentDescription {
    uint32_t componentType = 0;
    uint32_t componentSubtype = 0;
    uint32_t componentManufacturer = 0;
    uint32_t componentFlags = 0;
    uint32_t componentFlagsMask = 0;
};

// aufx / bpmd / Kdro.
ComponentDescription kadroComponentDescription();

// The vocabulary under which a plug-in's description carries its codes.
inline constexpr const char* kadroVocabulary = "https://kadro.dev/ns/lv2#";

// The URI of the first installed plug-in whose description matches type, subtype and
// manufacturer; absent when none does. Reads the LV2 search path afresh on each call
// (LV2_PATH, else the system folders), so a bundle installed meanwhile is seen.
// Malformed bundles are skipped (lilv reports them on standard error).
std::optional<std::string> findComponent(const ComponentDescription& description);

// The check as the main window calls it.
class PluginRegistration : public QObject {
    Q_OBJECT
    QML_ELEMENT

  public:
    using QObject::QObject;
    Q_INVOKABLE bool isPluginRegistered() const;
};

}  // namespace kadro::host
