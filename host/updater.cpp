#include "updater.h"

#include "small_file.h"

#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QVersionNumber>

namespace kadro::host {

namespace {

bool isWebPage(const QUrl& url) {
    return url.isValid() && !url.host().isEmpty() &&
           (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
}

// A release page names its host plainly: with user information in front of the host,
// https://kadro.dev@evil.example/ reads like kadro.dev and opens evil.example.
bool isReleasePage(const QUrl& url) {
    return isWebPage(url) && url.userInfo().isEmpty();
}

bool isUsableFeed(const QUrl& url) {
    return isWebPage(url) || (url.isLocalFile() && !url.toLocalFile().isEmpty());
}

QString seconds(std::chrono::milliseconds duration) {
    return QString::number(static_cast<double>(duration.count()) / 1000.0);
}

QString tooLargeFeed() {
    return QStringLiteral("the feed is larger than %1 KiB").arg(Updater::maximumFeedSize / 1024);
}

// A version is dot-separated numbers and nothing else ("1.2", "0.10.3").
std::optional<QVersionNumber> strictVersion(const QString& text) {
    qsizetype suffix = 0;
    const QVersionNumber version = QVersionNumber::fromString(text, &suffix);
    if (version.isNull() || suffix != text.size())
        return std::nullopt;
    return version;
}

QString oneLine(QString text) {
    return text.replace(QLatin1Char('\n'), QLatin1Char(' '))
        .replace(QLatin1Char('\r'), QLatin1Char(' '));
}

}  // namespace

FeedParseResult parseUpdateFeed(const QByteArray& body) {
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return {.error = QStringLiteral("the feed is not valid JSON (%1 at byte %2)")
                             .arg(parseError.errorString())
                             .arg(parseError.offset)};
    if (!doc.isObject())
        return {.error = QStringLiteral("the feed is not a JSON object")};
    const QJsonObject object = doc.object();
    const QJsonValue version = object.value(QLatin1String("version"));
    if (!version.isString() || !strictVersion(version.toString()))
        return {.error =
                    QStringLiteral("the feed's \"version\" is not a version number like 1.2.0")};
    const QJsonValue page = object.value(QLatin1String("releasePage"));
    const QUrl pageUrl(page.toString(), QUrl::StrictMode);
    if (!page.isString() || !isWebPage(pageUrl))
        return {.error =
                    QStringLiteral("the feed's \"releasePage\" is not an http or https address")};
    if (!isReleasePage(pageUrl))
        return {.error = QStringLiteral(
                    "the feed's \"releasePage\" holds user information, which would hide the "
                    "host it opens")};
    return {.entry = FeedEntry{version.toString(), pageUrl}};
}

QString releasePageHost(const QUrl& page) {
    return page.host(QUrl::EncodeUnicode);
}

QUrl configuredFeedUrl() {
    if (qEnvironmentVariableIsSet("KADRO_UPDATE_FEED_URL"))
        return QUrl(qEnvironmentVariable("KADRO_UPDATE_FEED_URL"));
    return QUrl(QStringLiteral(KADRO_UPDATE_FEED_URL));
}

Updater::Updater(QObject* parent) : QObject(parent) {
    inactivity_.setSingleShot(true);
    deadline_.setSingleShot(true);
    setTimeouts(defaultInactivityTimeout, defaultOverallTimeout);
    connect(&inactivity_, &QTimer::timeout, this, [this] { abortTransfer(Abort::inactive); });
    connect(&deadline_, &QTimer::timeout, this, [this] { abortTransfer(Abort::overdue); });
}

void Updater::setTimeouts(std::chrono::milliseconds inactivity, std::chrono::milliseconds overall) {
    inactivity_.setInterval(inactivity);
    deadline_.setInterval(overall);
}

Updater::~Updater() {
    if (reply_) {
        disconnect(reply_, nullptr, this, nullptr);
        reply_->abort();
    }
}

void Updater::setFeedUrl(const QUrl& url) {
    if (url == feedUrl_)
        return;
    const bool could = canCheckForUpdates();
    feedUrl_ = url;
    emit feedUrlChanged();
    if (could != canCheckForUpdates())
        emit canCheckForUpdatesChanged();
}

void Updater::setCurrentVersion(const QString& version) {
    if (version == currentVersion_)
        return;
    currentVersion_ = version;
    emit currentVersionChanged();
}

bool Updater::canCheckForUpdates() const {
    return !checking_ && isUsableFeed(feedUrl_);
}

void Updater::setChecking(bool checking) {
    const bool could = canCheckForUpdates();
    checking_ = checking;
    if (could != canCheckForUpdates())
        emit canCheckForUpdatesChanged();
}

void Updater::checkForUpdates() {
    if (!canCheckForUpdates())
        return;
    setChecking(true);
    abort_ = Abort::none;
    checkedFeed_ = feedUrl_;
    if (checkedFeed_.isLocalFile())
        // Later, like a network answer, so that the check is seen to run.
        QTimer::singleShot(0, this, &Updater::readFeedFile);
    else
        fetch();
}

// A feed file is read only if it is a regular file, without waiting on whatever else
// stands there (a FIFO would hold the event loop until some writer came).
void Updater::readFeedFile() {
    using Outcome = SmallFileRead::Outcome;
    const SmallFileRead file = readSmallFile(checkedFeed_.toLocalFile(), maximumFeedSize);
    const QString name = checkedFeed_.toDisplayString();
    switch (file.outcome) {
        case Outcome::read:
            return evaluate(file.bytes);
        case Outcome::absent:
            return fail(QStringLiteral("could not read %1: there is no such file").arg(name));
        case Outcome::notRegular:
            return fail(QStringLiteral("could not read %1: it is not a regular file").arg(name));
        case Outcome::tooLarge:
            return fail(tooLargeFeed());
        case Outcome::unreadable:
            return fail(QStringLiteral("could not read %1: %2").arg(name, file.systemError));
    }
}

void Updater::fetch() {
    QNetworkRequest request(checkedFeed_);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QStringLiteral("kadro-host/%1").arg(currentVersion_));
    reply_ = network_.get(request);
    // Any sign of life restarts the inactivity timer; the deadline runs on regardless.
    const auto alive = [this] {
        if (reply_)
            inactivity_.start();
    };
    connect(reply_, &QNetworkReply::metaDataChanged, this, alive);
    connect(reply_, &QNetworkReply::redirected, this, alive);
    connect(reply_, &QNetworkReply::downloadProgress, this, [this, alive](qint64 received, qint64) {
        if (received > maximumFeedSize)
            return abortTransfer(Abort::tooLarge);
        alive();
    });
    connect(reply_, &QNetworkReply::finished, this, &Updater::finish);
    inactivity_.start();
    deadline_.start();
}

void Updater::abortTransfer(Abort reason) {
    if (!reply_ || abort_ != Abort::none)
        return;
    abort_ = reason;
    reply_->abort();
}

void Updater::finish() {
    QNetworkReply* reply = reply_;
    reply_ = nullptr;
    if (!reply)
        return;
    reply->deleteLater();
    inactivity_.stop();
    deadline_.stop();
    const QString name = checkedFeed_.toDisplayString();
    switch (abort_) {
        case Abort::tooLarge:
            return fail(tooLargeFeed());
        case Abort::inactive:
            return fail(QStringLiteral("could not read %1: timed out (nothing came for %2 s)")
                            .arg(name, seconds(std::chrono::milliseconds(inactivity_.interval()))));
        case Abort::overdue:
            return fail(QStringLiteral("could not read %1: timed out (not done after %2 s)")
                            .arg(name, seconds(std::chrono::milliseconds(deadline_.interval()))));
        case Abort::none:
            break;
    }
    if (reply->error() != QNetworkReply::NoError)
        return fail(QStringLiteral("could not read %1: %2").arg(name, reply->errorString()));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299))
        return fail(QStringLiteral("%1 answered HTTP %2").arg(name).arg(status.toInt()));
    const QByteArray body = reply->read(maximumFeedSize + 1);
    if (body.size() > maximumFeedSize)
        return fail(tooLargeFeed());
    evaluate(body);
}

