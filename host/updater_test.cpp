#include "updater.h"
#include "tests/fifo.h"
#include "tests/lv2_bundles.h"
#include "tests/page_catcher.h"
#include "tests/qt_printers.h"
#include "tests/wait.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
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
        // Each reads like kadro.dev, and each opens another host.
        {"200 OK", R"({"version": "1.5.0", "releasePage": "https://kadro.dev@evil.example/"})",
         "\"releasePage\" holds user information"},
        {"200 OK", R"({"version": "1.5.0", "releasePage": "https://kadro.dev:443@evil.example/"})",
         "\"releasePage\" holds user information"},
        {"200 OK", R"({"version": "1.5.0", "releasePage": "https://kadro.dev%2F@evil.example/"})",
         "\"releasePage\" holds user information"},
        {"200 OK", R"({"version": "1.5.0", "releasePage": "https://evil.example\\@kadro.dev/"})",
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
    testing::PageCatcher browser;
    for (const char* page :
         {"file:///etc/passwd", "javascript:alert(1)", "", "mailto:a@b.c", "https://",
          "https://kadro.dev@evil.example/", "http://user:@kadro.dev/"})
        EXPECT_FALSE(updater.openReleasePage(QUrl(QLatin1String(page)))) << page;
    EXPECT_TRUE(browser.opened.isEmpty());
    EXPECT_TRUE(updater.openReleasePage(QUrl(QStringLiteral("https://kadro.dev/releases/2.0"))));
    EXPECT_EQ(browser.opened, QList<QUrl>{QUrl(QStringLiteral("https://kadro.dev/releases/2.0"))});
}

// What the user is shown is the host the browser asks for.
TEST(UpdateCheckOffline, NamesTheHostThatAReleasePageOpens) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://kadro.dev/releases/1.2", "kadro.dev"},
        {"https://KADRO.Dev/", "kadro.dev"},
        {"http://downloads.kadro.dev:8080/x?y#z", "downloads.kadro.dev"},
        {"https://b\u00fccher.example/", "xn--bcher-kva.example"},
    };
    for (const auto& [page, host] : cases)
        EXPECT_EQ(releasePageHost(QUrl(QString::fromUtf8(page))), QLatin1String(host)) << page;
}

// A server that takes the request and then answers nothing, or trickles a byte at a time
// (each in time to keep the transfer alive, never enough to end it).
class SlowServer {
  public:
    enum class Pace { silent, trickle };
    explicit SlowServer(Pace pace) {
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost));
        QObject::connect(&server_, &QTcpServer::newConnection, [this, pace] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                if (pace == Pace::silent)
                    continue;
                socket->write(
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    "Content-Length: 60000\r\n\r\n");
                auto* drip = new QTimer(socket);
                QObject::connect(drip, &QTimer::timeout, socket, [socket] { socket->write(" "); });
                drip->start(20);
            }
        });
    }
    QUrl url() const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1/feed.json").arg(server_.serverPort()));
    }

  private:
    QTcpServer server_;
};

TEST(UpdateCheckOffline, ASlowServerTimesOut) {
    using namespace std::chrono_literals;
    struct Case {
        SlowServer::Pace pace;
        std::chrono::milliseconds inactivity;
        std::chrono::milliseconds overall;
        const char* reason;
    };
    const Case cases[] = {
        {SlowServer::Pace::silent, 200ms, 600s, "timed out (nothing came for 0.2 s)"},
        {SlowServer::Pace::trickle, 600s, 500ms, "timed out (not done after 0.5 s)"},
    };
    for (const Case& c : cases) {
        SlowServer server(c.pace);
        Updater updater;
        updater.setCurrentVersion(QStringLiteral("1.0"));
        updater.setFeedUrl(server.url());
        updater.setTimeouts(c.inactivity, c.overall);
        const Outcome outcome = runCheck(updater);
        EXPECT_EQ(outcome.kind, QLatin1String("failed"));
        EXPECT_EQ(outcome.text, QStringLiteral("Update check failed: could not read ") +
                                    server.url().toDisplayString() + QStringLiteral(": ") +
                                    QLatin1String(c.reason));
    }
}

// "feed.json" of `size` bytes: a newer version, padded with blanks.
QByteArray feedOfSize(qsizetype size) {
    QByteArray feed = R"({"version": "9.0", "releasePage": "https://kadro.dev/9.0"})";
    return feed + QByteArray(size - feed.size(), ' ');
}

// A feed file is read only if it is a regular file of at most 64 KiB; nothing in its
// place makes the check wait.
TEST(UpdateCheckOffline, ReadsOnlyARegularFeedFileOfAtMost64KiB) {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/feed.json");
    const testing::Fifo fifo(dir.path() + QStringLiteral("/fifo"));
    ASSERT_TRUE(fifo.made());
    const QString name = QUrl::fromLocalFile(path).toDisplayString();
    struct Case {
        const char* name;
        std::function<void()> make;
        QString expected;  // the version, or the failure's line
    };
    const Case cases[] = {
        {"exactly 64 KiB", [&] { ASSERT_TRUE(testing::writeFile(path, feedOfSize(64 * 1024))); },
         QStringLiteral("9.0")},
        {"link to a feed file",
         [&] {
             ASSERT_TRUE(
                 testing::writeFile(dir.path() + QStringLiteral("/other"), feedOfSize(100)));
             ASSERT_TRUE(QFile::link(dir.path() + QStringLiteral("/other"), path));
         },
         QStringLiteral("9.0")},
        {"one byte more", [&] { ASSERT_TRUE(testing::writeFile(path, feedOfSize(64 * 1024 + 1))); },
         QStringLiteral("Update check failed: the feed is larger than 64 KiB")},
        {"a FIFO", [&] { ASSERT_TRUE(QFile::link(fifo.path(), path)); },
         QStringLiteral("Update check failed: could not read ") + name +
             QStringLiteral(": it is not a regular file")},
        {"a folder", [&] { ASSERT_TRUE(QDir().mkdir(path)); },
         QStringLiteral("Update check failed: could not read ") + name +
             QStringLiteral(": it is not a regular file")},
        {"a device", [&] { ASSERT_TRUE(QFile::link(QStringLiteral("/dev/null"), path)); },
         QStringLiteral("Update check failed: could not read ") + name +
             QStringLiteral(": it is not a regular file")},
        {"nothing", [] {},
         QStringLiteral("Update check failed: could not read ") + name +
             QStringLiteral(": there is no such file")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path);
        QDir(path).removeRecursively();
        c.make();
        testing::FifoWatchdog watchdog(fifo);
        Updater updater;
        updater.setCurrentVersion(QStringLiteral("1.0"));
        updater.setFeedUrl(QUrl::fromLocalFile(path));
        const Outcome outcome = runCheck(updater);
        EXPECT_EQ(outcome.text, c.expected);
        EXPECT_FALSE(watchdog.fired()) << "the check waited on the FIFO";
    }
    EXPECT_FALSE(fifo.releaseReaders()) << "no reader is left holding it";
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
