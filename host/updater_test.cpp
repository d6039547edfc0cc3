#include "updater.h"
#include "tests/lv2_bundles.h"
#include "tests/wait.h"

#include <gtest/gtest.h>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>

namespace kadro::host {
namespace {

using testing::waitUntil;

// Answers every request on loopback with one canned HTTP response.
class FeedServer {
  public:
    FeedServer() {
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost));
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                auto request = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
                    *request += socket->readAll();
                    if (!request->contains("\r\n\r\n") || socket->property("answered").toBool())
                        return;
                    socket->setProperty("answered", true);
                    ++requests_;
                    socket->write(QStringLiteral("HTTP/1.1 %1\r\nContent-Type: application/json\r\n"
                                                 "Content-Length: %2\r\nConnection: close\r\n\r\n")
                                      .arg(status_)
                                      .arg(body_.size())
                                      .toUtf8());
                    socket->write(body_);
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    void respond(const QString& status, const QByteArray& body) {
        status_ = status;
        body_ = body;
    }
    QUrl url() const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1/feed.json").arg(server_.serverPort()));
    }
    int requests() const { return requests_; }

  private:
    QTcpServer server_;
    QString status_ = QStringLiteral("200 OK");
    QByteArray body_;
    int requests_ = 0;
};

// What one check reported.
struct Outcome {
    QString kind;  // available, upToDate, failed, or none
    QString text;  // the version, or the error line
    QUrl page;
};

Outcome runCheck(Updater& updater) {
    Outcome outcome{QStringLiteral("none"), {}, {}};
    int results = 0;
    QObject context;
    QObject::connect(&updater, &Updater::updateAvailable, &context,
                     [&](const QString& v, const QUrl& p) {
                         outcome = {QStringLiteral("available"), v, p};
                         ++results;
                     });
    QObject::connect(&updater, &Updater::upToDate, &context, [&](const QString& v) {
        outcome = {QStringLiteral("upToDate"), v, {}};
        ++results;
    });
    QObject::connect(&updater, &Updater::checkFailed, &context, [&](const QString& m) {
        outcome = {QStringLiteral("failed"), m, {}};
        ++results;
    });
    updater.checkForUpdates();
    EXPECT_FALSE(updater.canCheckForUpdates()) << "while the check runs";
    EXPECT_TRUE(waitUntil([&] { return results > 0; }, 20000));
    QCoreApplication::processEvents();
    EXPECT_EQ(results, 1);
    EXPECT_TRUE(updater.canCheckForUpdates()) << "after the check";
    return outcome;
}

class UpdateCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        updater_.setCurrentVersion(QStringLiteral("1.4.0"));
        updater_.setFeedUrl(server_.url());
    }
    FeedServer server_;
    Updater updater_;
};

