// kadro-host: the desktop application that accompanies the Kadro plug-in.

#include "application_icon.h"
#include "plugin_registration.h"
#include "shared_settings.h"
#include "updater.h"

#include <QtQml/qqmlextensionplugin.h>
#include <QCommandLineParser>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>

#include <cstdio>

// The QML module's plug-in is linked statically, so nothing would register its types at run time
// without this import.
Q_IMPORT_QML_PLUGIN(Kadro_HostPlugin)

namespace {

// Without a display Qt aborts; say what to do instead.
bool haveDisplay() {
    // Only presence counts: a variable set to an empty string still passes as a display.
    return qEnvironmentVariableIsSet("QT_QPA_PLATFORM") || qEnvironmentVariableIsSet("DISPLAY") ||
           qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
}

// Both parsers in main are set up here, so the early information path and the normal start accept
// the same options.
void describeCommandLine(QCommandLineParser& parser) {
    parser.setApplicationDescription(
        QStringLiteral("The Kadro host application: terms of use, plug-in status and settings."));
    parser.addHelpOption();
    parser.addVersionOption();
}

// --help and --version answer without a display.
bool asksForInformation(int argc, char* argv[]) {
    // Starts at 1 to skip the program name. Runs on raw arguments because no application object
    // exists yet.
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "-h" || arg == "--help" || arg == "--help-all" || arg == "-v" ||
            arg == "--version")
            return true;
    }
    return false;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (asksForInformation(argc, argv)) {
        // A core application loads no platform plug-in, so this path works without a display.
        // process() prints the requested text and exits by itself.
        QCoreApplication info(argc, argv);
        QCoreApplication::setApplicationVersion(QStringLiteral(KADRO_VERSION));
        QCommandLineParser parser;
        describeCommandLine(parser);
        parser.process(info);
        return 0;
    }
    bool platformArgument = false;
    // Must be read before QGuiApplication is constructed, because its constructor removes the
    // options it handles from argv. With "-platform offscreen", for example, the display check
    // below is skipped.
    for (int i = 1; i < argc; ++i)
        platformArgument |= QByteArray(argv[i]) == "-platform";
    if (!platformArgument && !haveDisplay()) {
        std::fprintf(stderr,
                     "kadro-host: no display found (set DISPLAY, or QT_QPA_PLATFORM=offscreen "
                     "to run without one)\n");
        return 1;
    }

    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Kadro"));
    QGuiApplication::setApplicationVersion(QStringLiteral(KADRO_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("kadro-host"));
    QGuiApplication::setWindowIcon(kadro::host::applicationIcon());

    QCommandLineParser parser;
    describeCommandLine(parser);
    // Parsing after construction means Qt's own options are already gone and are not rejected as
    // unknown.
    parser.process(app);

    // The style has to be chosen before the engine loads QML that imports Qt Quick Controls.
    QQuickStyle::setStyle(QStringLiteral("Fusion"));

    // The order matters to no one but mirrors the start-up: the store first, then the
    // updater and the command's view model, then the windows.
    kadro::host::SharedSettings settings;
    kadro::host::PluginRegistration registration;
    kadro::host::Updater updater;
    updater.setCurrentVersion(QGuiApplication::applicationVersion());
    updater.setFeedUrl(kadro::host::configuredFeedUrl());
    kadro::host::CheckForUpdatesViewModel checkForUpdatesViewModel;
    checkForUpdatesViewModel.setUpdater(&updater);

    // Declared after the objects whose addresses it receives, so it is destroyed first and no QML
    // binding outlives them.
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    // Initial properties apply only to root objects created afterwards, so they must be set before
    // load().
    engine.setInitialProperties({
        {QStringLiteral("settings"), QVariant::fromValue(&settings)},
        {QStringLiteral("registration"), QVariant::fromValue(&registration)},
        {QStringLiteral("updater"), QVariant::fromValue(&updater)},
        {QStringLiteral("checkForUpdatesViewModel"),
         QVariant::fromValue(&checkForUpdatesViewModel)},
    });
    engine.load(QUrl(QStringLiteral("qrc:/Kadro/Host/Main.qml")));
    // load() returns nothing; a failed load shows up as an empty root list. Leaving here avoids an
    // event loop without a window.
    if (engine.rootObjects().isEmpty()) {
        std::fprintf(stderr, "kadro-host: the user interface could not be loaded\n");
        return 1;
    }
    return QGuiApplication::exec();
}
