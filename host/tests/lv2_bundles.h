/*
 * Writes plug-in descriptions as folders of Turtle text, with no binary beside them, so discovery
 * can be tested without building a plug-in. A bundle is a folder ending in .lv2 whose manifest
 * names the plug-in and points to a second file with its name and codes. The writers return false
 * at the first folder or file that fails, so the caller has to check them. The parent folder then
 * goes into the search path.
 */
#pragma once
// Small LV2 bundles written by the tests into a temporary LV2 search path.

#include <QDir>
#include <QFile>
#include <QString>

namespace kadro::host::testing {

struct BundleCodes {
    QString type = QStringLiteral("aufx");
    QString subtype = QStringLiteral("bpmd");
    QString manufacturer = QStringLiteral("Kdro");
};

inline bool writeFile(const QString& path, const QByteArray& text) {
    QFile file(path);
    // A short write counts as a failure, and Truncate keeps the tail of a longer older file from
    // surviving.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

// <dir>/<name>.lv2 describing the plug-in <uri> with the given codes.
inline bool writeBundle(const QString& dir, const QString& name, const QString& uri,
                        const BundleCodes& codes) {
    const QString bundle = dir + QLatin1Char('/') + name + QStringLiteral(".lv2");
    if (!QDir().mkpath(bundle))
        return false;
    // Both values go into one arg() call, which replaces in a single pass: a "%2" inside the URI
    // stays as it is, where chained calls would fill it in.
    const QByteArray manifest = QStringLiteral(
                                    "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                                    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                                    "<%1> a lv2:Plugin ;\n"
                                    "    lv2:binary <%2.so> ;\n"
                                    "    rdfs:seeAlso <%2.ttl> .\n")
                                    .arg(uri, name)
                                    .toUtf8();
    const QByteArray description =
        QStringLiteral(
            "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
            "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
            "@prefix kadro: <https://kadro.dev/ns/lv2#> .\n"
            "<%1> a lv2:Plugin , doap:Project ;\n"
            "    doap:name \"%2\" ;\n"
            "    kadro:componentType \"%3\" ;\n"
            "    kadro:componentSubtype \"%4\" ;\n"
            "    kadro:componentManufacturer \"%5\" .\n")
            .arg(uri, name, codes.type, codes.subtype, codes.manufacturer)
            .toUtf8();
    return writeFile(bundle + QStringLiteral("/manifest.ttl"), manifest) &&
           writeFile(bundle + QStringLiteral("/") + name + QStringLiteral(".ttl"), description);
}

// A bundle whose manifest is not Turtle at all.
inline bool writeBrokenBundle(const QString& dir, const QString& name) {
    // The folder is named as in writeBundle, so reusing a name overwrites that bundle's manifest.
    const QString bundle = dir + QLatin1Char('/') + name + QStringLiteral(".lv2");
    return QDir().mkpath(bundle) &&
           writeFile(
               bundle + QStringLiteral("/manifest.ttl"),
               "<https://kadro.dev/plugins/bpm> a <http://lv2plug.in/ns/lv2core#Plugin ;;; {\n");
}

// The search path: the test's folder first, then the system's.
inline QByteArray lv2SearchPath(const QString& dir) {
    // The colon separates folders, so the test's folder must not contain one.
    return (dir + QStringLiteral(":/usr/lib/lv2:/usr/local/lib/lv2")).toUtf8();
}

}  // namespace kadro::host::testing
