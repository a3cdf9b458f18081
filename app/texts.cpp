#include "app/texts.hpp"

#include "desktop/app_settings.hpp"

namespace quorvel {

bool englishNow() { return larkspire::app_settings::language() == larkspire::app_settings::Language::en; }

QString say(const TextPair& text) { return QString::fromUtf8(englishNow() ? text.en : text.zh); }

}  // namespace quorvel
