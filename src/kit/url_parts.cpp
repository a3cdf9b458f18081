#include "kit/url_parts.hpp"

#include <arpa/inet.h>

#include <string>

namespace kit {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Every character is unreserved, a sub-delimiter, one of `extra`, or starts a valid
// percent escape.
bool onlyAllowed(std::string_view s, std::string_view extra) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (isUnreserved(c) || isSubDelim(c) || extra.find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

bool validScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s)
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// "[" IPv6address "]" or "[" IPvFuture "]"; `inner` is what the brackets hold.
bool validIpLiteral(std::string_view inner) {
  if (!inner.empty() && (inner[0] == 'v' || inner[0] == 'V')) {
    std::size_t i = 1;
    while (i < inner.size() && isHex(inner[i])) ++i;
    if (i == 1 || i >= inner.size() || inner[i] != '.' || i + 1 >= inner.size()) return false;
    for (char c : inner.substr(i + 1))
      if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
    return true;
  }
  unsigned char buf[16];
  const std::string text(inner);
  return inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool splitAuthority(std::string_view authority, UrlParts& out) {
  std::string_view hostPort = authority;
  if (const auto at = authority.find('@'); at != std::string_view::npos) {
    const std::string_view user = authority.substr(0, at);
    if (!onlyAllowed(user, ":")) return false;
    out.userInfo = std::string(user);
    hostPort = authority.substr(at + 1);
  }
  std::string_view host = hostPort;
  std::string_view rest;
  if (!hostPort.empty() && hostPort[0] == '[') {
    const auto close = hostPort.find(']');
    if (close == std::string_view::npos || !validIpLiteral(hostPort.substr(1, close - 1))) return false;
    host = hostPort.substr(0, close + 1);
    rest = hostPort.substr(close + 1);
  } else if (const auto colon = hostPort.find(':'); colon != std::string_view::npos) {
    host = hostPort.substr(0, colon);
    rest = hostPort.substr(colon);
    if (!onlyAllowed(host, "")) return false;
  } else if (!onlyAllowed(host, "")) {
    return false;
  }
  if (!rest.empty()) {
    if (rest[0] != ':') return false;
    const std::string_view port = rest.substr(1);
    for (char c : port)
      if (!isDigit(c)) return false;
    out.port = std::string(port);
  }
  out.host = std::string(host);
  return true;
}

}  // namespace

std::optional<UrlParts> splitUrl(std::string_view text) {
  UrlParts out;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || !validScheme(text.substr(0, colon))) return std::nullopt;
  out.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    const std::string_view fragment = rest.substr(hash + 1);
    if (!onlyAllowed(fragment, ":@/?")) return std::nullopt;
    out.fragment = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    const std::string_view query = rest.substr(question + 1);
    if (!onlyAllowed(query, ":@/?")) return std::nullopt;
    out.query = std::string(query);
    rest = rest.substr(0, question);
  }
  if (rest.substr(0, 2) == "//") {
    out.hasAuthority = true;
    rest = rest.substr(2);
    const auto slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    if (!splitAuthority(authority, out)) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  if (!onlyAllowed(rest, ":@/")) return std::nullopt;
  out.path = std::string(rest);
  return out;
}

}  // namespace kit
