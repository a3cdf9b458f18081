#include "updater/update_status.hpp"

#include <algorithm>

namespace quorvel::updater {

std::int64_t downloadPercent(std::int64_t downloaded, const MacUpdateRelease* release) {
  const std::int64_t size = std::max<std::int64_t>(release ? release->bytes : 1, 1);
  return downloaded * 100 / size;
}

std::string updateStatusText(const UpdateStatusInputs& in, bool english) {
  const std::string version = in.release ? in.release->version : std::string();
  switch (in.phase) {
    case UpdatePhase::idle:
      if (in.autoCheckUpdates) return english ? "Automatic update checks are enabled" : "已开启自动检查更新";
      return english ? "Automatic update checks are disabled" : "已关闭自动检查更新";
    case UpdatePhase::checking:
      return english ? "Checking for updates…" : "正在检查更新…";
    case UpdatePhase::current:
      return english ? "You have the latest version (" + in.currentVersion + ")"
                     : "当前已是最新版本（" + in.currentVersion + "）";
    case UpdatePhase::available:
      return english ? "Update " + version + " is available" : "发现新版本 " + version;
    case UpdatePhase::downloading: {
      const std::string percent = std::to_string(downloadPercent(in.downloaded, in.release));
      return english ? "Downloading " + version + ": " + percent + "%" : "正在下载 " + version + "：" + percent + "%";
    }
    case UpdatePhase::verifying:
      return english ? "Verifying download and app signature…" : "正在验证安装包和程序签名…";
    case UpdatePhase::ready:
      return english ? "Update " + version + " downloaded and verified" : "新版本 " + version + " 已下载并验证";
    case UpdatePhase::failed:
      return in.failure.value_or(MacUpdateFailure::Case::network).text(english);
  }
  return std::string();
}

}  // namespace quorvel::updater
