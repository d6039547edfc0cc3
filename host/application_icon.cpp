/*
 * Wraps an image compiled into the executable's resources as a QIcon.
 */
#include "application_icon.h"

namespace kadro::host {

QIcon applicationIcon() {
    return QIcon(QStringLiteral(":/Kadro/Host/kadro-host.png"));
}

}  // namespace kadro::host