TEST_F(UpdateCheck, ComparesTheFeedWithTheRunningVersion) {
    struct Case {
        const char* feedVersion;
        const char* kind;
    };
    const Case cases[] = {
        {"1.5.0", "available"}, {"1.4.1", "available"}, {"1.10", "available"},
        {"2", "available"},     {"1.4.0", "upToDate"},  {"1.4", "upToDate"},
        {"1.3.9", "upToDate"},  {"0.9.12", "upToDate"},
    };
    for (const Case& c : cases) {
        server_.respond(
            QStringLiteral("200 OK"),
            QStringLiteral(R"({"version": "%1", "releasePage": "https://kadro.dev/releases/%1"})")
                .arg(QLatin1String(c.feedVersion))
                .toUtf8());
        const Outcome outcome = runCheck(updater_);
        EXPECT_EQ(outcome.kind, QLatin1String(c.kind)) << c.feedVersion;
        EXPECT_EQ(outcome.text, QLatin1String(c.feedVersion));
        if (outcome.kind == QLatin1String("available")) {
            EXPECT_EQ(outcome.page.toString(),
                      QStringLiteral("https://kadro.dev/releases/") + QLatin1String(c.feedVersion));
        }
    }
}

// Whatever the feed holds, the answer is one line that says what is wrong.
TEST_F(UpdateCheck, BadFeedsFailWithOneClearLine) {
    struct Case {
        const char* status;
        QByteArray body;
        const char* expected;
    };
    const Case cases[] = {
        {"200 OK", "{\"version\": \"1.5.0\", ", "not valid JSON"},
        {"200 OK", "", "not valid JSON"},
        {"200 OK", "[\"1.5.0\"]", "not a JSON object"},
        {"200 OK", R"({"releasePage": "https://kadro.dev/r"})",
         "\"version\" is not a version number"},
        {"200 OK", R"({"version": "1.5.0-beta", "releasePage": "https://kadro.dev/r"})",
         "\"version\" is not a version number"},
        {"200 OK", R"({"version": 2, "releasePage": "https://kadro.dev/r"})",
         "\"version\" is not a version number"},
        {"200 OK", R"({"version": "1.5.0"})", "\"releasePage\" is not an http or https address"},
        {"200 OK", R"({"version": "1.5.0", "releasePage": "file:///usr/bin/evil"})",
         "\"releasePage\" is not an http or https address"},
        {"200 OK", R"json({"version": "1.5.0", "releasePage": "javascript:alert(1)"})json",
         "\"releasePage\" is not an http or https address"},
        {"404 Not Found", "{}", "Not Found"},
        {"500 Internal Server Error", "{}", "Internal Server Error"},
        {"200 OK", QByteArray(100 * 1024, ' '), "larger than 64 KiB"},
    };
    for (const Case& c : cases) {
        server_.respond(QLatin1String(c.status), c.body);
        const Outcome outcome = runCheck(updater_);
        EXPECT_EQ(outcome.kind, QLatin1String("failed")) << c.expected;
        EXPECT_TRUE(outcome.text.startsWith(QLatin1String("Update check failed: ")))
            << outcome.text.toStdString();
        EXPECT_TRUE(outcome.text.contains(QLatin1String(c.expected))) << outcome.text.toStdString();
        EXPECT_FALSE(outcome.text.contains(QLatin1Char('\n'))) << outcome.text.toStdString();
    }
}

TEST(UpdateCheckOffline, UnreachableFeedFails) {
    quint16 port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    Updater updater;
    updater.setCurrentVersion(QStringLiteral("1.0"));
    updater.setFeedUrl(QUrl(QStringLiteral("http://127.0.0.1:%1/feed.json").arg(port)));
    const Outcome outcome = runCheck(updater);
    EXPECT_EQ(outcome.kind, QLatin1String("failed"));
    EXPECT_TRUE(outcome.text.startsWith(
        QLatin1String("Update check failed: could not read http://127.0.0.1:")))
        << outcome.text.toStdString();
    EXPECT_FALSE(outcome.text.contains(QLatin1Char('\n')));
}

TEST(UpdateCheckOffline, ReadsALocalFeedFile) {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/feed.json");
    ASSERT_TRUE(
        testing::writeFile(path, R"({"version": "0.3", "releasePage": "http://kadro.dev/0.3"})"));
    Updater updater;
    updater.setCurrentVersion(QStringLiteral("0.2.9"));
    updater.setFeedUrl(QUrl::fromLocalFile(path));
    Outcome outcome = runCheck(updater);
    EXPECT_EQ(outcome.kind, QLatin1String("available"));
    EXPECT_EQ(outcome.text, QLatin1String("0.3"));

    updater.setFeedUrl(QUrl::fromLocalFile(dir.path() + QStringLiteral("/missing.json")));
    outcome = runCheck(updater);
    EXPECT_EQ(outcome.kind, QLatin1String("failed"));
}

TEST(UpdateCheckOffline, NoUsableFeedMeansNoCheck) {
    Updater updater;
    updater.setCurrentVersion(QStringLiteral("1.0"));
    QSignalSpy failed(&updater, &Updater::checkFailed);
    for (const QString& feed : {QString(), QStringLiteral("ftp://kadro.dev/feed.json"),
                                QStringLiteral("not a url at all"), QStringLiteral("https://")}) {
        updater.setFeedUrl(QUrl(feed));
        EXPECT_FALSE(updater.canCheckForUpdates()) << feed.toStdString();
        updater.checkForUpdates();
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(failed.count(), 0);
}

TEST(UpdateCheckOffline, RunningVersionThatIsNoVersionFails) {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/feed.json");
    ASSERT_TRUE(
        testing::writeFile(path, R"({"version": "0.3", "releasePage": "https://kadro.dev/0.3"})"));
    Updater updater;
    updater.setCurrentVersion(QString());
    updater.setFeedUrl(QUrl::fromLocalFile(path));
    const Outcome outcome = runCheck(updater);
    EXPECT_EQ(outcome.kind, QLatin1String("failed"));
    EXPECT_TRUE(outcome.text.contains(QLatin1String("is not a version number")));
}

TEST(UpdateCheckOffline, OpensOnlyWebPages) {
    Updater updater;
    for (const char* page :
         {"file:///etc/passwd", "javascript:alert(1)", "", "mailto:a@b.c", "https://"})
        EXPECT_FALSE(updater.openReleasePage(QUrl(QLatin1String(page)))) << page;
}

// The command's view model has the updater's value at once and follows every change.
TEST(CheckForUpdatesViewModelTest, FollowsTheUpdater) {
    Updater updater;
    CheckForUpdatesViewModel viewModel;
    EXPECT_FALSE(viewModel.canCheckForUpdates());
    updater.setFeedUrl(QUrl(QStringLiteral("https://kadro.dev/feed.json")));
    QSignalSpy changes(&viewModel, &CheckForUpdatesViewModel::canCheckForUpdatesChanged);
    viewModel.setUpdater(&updater);
    EXPECT_TRUE(viewModel.canCheckForUpdates());
    updater.setFeedUrl(QUrl());
    EXPECT_FALSE(viewModel.canCheckForUpdates());
    updater.setFeedUrl(QUrl(QStringLiteral("https://kadro.dev/feed.json")));
    EXPECT_TRUE(viewModel.canCheckForUpdates());
    EXPECT_EQ(changes.count(), 3);
    viewModel.setUpdater(nullptr);
    EXPECT_FALSE(viewModel.canCheckForUpdates());
}

TEST(CheckForUpdatesViewModelTest, IsFalseWhileACheckRuns) {
    FeedServer server;
    server.respond(QStringLiteral("200 OK"),
                   R"({"version": "1.0", "releasePage": "https://kadro.dev/"})");
    Updater updater;
    updater.setCurrentVersion(QStringLiteral("1.0"));
    updater.setFeedUrl(server.url());
    CheckForUpdatesViewModel viewModel;
    viewModel.setUpdater(&updater);
    QSignalSpy done(&updater, &Updater::upToDate);
    updater.checkForUpdates();
    EXPECT_FALSE(viewModel.canCheckForUpdates());
    updater.checkForUpdates();  // ignored: one check at a time
    ASSERT_TRUE(waitUntil([&] { return done.count() > 0; }, 20000));
    EXPECT_TRUE(viewModel.canCheckForUpdates());
    EXPECT_EQ(server.requests(), 1);
}

// Leaving while a check runs is safe.
TEST(UpdateCheckOffline, DestroyedDuringACheck) {
    FeedServer server;
    server.respond(QStringLiteral("200 OK"),
                   R"({"version": "1.0", "releasePage": "https://kadro.dev/"})");
    auto updater = std::make_unique<Updater>();
    updater->setCurrentVersion(QStringLiteral("1.0"));
    updater->setFeedUrl(server.url());
    updater->checkForUpdates();
    updater.reset();
    QCoreApplication::processEvents();
}

}  // namespace
}  // namespace kadro::host
