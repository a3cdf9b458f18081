#include "app/installer_opener.hpp"

#include <QDesktopServices>
#include <QUrl>

namespace quorvel {

bool DesktopInstallerOpener::open(const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }

}  // namespace quorvel
