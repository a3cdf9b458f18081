// The language switch: every text in a control is set again, the menus are rebuilt and
// the state-dependent texts recomputed.
#include "app/app_delegate.hpp"
#include "desktop/app_settings.hpp"

namespace quorvel {

void AppDelegate::toggleLanguage() { applyLanguage(); }

void AppDelegate::applyLanguage() {
  namespace settings = larkspire::app_settings;
  const settings::Language next =
      settings::language() == settings::Language::en ? settings::Language::zh : settings::Language::en;
  settings::setLanguage(next);
  defaults->set("language", settings::languageText(next));
  for (auto& apply : appliers) apply();
  rebuildStatusMenu();
  refreshState();
}

}  // namespace quorvel
