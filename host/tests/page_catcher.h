#pragma once
// Takes the pages that the program opens in place of the browser, while it lives: what
// reaches it is what a browser would have been asked to open.

#include <QDesktopServices>
#include <QList>
#include <QObject>
#include <QUrl>

namespace kadro::host::testing {

class PageCatcher : public QObject {
    Q_OBJECT

  public:
    PageCatcher() {
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
    }
    ~PageCatcher() override {
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    QList<QUrl> opened;

  public slots:
    void open(const QUrl& page) { opened << page; }
};

}  // namespace kadro::host::testing
