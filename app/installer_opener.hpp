// Opening a verified installer image for the user: the desktop's handler for the file
// (QDesktopServices), behind an interface so that tests can see what would be opened
// without starting a program.
#pragma once

#include <QString>

namespace quorvel {

class InstallerOpener {
 public:
  virtual ~InstallerOpener() = default;
  // Hands the local file `path` to whatever opens it; false when nothing took it.
  virtual bool open(const QString& path) = 0;
};

class DesktopInstallerOpener final : public InstallerOpener {
 public:
  bool open(const QString& path) override;
};

}  // namespace quorvel
