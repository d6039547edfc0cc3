// Renders the three screens offscreen (terms, main window, settings), keeps them as
// PNG files in the build tree and checks that each has the window's size and real
// content: many colours, the accent of its buttons, and for the main window the green
// of an active plug-in.

#include "plugin_registration.h"
#include "shared_settings.h"
#include "tests/lv2_bundles.h"
#include "tests/wait.h"
#include "updater.h"

#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSet>
#include <QTemporaryDir>

Q_IMPORT_QML_PLUGIN(Kadro_HostPlugin)

namespace kadro::host {
namespace {

using testing::waitUntil;

int distinctColours(const QImage& image) {
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            colours.insert(image.pixel(x, y));
    return static_cast<int>(colours.size());
}

// Pixels within a small distance of a colour: anti-aliased edges aside, a filled area
// of that colour shows up as many of them.
int pixelsNear(const QImage& image, QColor colour) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
                    std::abs(c.blue() - colour.blue()) <
                24)
                ++count;
        }
    return count;
}

QImage grab(QQuickWindow* window, const QString& name) {
    EXPECT_TRUE(waitUntil([&] { return window->isExposed(); }));
    QImage image;
    // A frame or two may pass before the layout settles: grab until two agree.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        QImage next = window->grabWindow();
        if (!image.isNull() && next == image)
            break;
        image = std::move(next);
    }
    const QString dir = QStringLiteral(KADRO_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    EXPECT_TRUE(image.save(dir + QLatin1Char('/') + name + QStringLiteral(".png")))
        << name.toStdString();
    return image;
}

void expectRealContent(const QImage& image, QSize size, const char* name) {
    ASSERT_FALSE(image.isNull()) << name;
    const qreal ratio = image.devicePixelRatio();
    EXPECT_EQ(QSize(qRound(image.width() / ratio), qRound(image.height() / ratio)), size) << name;
    EXPECT_GT(distinctColours(image), 30) << name;
}

TEST(Screenshots, TermsMainWindowAndSettings) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(testing::writeBundle(dir.path(), QStringLiteral("kadro"),
                                     QStringLiteral("https://kadro.dev/plugins/bpm"), {}));
    qputenv("LV2_PATH", testing::lv2SearchPath(dir.path()));

    SharedSettings settings(dir.path() + QStringLiteral("/store.ini"));
    PluginRegistration registration;
    Updater updater;
    CheckForUpdatesViewModel viewModel;
    viewModel.setUpdater(&updater);
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    engine.setInitialProperties(
        {{QStringLiteral("settings"), QVariant::fromValue(&settings)},
         {QStringLiteral("registration"), QVariant::fromValue(&registration)},
         {QStringLiteral("updater"), QVariant::fromValue(&updater)},
         {QStringLiteral("checkForUpdatesViewModel"), QVariant::fromValue(&viewModel)}});
    engine.load(QUrl(QStringLiteral("qrc:/Kadro/Host/Main.qml")));
    ASSERT_EQ(engine.rootObjects().size(), 1);
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    ASSERT_NE(window, nullptr);
    const QColor accent(32, 144, 252);

    const QImage terms = grab(window, QStringLiteral("terms"));
    expectRealContent(terms, window->size(), "terms");
    EXPECT_GT(pixelsNear(terms, accent), 500) << "the I Agree button and the wordmark";

    settings.setHasAcceptedTerms(true);
    const QImage main = grab(window, QStringLiteral("main-window"));
    expectRealContent(main, window->size(), "main window");
    EXPECT_GT(pixelsNear(main, QColor(0x28, 0xa7, 0x45)), 50) << "the green 'The plugin is active'";
    EXPECT_NE(main, terms);

    // At its smallest the window is 280 wide and tall enough for the wrapped texts.
    // The minimum height follows the wrapped texts, so it settles after the first resize.
    for (int i = 0; i < 3; ++i) {
        window->resize(window->minimumSize());
        QCoreApplication::processEvents();
    }
    auto* version = window->findChild<QQuickItem*>(QStringLiteral("versionText"));
    ASSERT_NE(version, nullptr);
    const QPointF versionBottom = version->mapToScene(QPointF(0, version->height()));
    EXPECT_LE(versionBottom.y(), window->height()) << "the bottom row is inside the window";
    EXPECT_EQ(version->property("text").toString(), QStringLiteral("v" KADRO_VERSION));
    const QImage narrow = grab(window, QStringLiteral("main-window-narrow"));
    expectRealContent(narrow, window->size(), "narrow main window");
    EXPECT_EQ(window->minimumWidth(), 280);
    EXPECT_GE(window->minimumHeight(), 650);

    // The About box over the narrowest window: name, version and licence.
    auto* about = window->findChild<QObject*>(QStringLiteral("aboutDialog"));
    ASSERT_NE(about, nullptr);
    QMetaObject::invokeMethod(about, "open");
    ASSERT_TRUE(waitUntil([&] { return about->property("opened").toBool(); }));
    const QImage aboutImage = grab(window, QStringLiteral("about"));
    expectRealContent(aboutImage, window->size(), "about");
    EXPECT_NE(aboutImage, narrow);
    QMetaObject::invokeMethod(about, "close");
    ASSERT_TRUE(waitUntil([&] { return !about->property("visible").toBool(); }));

    QMetaObject::invokeMethod(window, "openSettings");
    auto* settingsWindow = window->findChild<QQuickWindow*>(QStringLiteral("settingsWindow"));
    ASSERT_NE(settingsWindow, nullptr);
    const QImage settingsImage = grab(settingsWindow, QStringLiteral("settings"));
    expectRealContent(settingsImage, QSize(420, 570), "settings");
}

}  // namespace
}  // namespace kadro::host

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationVersion(QStringLiteral(KADRO_VERSION));
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    return RUN_ALL_TESTS();
}
