#include "updater.h"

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

bool isUsableFeed(const QUrl& url) {
    return isWebPage(url) || (url.isLocalFile() && !url.toLocalFile().isEmpty());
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
    return {.entry = FeedEntry{version.toString(), pageUrl}};
}

QUrl configuredFeedUrl() {
    if (qEnvironmentVariableIsSet("KADRO_UPDATE_FEED_URL"))
        return QUrl(qEnvironmentVariable("KADRO_UPDATE_FEED_URL"));
    return QUrl(QStringLiteral(KADRO_UPDATE_FEED_URL));
}

Updater::Updater(QObject* parent) : QObject(parent) {}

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
    tooLarge_ = false;
    QNetworkRequest request(feedUrl_);
    request.setTransferTimeout(transferTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QStringLiteral("kadro-host/%1").arg(currentVersion_));
    reply_ = network_.get(request);
    connect(reply_, &QNetworkReply::downloadProgress, this,
            [this](qint64 received, qint64) { limitSize(received); });
    connect(reply_, &QNetworkReply::finished, this, &Updater::finish);
}

void Updater::limitSize(qint64 received) {
    if (received > maximumFeedSize && reply_ && !tooLarge_) {
        tooLarge_ = true;
        reply_->abort();
    }
}

void Updater::finish() {
    QNetworkReply* reply = reply_;
    reply_ = nullptr;
    if (!reply)
        return;
    reply->deleteLater();
    if (tooLarge_)
        return fail(QStringLiteral("the feed is larger than %1 KiB").arg(maximumFeedSize / 1024));
    if (reply->error() != QNetworkReply::NoError)
        return fail(QStringLiteral("could not read %1: %2")
                        .arg(feedUrl_.toDisplayString(), reply->errorString()));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299))
        return fail(QStringLiteral("%1 answered HTTP %2")
                        .arg(feedUrl_.toDisplayString())
                        .arg(status.toInt()));
    const QByteArray body = reply->read(maximumFeedSize + 1);
    if (body.size() > maximumFeedSize)
        return fail(QStringLiteral("the feed is larger than %1 KiB").arg(maximumFeedSize / 1024));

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
    if (!isWebPage(page))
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
