// A URL reference split into its RFC 3986 components, checked character by character.
// Addresses from outside (the share link, the updater's feeds and installers) are trusted
// only as far as these components say, so the splitter keeps "no query" apart from an
// empty one ("https://h/p?" has a query, and it is empty), and the same for the fragment
// and the user information.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kit {

struct UrlParts {
  std::string scheme;                    // as written (case kept)
  bool hasAuthority = false;             // "//" after the scheme
  std::optional<std::string> userInfo;   // before "@", present even when empty
  std::string host;                      // reg-name, IPv4 or "[...]" literal; may be empty
  std::optional<std::string> port;       // digits after ":", present even when empty
  std::string path;
  std::optional<std::string> query;      // after "?", present even when empty
  std::optional<std::string> fragment;   // after "#", present even when empty
};

// None unless `text` is an absolute URI (scheme ":" hier-part [ "?" query ] [ "#" fragment ])
// whose every component holds only the characters RFC 3986 allows there, with valid
// percent escapes.
std::optional<UrlParts> splitUrl(std::string_view text);

}  // namespace kit
