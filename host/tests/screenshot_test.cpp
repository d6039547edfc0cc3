// Renders the three screens offscreen (terms, main window, settings), keeps them as
// PNG files in the build tree and checks that each has the window's size and real
// content: many colours, the accent of its buttons, and for the main window the green
// of an active plug-in.

#include "application_icon.h"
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

// The QML module is linked statically; this reference keeps its plug-in class in the program, so
// that the engine can find the module's types.
Q_IMPORT_QML_PLUGIN(Kadro_HostPlugin)

namespace kadro::host {
namespace {

using testing::waitUntil;

// Samples every second pixel in both directions, about a quarter of the image. A blank image gives
// 1 and a null one 0, both far below what the callers ask for.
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
            // The three channel differences are summed: for (32, 144, 252), the pixel (40, 150,
            // 245) is 8 + 6 + 7 = 21 away and counts, while a sum of 24 does not. Alpha is
            // ignored.
            if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
                    std::abs(c.blue() - colour.blue()) <
                24)
                ++count;
        }
    return count;
}

// Checks with EXPECT because a function that returns a value cannot use ASSERT. A window that
// never shows or a file that cannot be saved therefore fails the test but still returns an image,
// possibly null, which expectRealContent catches.
QImage grab(QQuickWindow* window, const QString& name) {
    EXPECT_TRUE(waitUntil([&] { return window->isExposed(); }));
    QImage image;
    // A frame or two may pass before the layout settles: grab until two agree.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        QImage next = window->grabWindow();
        // The first round has nothing to compare with. If all five frames differ, the last one is
        // used without a failure.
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
    // ASSERT leaves only this function; the test that called it goes on.
    ASSERT_FALSE(image.isNull()) << name;
    // Grabs are in device pixels and window sizes in logical ones: at a ratio of 2, an image of
    // 840 by 1140 matches a window of 420 by 570.
    const qreal ratio = image.devicePixelRatio();
    EXPECT_EQ(QSize(qRound(image.width() / ratio), qRound(image.height() / ratio)), size) << name;
    EXPECT_GT(distinctColours(image), 30) << name;
}

