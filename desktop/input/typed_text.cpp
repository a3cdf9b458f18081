#include "desktop/input/typed_text.hpp"

#include <unicode/ubrk.h>

#include <cstdint>
#include <memory>

namespace larkspire::desktop {

namespace {
bool highSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
}  // namespace

std::u16string toUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    unsigned char b = static_cast<unsigned char>(utf8[i]);
    char32_t cp;
    std::size_t len;
    if (b < 0x80) cp = b, len = 1;
    else if ((b >> 5) == 0x6) cp = b & 0x1F, len = 2;
    else if ((b >> 4) == 0xE) cp = b & 0x0F, len = 3;
    else if ((b >> 3) == 0x1E) cp = b & 0x07, len = 4;
    else cp = 0xFFFD, len = 1;
    if (len > 1) {
      if (i + len > utf8.size()) {
        cp = 0xFFFD;
        len = utf8.size() - i;
      } else {
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
      }
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

bool withinCharacters(std::u16string_view text, std::size_t limit) {
  // Every character is at least one unit: a short text needs no segmentation.
  if (text.size() <= limit) return true;
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> it(
      ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()),
                &status),
      &ubrk_close);
  if (U_FAILURE(status) || !it) return false;
  std::size_t count = 0;
  for (int32_t b = ubrk_next(it.get()); b != UBRK_DONE; b = ubrk_next(it.get()))
    if (++count > limit) return false;
  return true;
}

std::vector<std::u16string_view> textChunks(std::u16string_view text) {
  std::vector<std::u16string_view> chunks;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t n = std::min(kTextChunkUnits, text.size() - pos);
    if (pos + n < text.size() && highSurrogate(text[pos + n - 1])) --n;
    chunks.push_back(text.substr(pos, n));
    pos += n;
  }
  return chunks;
}

}  // namespace larkspire::desktop
