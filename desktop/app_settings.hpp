// The two process-wide settings that the application writes and the engine reads: the
// interface language and the encoding setting, under one lock. Every read and write
// takes the lock; nothing else is ever done while it is held.
#pragma once

#include <string>

namespace larkspire::app_settings {

enum class Language { zh, en };
enum class Encoding { autoSelect, jpeg };

Language language();
void setLanguage(Language language);
Encoding encoding();
void setEncoding(Encoding encoding);

// Both under one hold of the lock.
struct Snapshot {
  Language language;
  Encoding encoding;
};
Snapshot snapshot();

// "zh"/"en" and "auto"/"jpeg".
const char* languageText(Language language);
const char* encodingText(Encoding encoding);
// "en" is English; every other text is Chinese.
Language languageFromText(const std::string& text);
// "jpeg" is JPEG; every other text is automatic.
Encoding encodingFromText(const std::string& text);

}  // namespace larkspire::app_settings
