#include "updater/plist.hpp"

#include <cstdint>
#include <vector>

namespace quorvel::updater {
namespace {

// A small pull reader over the subset of XML that property lists use: elements, text,
// the five named entities and character references, comments, the declaration and the
// doctype. Anything else is malformed.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  struct Tag {
    std::string name;
    bool closing = false;
    bool selfClosing = false;
  };

  // Skips the prologue, comments and whitespace between elements.
  bool skipMisc() {
    for (;;) {
      while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
      if (starts("<?")) {
        if (!skipPast("?>")) return false;
      } else if (starts("<!--")) {
        if (!skipPast("-->")) return false;
      } else if (starts("<!DOCTYPE")) {
        if (!skipPast(">")) return false;
      } else {
        return true;
      }
    }
  }

  std::optional<Tag> tag() {
    if (!skipMisc() || !starts("<")) return std::nullopt;
    const auto end = s_.find('>', pos_);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view body = s_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    Tag t;
    if (!body.empty() && body.front() == '/') {
      t.closing = true;
      body.remove_prefix(1);
    }
    if (!body.empty() && body.back() == '/') {
      t.selfClosing = true;
      body.remove_suffix(1);
    }
    const auto sp = body.find_first_of(" \t\r\n");
    t.name = std::string(body.substr(0, sp));
    if (t.name.empty() || (t.closing && t.selfClosing)) return std::nullopt;
    return t;
  }

  // The text up to the next '<', with references resolved.
  std::optional<std::string> text() {
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != '<') {
      if (starts("<![CDATA[")) break;
      if (s_[pos_] != '&') {
        out += s_[pos_++];
        continue;
      }
      const auto semi = s_.find(';', pos_);
      if (semi == std::string_view::npos) return std::nullopt;
      const std::string_view ref = s_.substr(pos_ + 1, semi - pos_ - 1);
      pos_ = semi + 1;
      if (ref == "amp") out += '&';
      else if (ref == "lt") out += '<';
      else if (ref == "gt") out += '>';
      else if (ref == "quot") out += '"';
      else if (ref == "apos") out += '\'';
      else if (ref.size() > 1 && ref[0] == '#') {
        std::uint32_t cp = 0;
        const bool hex = ref[1] == 'x';
        const std::string_view digits = ref.substr(hex ? 2 : 1);
        if (digits.empty() || digits.size() > 8) return std::nullopt;
        for (char c : digits) {
          int d;
          if (c >= '0' && c <= '9') d = c - '0';
          else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
          else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
          else return std::nullopt;
          cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        }
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        appendUtf8(out, cp);
      } else {
        return std::nullopt;
      }
    }
    return out;
  }

  // Skips the content of an element whose start tag was just read, up to its end tag.
  bool skipElement(const Tag& start) {
    if (start.selfClosing) return true;
    for (;;) {
      if (!text()) return false;
      auto t = tag();
      if (!t) return false;
      if (t->closing) return t->name == start.name;
      if (!skipElement(*t)) return false;
    }
  }

  bool atEnd() {
    return skipMisc() && pos_ == s_.size();
  }

 private:
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  bool starts(std::string_view p) const { return s_.substr(pos_).starts_with(p); }
  bool skipPast(std::string_view end) {
    const auto at = s_.find(end, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + end.size();
    return true;
  }
  static void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::map<std::string, std::string>> readPlistStrings(std::string_view xml) {
  Reader r(xml);
  auto plist = r.tag();
  if (!plist || plist->closing || plist->selfClosing || plist->name != "plist") return std::nullopt;
  auto dict = r.tag();
  if (!dict || dict->closing || dict->name != "dict") return std::nullopt;
  std::map<std::string, std::string> out;
  if (!dict->selfClosing) {
    for (;;) {
      auto k = r.tag();
      if (!k) return std::nullopt;
      if (k->closing) {
        if (k->name != "dict") return std::nullopt;
        break;
      }
      if (k->name != "key" || k->selfClosing) return std::nullopt;
      auto key = r.text();
      auto kend = r.tag();
      if (!key || !kend || !kend->closing || kend->name != "key") return std::nullopt;
      auto v = r.tag();
      if (!v || v->closing) return std::nullopt;
      if (v->name == "string") {
        std::string value;
        if (!v->selfClosing) {
          auto t = r.text();
          auto vend = r.tag();
          if (!t || !vend || !vend->closing || vend->name != "string") return std::nullopt;
          value = std::move(*t);
        }
        // A key given twice is not a property list that a writer makes.
        if (!out.emplace(std::move(*key), std::move(value)).second) return std::nullopt;
      } else if (!r.skipElement(*v)) {
        return std::nullopt;
      }
    }
  }
  auto pend = r.tag();
  if (!pend || !pend->closing || pend->name != "plist" || !r.atEnd()) return std::nullopt;
  return out;
}

}  // namespace quorvel::updater