TEST(Screenshots, TermsMainWindowAndSettings) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(testing::writeBundle(dir.path(), QStringLiteral("kadro"),
                                     QStringLiteral("https://kadro.dev/plugins/bpm"), {}));
    // Set before the registration object exists, so that a lookup it makes finds the temporary
    // bundle.
    qputenv("LV2_PATH", testing::lv2SearchPath(dir.path()));

    // The store is a new file in the temporary folder, so no earlier acceptance of the terms can
    // hide the first screen. This and the next objects are declared before the engine and so
    // outlive the QML objects that point to them.
    SharedSettings settings(dir.path() + QStringLiteral("/store.ini"));
    PluginRegistration registration;
    Updater updater;
    CheckForUpdatesViewModel viewModel;
    viewModel.setUpdater(&updater);
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    // Has to come before load(), which applies these values while it creates the root object.
    engine.setInitialProperties(
        {{QStringLiteral("settings"), QVariant::fromValue(&settings)},
         {QStringLiteral("registration"), QVariant::fromValue(&registration)},
         {QStringLiteral("updater"), QVariant::fromValue(&updater)},
         {QStringLiteral("checkForUpdatesViewModel"), QVariant::fromValue(&viewModel)}});
    engine.load(QUrl(QStringLiteral("qrc:/Kadro/Host/Main.qml")));
    // load() returns nothing; a QML error shows only as a missing root object.
    ASSERT_EQ(engine.rootObjects().size(), 1);
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    ASSERT_NE(window, nullptr);
    const QColor accent(32, 144, 252);

    const QImage terms = grab(window, QStringLiteral("terms"));
    expectRealContent(terms, window->size(), "terms");
    EXPECT_GT(pixelsNear(terms, accent), 500) << "the I Agree button and the wordmark";

    // The same window moves on from the terms through this setting alone; the comparison of the
    // two images below confirms that it did.
    settings.setHasAcceptedTerms(true);
    const QImage main = grab(window, QStringLiteral("main-window"));
    expectRealContent(main, window->size(), "main window");
    const QColor activeGreen(0x16, 0x78, 0x2f);
    EXPECT_GT(pixelsNear(main, activeGreen), 50) << "the green 'The plugin is active'";
    EXPECT_NE(main, terms);

    // At its smallest, 280 by 676, the window scrolls the texts it cannot hold.
    window->resize(window->minimumSize());
    QCoreApplication::processEvents();
    auto* version = window->findChild<QQuickItem*>(QStringLiteral("versionText"));
    ASSERT_NE(version, nullptr);
    // The label's lower edge in window coordinates, so that it can be compared with the window's
    // height.
    const QPointF versionBottom = version->mapToScene(QPointF(0, version->height()));
    EXPECT_LE(versionBottom.y(), window->height()) << "the bottom row is inside the window";
    EXPECT_EQ(version->property("text").toString(), QStringLiteral("v" KADRO_VERSION));
    const QImage narrow = grab(window, QStringLiteral("main-window-narrow"));
    expectRealContent(narrow, window->size(), "narrow main window");
    EXPECT_EQ(window->minimumWidth(), 280);
    EXPECT_GE(window->minimumHeight(), 650);
    EXPECT_LT(window->minimumHeight(), 700) << "a minimum that fits a small screen";

    // Scrolled to its end, the last text shows whole above the bottom row.
    auto* scroll = window->findChild<QQuickItem*>(QStringLiteral("contentScroll"));
    ASSERT_NE(scroll, nullptr);
    auto* flickable = qvariant_cast<QQuickItem*>(scroll->property("contentItem"));
    ASSERT_NE(flickable, nullptr);
    // The contentY at which the end of the content meets the lower edge: 900 of content in a view
    // of 600 gives 300. It must be positive, or scrolling would show nothing new.
    const qreal overflow =
        flickable->property("contentHeight").toReal() - flickable->property("height").toReal();
    EXPECT_GT(overflow, 0.0) << "the texts are taller than the narrow window";
    flickable->setProperty("contentY", overflow);
    auto* last = window->findChild<QQuickItem*>(QStringLiteral("companionDescription"));
    ASSERT_NE(last, nullptr);
    const QImage narrowEnd = grab(window, QStringLiteral("main-window-narrow-end"));
    expectRealContent(narrowEnd, window->size(), "narrow main window scrolled");
    // Measured against the scroll view and not the content, so the position includes the scrolling
    // just done.
    EXPECT_LE(last->mapToItem(scroll, QPointF(0, last->height())).y(), scroll->height());
    EXPECT_NE(narrowEnd, narrow);
    // Back to the top, so that the About image below differs from the narrow one by more than its
    // scroll position.
    flickable->setProperty("contentY", 0.0);

    // Without the plug-in on the LV2 path: the status says so, in the colour of any text.
    QTemporaryDir empty;
    ASSERT_TRUE(empty.isValid());
    // Only the empty folder is on the path, without the system's, so a copy installed on this
    // machine cannot be found. The view is told to refresh after each change of the variable.
    qputenv("LV2_PATH", empty.path().toUtf8());
    auto* content = window->findChild<QQuickItem*>(QStringLiteral("contentView"));
    auto* status = window->findChild<QQuickItem*>(QStringLiteral("statusText"));
    ASSERT_NE(content, nullptr);
    ASSERT_NE(status, nullptr);
    QMetaObject::invokeMethod(content, "refresh");
    // Waits for the text instead of reading it at once, since the new status need not be there
    // when refresh returns.
    ASSERT_TRUE(waitUntil([&] {
        return status->isVisible() &&
               status->property("text").toString() ==
                   QStringLiteral("Kadro BPM is not installed on the LV2 path");
    }));
    const QImage missing = grab(window, QStringLiteral("main-window-not-installed"));
    expectRealContent(missing, window->size(), "main window without the plug-in");
    // A few stray pixels are allowed for; the active text had to give more than 50 of this green.
    EXPECT_LT(pixelsNear(missing, activeGreen), 10) << "no green while the plug-in is missing";
    EXPECT_LT(pixelsNear(missing, QColor(0xe0, 0x31, 0x2b)), 10) << "and no red: it is no error";
    qputenv("LV2_PATH", testing::lv2SearchPath(dir.path()));
    QMetaObject::invokeMethod(content, "refresh");
    ASSERT_TRUE(waitUntil([&] {
        return status->isVisible() &&
               status->property("text").toString() == QStringLiteral("The plugin is active");
    }));

    // The About box over the narrowest window: name, version and licence.
    auto* about = window->findChild<QObject*>(QStringLiteral("aboutDialog"));
    ASSERT_NE(about, nullptr);
    QMetaObject::invokeMethod(about, "open");
    // A popup reports opened only once its opening transition has ended, so the grab does not
    // catch it half faded in.
    ASSERT_TRUE(waitUntil([&] { return about->property("opened").toBool(); }));
    const QImage aboutImage = grab(window, QStringLiteral("about"));
    expectRealContent(aboutImage, window->size(), "about");
    EXPECT_NE(aboutImage, narrow);
    QMetaObject::invokeMethod(about, "close");
    // The popup stays visible during its closing transition; waiting for the end keeps it out of
    // what follows.
    ASSERT_TRUE(waitUntil([&] { return !about->property("visible").toBool(); }));

    QMetaObject::invokeMethod(window, "openSettings");
    auto* settingsWindow = window->findChild<QQuickWindow*>(QStringLiteral("settingsWindow"));
    ASSERT_NE(settingsWindow, nullptr);
    const QImage settingsImage = grab(settingsWindow, QStringLiteral("settings"));
    // The size is given in numbers here, so a change to the settings window's size has to be made
    // in this line too.
    expectRealContent(settingsImage, QSize(420, 570), "settings");
}

