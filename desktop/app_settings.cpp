#include "desktop/app_settings.hpp"

#include <mutex>

namespace larkspire::app_settings {

namespace {
struct Store {
  std::mutex lock;
  Language language = Language::zh;
  Encoding encoding = Encoding::autoSelect;
};
Store& store() {
  static Store s;
  return s;
}
}  // namespace

Language language() {
  std::lock_guard lk(store().lock);
  return store().language;
}

void setLanguage(Language language) {
  std::lock_guard lk(store().lock);
  store().language = language;
}

Encoding encoding() {
  std::lock_guard lk(store().lock);
  return store().encoding;
}

void setEncoding(Encoding encoding) {
  std::lock_guard lk(store().lock);
  store().encoding = encoding;
}

Snapshot snapshot() {
  std::lock_guard lk(store().lock);
  return {store().language, store().encoding};
}

const char* languageText(Language language) { return language == Language::en ? "en" : "zh"; }
const char* encodingText(Encoding encoding) { return encoding == Encoding::jpeg ? "jpeg" : "auto"; }
Language languageFromText(const std::string& text) { return text == "en" ? Language::en : Language::zh; }
Encoding encodingFromText(const std::string& text) { return text == "jpeg" ? Encoding::jpeg : Encoding::autoSelect; }

}  // namespace larkspire::app_settings
