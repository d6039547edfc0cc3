#pragma once
// The update check: reads a small JSON feed that names the latest version and its
// release page, compares it with the running version and reports the result. It never
// downloads or runs anything else; the release page opens in the browser only when the
// user asks for it.
//
// Feed format (UTF-8 JSON, at most 64 KiB):
//   {"version": "1.2.0", "releasePage": "https://kadro.dev/releases/1.2.0"}
// The release page is an http or https address without user information: an address
// such as https://kadro.dev@evil.example/ reads like kadro.dev but opens evil.example.

#include <QtQml/qqmlregistration.h>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <optional>

namespace kadro::host {

// What a feed says, or why it says nothing usable.
struct FeedEntry {
    QString version;
    QUrl releasePage;
};
struct FeedParseResult {
    std::optional<FeedEntry> entry;
    QString error;  // one line, set when entry is absent
};
FeedParseResult parseUpdateFeed(const QByteArray& body);

// The name of the host that a release page opens in the browser, as the browser asks for
// it (an international name in its ASCII form), to show the user where it leads.
QString releasePageHost(const QUrl& page);

// The feed URL this build checks: KADRO_UPDATE_FEED_URL from the environment when it is
// set (empty turns the check off), else the build setting of the same name.
QUrl configuredFeedUrl();

class Updater : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QUrl feedUrl READ feedUrl WRITE setFeedUrl NOTIFY feedUrlChanged)
    Q_PROPERTY(QString currentVersion READ currentVersion WRITE setCurrentVersion NOTIFY
                   currentVersionChanged)
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)

  public:
    static constexpr qint64 maximumFeedSize = 64 * 1024;
    // A check fails when nothing arrives for the first, or when it is not done after
    // the second, however steadily a slow server trickles.
    static constexpr std::chrono::milliseconds defaultInactivityTimeout{15000};
    static constexpr std::chrono::milliseconds defaultOverallTimeout{60000};

    explicit Updater(QObject* parent = nullptr);
    ~Updater() override;

    QUrl feedUrl() const { return feedUrl_; }
    void setFeedUrl(const QUrl& url);
    QString currentVersion() const { return currentVersion_; }
    void setCurrentVersion(const QString& version);

    // For the next check to start.
    void setTimeouts(std::chrono::milliseconds inactivity, std::chrono::milliseconds overall);

    // False while a check runs and when no usable feed is configured.
    bool canCheckForUpdates() const;

    // Starts a check; ignored while one runs or when none can run. Exactly one of the
    // result signals follows.
    Q_INVOKABLE void checkForUpdates();

    // Opens an http or https page without user information in the default browser;
    // refuses anything else.
    Q_INVOKABLE bool openReleasePage(const QUrl& page) const;
    // releasePageHost() for the views.
    Q_INVOKABLE QString hostOf(const QUrl& page) const { return releasePageHost(page); }

  signals:
    void feedUrlChanged();
    void currentVersionChanged();
    void canCheckForUpdatesChanged();
    void updateAvailable(const QString& version, const QUrl& releasePage);
    void upToDate(const QString& latestVersion);
    void checkFailed(const QString& message);

  private:
    // Why the updater itself ended a transfer.
    enum class Abort { none, tooLarge, inactive, overdue };

    void fetch();
    void readFeedFile();
    void finish();
    void abortTransfer(Abort reason);
    void evaluate(const QByteArray& body);
    void fail(const QString& reason);
    void setChecking(bool checking);

    QNetworkAccessManager network_;
    QPointer<QNetworkReply> reply_;
    QTimer inactivity_;
    QTimer deadline_;
    QUrl feedUrl_;
    QUrl checkedFeed_;  // the feed of the check that runs
    QString currentVersion_;
    bool checking_ = false;
    Abort abort_ = Abort::none;
};

// The observable state of the "Check for Updates..." command: follows the updater's
// canCheckForUpdates from the moment it is attached, then at every change.
class CheckForUpdatesViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(Updater* updater READ updater WRITE setUpdater NOTIFY updaterChanged)
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)

  public:
    using QObject::QObject;
    Updater* updater() const { return updater_; }
    void setUpdater(Updater* updater);
    bool canCheckForUpdates() const { return canCheckForUpdates_; }

  signals:
    void updaterChanged();
    void canCheckForUpdatesChanged();

  private:
    void assign(bool value);

    QPointer<Updater> updater_;
    QMetaObject::Connection subscription_;
    bool canCheckForUpdates_ = false;
};

}  // namespace kadro::host