// The window icon is the emblem: the accent field with white bars, at 256 x 256.
TEST(Screenshots, ApplicationIcon) {
    const QIcon icon = applicationIcon();
    ASSERT_FALSE(icon.isNull()) << "the icon is in the resources";
    EXPECT_TRUE(icon.availableSizes().contains(QSize(256, 256)));
    const QImage image = icon.pixmap(QSize(256, 256)).toImage();
    // The points below are coordinates in a 256 by 256 image, so any other size ends the test
    // here.
    ASSERT_EQ(image.size(), QSize(256, 256));
    struct Point {
        int x, y;
        QColor colour;
        const char* what;
    } const points[] = {{128, 20, QColor(32, 144, 252), "the field above the bars"},
                        {128, 128, Qt::white, "the middle bar"},
                        {113, 128, QColor(32, 144, 252), "between two bars"},
                        {4, 4, QColor(0, 0, 0, 0), "outside the circle"}};
    for (const auto& p : points) {
        const QColor c = image.pixelColor(p.x, p.y);
        EXPECT_EQ(c.alpha(), p.colour.alpha()) << p.what;
        // A fully transparent pixel has no colour that matters, so for the corner only the alpha
        // is compared.
        if (p.colour.alpha() > 0) {
            EXPECT_EQ(c.rgb(), p.colour.rgb()) << p.what;
        }
    }
}

}  // namespace
}  // namespace kadro::host

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // GoogleTest has taken its own flags out of argv by now. The application object must exist
    // before the tests create windows or pixmaps.
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationVersion(QStringLiteral(KADRO_VERSION));
    // The style has to be chosen before any QML that imports Qt Quick Controls is loaded; a later
    // call has no effect.
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    return RUN_ALL_TESTS();
}