void Updater::evaluate(const QByteArray& body) {
    const FeedParseResult feed = parseUpdateFeed(body);
    if (!feed.entry)
        return fail(feed.error);
    const auto running = strictVersion(currentVersion_);
    if (!running)
        return fail(QStringLiteral("this program's version \"%1\" is not a version number")
                        .arg(currentVersion_));
    setChecking(false);
    const auto latest = *strictVersion(feed.entry->version);
    if (QVersionNumber::compare(latest, *running) > 0)
        emit updateAvailable(feed.entry->version, feed.entry->releasePage);
    else
        emit upToDate(feed.entry->version);
}

void Updater::fail(const QString& reason) {
    const QString message = oneLine(QStringLiteral("Update check failed: %1").arg(reason));
    qWarning("kadro-host: %s", qPrintable(message));
    setChecking(false);
    emit checkFailed(message);
}

bool Updater::openReleasePage(const QUrl& page) const {
    if (!isReleasePage(page))
        return false;
    return QDesktopServices::openUrl(page);
}

void CheckForUpdatesViewModel::setUpdater(Updater* updater) {
    if (updater == updater_)
        return;
    disconnect(subscription_);
    updater_ = updater;
    if (updater_) {
        subscription_ = connect(updater_, &Updater::canCheckForUpdatesChanged, this,
                                [this] { assign(updater_->canCheckForUpdates()); });
        assign(updater_->canCheckForUpdates());
    } else {
        assign(false);
    }
    emit updaterChanged();
}

void CheckForUpdatesViewModel::assign(bool value) {
    if (value == canCheckForUpdates_)
        return;
    canCheckForUpdates_ = value;
    emit canCheckForUpdatesChanged();
}

}  // namespace kadro::host
