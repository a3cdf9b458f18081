#include "updater/update_failure.hpp"

#include <string_view>

namespace quorvel::updater {

namespace {

struct Texts {
  std::string_view en;
  std::string_view zh;
};

Texts textsOf(MacUpdateFailure::Case c) {
  using C = MacUpdateFailure::Case;
  switch (c) {
    case C::http: return {"Update server returned HTTP ", "更新服务器返回 HTTP "};
    case C::invalidManifest: return {"Invalid update manifest", "更新清单格式无效"};
    case C::wrongRelease: return {"The update is for another platform or channel", "更新平台、产品或渠道不匹配"};
    case C::invalidURL: return {"Untrusted update address", "更新地址不属于可信下载源"};
    case C::invalidVersion: return {"Invalid update version", "更新版本号无效"};
    case C::invalidSize:
    case C::tooLarge: return {"Update size is invalid or exceeds the limit", "更新大小无效或超过限制"};
    case C::invalidHash:
    case C::hashMismatch: return {"The download failed SHA-256 verification", "安装包 SHA-256 校验失败"};
    case C::network: return {"Could not reach the update server", "无法连接更新服务器，请稍后重试"};
    case C::invalidSignature:
      return {"The app signature does not match this installation", "新程序签名与当前安装身份不匹配"};
    case C::wrongApplication:
      return {"The image contains an unexpected app or version", "安装镜像中的程序或版本不匹配"};
    case C::disk: return {"Could not save the update", "无法保存更新，请检查可用空间"};
    case C::image: return {"Could not verify the installation image", "无法验证安装镜像"};
  }
  return {"Could not reach the update server", "无法连接更新服务器，请稍后重试"};
}

}  // namespace

std::string MacUpdateFailure::text(bool english) const {
  const Texts t = textsOf(case_);
  std::string out(english ? t.en : t.zh);
  if (case_ == Case::http) out += std::to_string(status_);
  return out;
}

std::string UpdateError::describe() const {
  if (const auto* f = failure()) return f->text(true);
  const SystemError& e = *system();
  const char* source = e.source == SystemError::Source::transfer ? "transfer"
                       : e.source == SystemError::Source::file   ? "file"
                                                                 : "cancelled";
  return std::string(source) + " error " + std::to_string(e.code) + ": " + e.text;
}

}  // namespace quorvel::updater
