#include "app/texts.hpp"

#include <QLocale>
#include <QStringList>

#include "desktop/app_settings.hpp"

namespace quorvel {

bool englishNow() { return larkspire::app_settings::language() == larkspire::app_settings::Language::en; }

QString say(const TextPair& text) { return QString::fromUtf8(englishNow() ? text.en : text.zh); }

QString preferredLanguage() {
  const QStringList languages = QLocale::system().uiLanguages();
  if (!languages.isEmpty() && languages.first().startsWith("zh")) return "zh";
  return "en";
}

}  // namespace quorvel
