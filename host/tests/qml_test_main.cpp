// Qt Quick Test runner for the host's views: the Kadro.Host module linked in, the
// Fusion style, a fixed English locale and a temporary folder for the stores the tests
// create.

#include <QtQml/qqmlextensionplugin.h>
#include <QLocale>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QTemporaryDir>
#include <QtQuickTest>

Q_IMPORT_QML_PLUGIN(Kadro_HostPlugin)

class Setup : public QObject {
    Q_OBJECT

  public slots:
    void applicationAvailable() {
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->addImportPath(QStringLiteral("qrc:/"));
        engine->rootContext()->setContextProperty(QStringLiteral("testDir"), dir_.path());
    }

  private:
    QTemporaryDir dir_;
};

QUICK_TEST_MAIN_WITH_SETUP(kadro_host_views, Setup)

#include "qml_test_main.moc"
