#include "shared_settings.h"

#include <QDir>
#include <QFileInfo>

#include <cmath>
#include <optional>

namespace kadro::host {

QString sharedSettingsPath(const QString& appGroup) {
    QString configDir = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (configDir.isEmpty() || QDir::isRelativePath(configDir))
        configDir = QDir::homePath() + QStringLiteral("/.config");
    return QDir::cleanPath(configDir + QLatin1Char('/') + appGroup + QStringLiteral(".ini"));
}

namespace {

// INI files keep no types: every value comes back as text, which must parse as the key's
// type or the key reads as its default.
std::optional<bool> parseBool(const QVariant& value) {
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    const QString text = value.toString().trimmed();
    if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return false;
    return std::nullopt;
}

std::optional<int> parseInt(const QVariant& value) {
    bool ok = false;
    const int parsed = value.toString().trimmed().toInt(&ok);
    return ok ? std::optional<int>(parsed) : std::nullopt;
}

std::optional<double> parseDouble(const QVariant& value) {
    bool ok = false;
    const double parsed = value.toString().trimmed().toDouble(&ok);
    return ok && std::isfinite(parsed) ? std::optional<double>(parsed) : std::nullopt;
}

template <typename T, typename Parse>
T readKey(const QSettings& store, const char* key, T fallback, Parse parse) {
    const QVariant stored = store.value(QLatin1String(key));
    if (!stored.isValid())
        return fallback;
    return parse(stored).value_or(fallback);
}

}  // namespace

SharedSettings::SharedSettings(QObject* parent) : SharedSettings(sharedSettingsPath(), parent) {}

SharedSettings::SharedSettings(const QString& fileName, QObject* parent)
    : QObject(parent), fileName_(fileName) {
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] {
        armWatcher();
        reload();
    });
    open();
}

SharedSettings::~SharedSettings() = default;

void SharedSettings::setFileName(const QString& fileName) {
    if (fileName == fileName_)
        return;
    fileName_ = fileName;
    open();
    emit fileNameChanged();
}

void SharedSettings::open() {
    store_ = std::make_unique<QSettings>(fileName_, QSettings::IniFormat);
    armWatcher();
    reload();
}

// The folder may not exist before the first save; until it does, the nearest folder
// above it that exists is watched, and the watch moves down as folders appear.
void SharedSettings::armWatcher() {
    if (!watcher_.directories().isEmpty())
        watcher_.removePaths(watcher_.directories());
    QString dir = QFileInfo(fileName_).absolutePath();
    while (!QFileInfo(dir).isDir()) {
        const QString parent = QFileInfo(dir).absolutePath();
        if (parent == dir)
            return;
        dir = parent;
    }
    watcher_.addPath(dir);
}

SharedSettings::Values SharedSettings::read() const {
    Values v;
    v.hasAcceptedTerms = readKey(*store_, settings_key::hasAcceptedTerms,
                                 settings_default::hasAcceptedTerms, parseBool);
    v.midiCCNumber =
        readKey(*store_, settings_key::midiCCNumber, settings_default::midiCCNumber, parseInt);
    v.midiCCValueOffset = readKey(*store_, settings_key::midiCCValueOffset,
                                  settings_default::midiCCValueOffset, parseInt);
    v.warmUpTime =
        readKey(*store_, settings_key::warmUpTime, settings_default::warmUpTime, parseDouble);
    v.midiEnabled =
        readKey(*store_, settings_key::midiEnabled, settings_default::midiEnabled, parseBool);
    return v;
}

void SharedSettings::reload() {
    store_->sync();
    const Values old = values_;
    values_ = read();
    if (old.hasAcceptedTerms != values_.hasAcceptedTerms)
        emit hasAcceptedTermsChanged();
    if (old.midiCCNumber != values_.midiCCNumber)
        emit midiCCNumberChanged();
    if (old.midiCCValueOffset != values_.midiCCValueOffset)
        emit midiCCValueOffsetChanged();
    if (old.warmUpTime != values_.warmUpTime)
        emit warmUpTimeChanged();
    if (old.midiEnabled != values_.midiEnabled)
        emit midiEnabledChanged();
}

void SharedSettings::write(const char* key, const QVariant& value) {
    store_->setValue(QLatin1String(key), value);
    store_->sync();
    if (store_->status() != QSettings::NoError)
        qWarning("kadro-host: could not save %s to %s", key, qPrintable(fileName_));
    armWatcher();
    reload();
}

void SharedSettings::setHasAcceptedTerms(bool value) {
    if (value != values_.hasAcceptedTerms)
        write(settings_key::hasAcceptedTerms, value);
}

void SharedSettings::setMidiCCNumber(int value) {
    if (value != values_.midiCCNumber)
        write(settings_key::midiCCNumber, value);
}

void SharedSettings::setMidiCCValueOffset(int value) {
    if (value != values_.midiCCValueOffset)
        write(settings_key::midiCCValueOffset, value);
}

void SharedSettings::setWarmUpTime(double value) {
    if (std::isfinite(value) && value != values_.warmUpTime)
        write(settings_key::warmUpTime, value);
}

void SharedSettings::setMidiEnabled(bool value) {
    if (value != values_.midiEnabled)
        write(settings_key::midiEnabled, value);
}

}  // namespace kadro::host
