#pragma once
// The application's icon (resources/kadro-host.svg rendered to 256 x 256), built into the
// host's resources: the windows show it, and the desktop file names the installed copy.

#include <QIcon>

namespace kadro::host {

QIcon applicationIcon();

}  // namespace kadro::host
