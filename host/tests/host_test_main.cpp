// The C++ tests of the host need an event loop (folder watches, the updater's network
// replies) and, for the shared store, a second process: this program started again with
// --settings-child.

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QString>

namespace kadro::host {
int settingsChild(const QString& mode, const QString& file);
}

int main(int argc, char** argv) {
    if (argc == 4 && QByteArray(argv[1]) == "--settings-child") {
        QCoreApplication app(argc, argv);
        return kadro::host::settingsChild(QString::fromLocal8Bit(argv[2]),
                                          QString::fromLocal8Bit(argv[3]));
    }
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
