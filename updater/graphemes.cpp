#include "updater/graphemes.hpp"

#include <memory>

#include <unicode/ubrk.h>
#include <unicode/utext.h>

namespace quorvel::updater {

std::string firstGraphemes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);  // never more clusters than bytes
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, decltype(&utext_close)> ut(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> it(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status),
                                                             &ubrk_close);
  if (U_FAILURE(status)) return std::string();  // only when out of memory
  ubrk_setUText(it.get(), ut.get(), &status);
  if (U_FAILURE(status)) return std::string();
  // Over UTF-8 the iterator's positions are byte offsets.
  int32_t end = ubrk_first(it.get());
  for (std::size_t n = 0; n < limit; ++n) {
    const int32_t next = ubrk_next(it.get());
    if (next == UBRK_DONE) return std::string(text);
    end = next;
  }
  return std::string(text.substr(0, static_cast<std::size_t>(end)));
}

}  // namespace quorvel::updater
