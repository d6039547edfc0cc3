// The store as both sides see it: values written through the host application's store
// read the same through the plug-in's parser, and both find the file at one path.

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdlib>
#include <functional>
#include <string>

#include "host/shared_settings.h"
#include "plugin/shared_settings.h"

namespace kadro {
namespace {

// The expected value is the whole settings object, so a write that disturbs another key fails the
// case too.
struct Written {
    const char* what;
    std::function<void(host::SharedSettings&)> write;
    plugin::SharedSettings expected;  // what the plug-in reads afterwards
};

// Starts from the defaults, so a case names only what its write should change; an empty change
// expects the defaults.
plugin::SharedSettings with(std::function<void(plugin::SharedSettings&)> change) {
    plugin::SharedSettings settings;
    change(settings);
    return settings;
}

TEST(SharedSettingsInterop, WhatTheHostWritesThePluginReads) {
    const Written cases[] = {
        {"controller number", [](auto& s) { s.setMidiCCNumber(7); },
         with([](auto& s) { s.midiCCNumber = 7; })},
        {"lowest offset", [](auto& s) { s.setMidiCCValueOffset(0); },
         with([](auto& s) { s.midiCCValueOffset = 0; })},
        {"highest offset", [](auto& s) { s.setMidiCCValueOffset(127); },
         with([](auto& s) { s.midiCCValueOffset = 127; })},
        {"fractional warm-up", [](auto& s) { s.setWarmUpTime(3.75); },
         with([](auto& s) { s.warmUpTime = 3.75; })},
        {"shortest warm-up", [](auto& s) { s.setWarmUpTime(0.5); },
         with([](auto& s) { s.warmUpTime = 0.5; })},
        {"warm-up that needs every digit", [](auto& s) { s.setWarmUpTime(4.0 / 3.0); },
         with([](auto& s) { s.warmUpTime = 4.0 / 3.0; })},
        {"warm-up below the range", [](auto& s) { s.setWarmUpTime(0.25); },
         with([](auto&) {})},  // the default on both sides
        {"MIDI on", [](auto& s) { s.setMidiEnabled(true); },
         with([](auto& s) { s.midiEnabled = true; })},
        // The host stores what is typed; the plug-in keeps to the range.
        {"controller number out of range", [](auto& s) { s.setMidiCCNumber(200); },
         with([](auto&) {})},
        {"every value at once",
         [](auto& s) {
             // These four values all differ from their defaults (102, 50, 2.5 and false), so a key
             // that was lost on the way shows up.
             s.setMidiCCNumber(1);
             s.setMidiCCValueOffset(2);
             s.setWarmUpTime(9.25);
             s.setMidiEnabled(true);
             // The plug-in has no field for this key; its line must leave the other settings as
             // they are.
             s.setHasAcceptedTerms(true);
         },
         {.midiCCNumber = 1, .midiCCValueOffset = 2, .warmUpTime = 9.25, .midiEnabled = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so that no value carries over from the one before.
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("group.ini"));
        // Still alive when the plug-in reads, so a case that expects a changed value passes only
        // if the setter has already brought it to the file.
        host::SharedSettings store(file);
        c.write(store);
        const auto read = plugin::readSharedSettings(file.toStdString());
        // Checked apart from the settings, because an unusable file also yields the defaults,
        // which some cases expect.
        EXPECT_TRUE(read.note.empty()) << read.note;
        EXPECT_EQ(read.settings, c.expected);
    }
}

TEST(SharedSettingsInterop, BothSidesFindTheStoreAtOnePath) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // Copied, since the setenv calls below may invalidate the pointer that getenv returned.
    const std::string restore = saved != nullptr ? saved : "";
    // An absolute folder is used as it is; the relative and the empty one fall back to
    // $HOME/.config, so the test needs HOME to be set.
    for (const char* xdg : {"/tmp/kadro-interop-config", "relative/config", ""}) {
        SCOPED_TRACE(xdg);
        setenv("XDG_CONFIG_HOME", xdg, 1);
        const auto pluginPath = plugin::sharedSettingsPath("group");
        ASSERT_TRUE(pluginPath.has_value());
        // Normalised so that a different spelling of the same path, such as a doubled separator,
        // does not count as a difference.
        EXPECT_EQ(host::sharedSettingsPath(QStringLiteral("group")).toStdString(),
                  pluginPath->lexically_normal().string());
    }
    if (saved != nullptr) {
        setenv("XDG_CONFIG_HOME", restore.c_str(), 1);
    } else {
        // A variable that was not set before is removed again, not left behind empty.
        unsetenv("XDG_CONFIG_HOME");
    }
}

}  // namespace
}  // namespace kadro

// Has its own main because the application object must exist before the first test runs and
// outlive the last.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);  // the host's store watches its file
    return RUN_ALL_TESTS();
}
