/*
 * Checks an address against the configured URL patterns. parse reads each pattern text into a
 * Pattern: a lower-case scheme, a lower-case host, an optional port, and a path turned into units.
 * allows asks libcurl for the parts of the address as it would send them, lower-cases the scheme
 * and host, and turns the path into units with the same path_units. It then tests each pattern in
 * turn: scheme and port by equality, host and path by glob_match. Because both paths pass through
 * one normalization, spellings it treats as one compare equal.
 */
#include "shell/api/url_scope.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "shell/sys/hex.h"
#include "shell/sys/http_client.h"

namespace shell {
namespace {

// A path as a list of units: a character, or a percent-encoded byte that stays encoded
// (kEncoded + its value), so that "%2F" and "/" never meet.
using Unit = uint16_t;
// Encoded bytes take 0x100 to 0x1FF, so they never equal a plain character (0 to 0xFF): "%2F"
// becomes 0x12F while "/" stays 0x2F.
constexpr Unit kEncoded = 0x100;
// Pattern wildcards, outside the range of the units above.
constexpr Unit kStar = 0x300;
// Only a pattern's path holds these. allows builds the address path without wildcards, so a "*"
// there is the plain unit 0x2A.
constexpr Unit kGlobstar = 0x301;

// These are the unreserved characters of URL syntax: path_units decodes their percent-encoded form
// and keeps every other encoded byte encoded.
bool unreserved(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  // Only ASCII letters change, whatever the locale; bytes from 0x80 up stay as they are.
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// Brings a path to the one form both sides are compared in; with `wildcards`, "*" and "**" become
// kStar and kGlobstar.
std::vector<Unit> path_units(std::string_view path, bool wildcards) {
  std::vector<Unit> units;
  units.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    // A "%" counts as an encoding only when hex_value of both following characters is not
    // negative. For example, "%41" (byte 0x41) becomes the plain unit 'A', and "%2F" becomes
    // kEncoded + 0x2F.
    if (c == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 &&
        hex_value(path[i + 2]) >= 0) {
      const int byte = hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]);
      // "%25" gives byte 0x25, which is not unreserved, so it becomes kEncoded + '%', the same
      // unit a lone "%" gets below.
      units.push_back(unreserved(byte) ? static_cast<Unit>(byte) : kEncoded + byte);
      i += 2;
    } else if (c == '%') {
      units.push_back(kEncoded + '%');  // a lone "%" is sent as it is: a "%25" to a server
    } else if (wildcards && c == '*') {
      // A second "*" right after the first makes a globstar, so "***" reads as a globstar followed
      // by a star.
      if (i + 1 < path.size() && path[i + 1] == '*') {
        units.push_back(kGlobstar);
        ++i;
      } else {
        units.push_back(kStar);
      }
    } else {
      // The cast goes through unsigned char, so a byte from 0x80 up gives a unit below 0x100
      // instead of wrapping.
      units.push_back(static_cast<Unit>(static_cast<unsigned char>(c)));
    }
  }
  // "." and ".." segments, however they were written.
  std::vector<std::vector<Unit>> segments(1);
  // Only a literal "/" splits; an encoded one stays inside its segment. A leading "/" makes the
  // first segment empty, and that empty segment stands for the root.
  for (Unit u : units) {
    if (u == '/')
      segments.emplace_back();
    else
      segments.back().push_back(u);
  }
  std::vector<std::vector<Unit>> kept;
  const std::vector<Unit> dot{'.'}, dots{'.', '.'};
  for (size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    if (segments[i] == dot || segments[i] == dots) {
      // The first kept segment is never popped, so "/.." stays at "/". For example, "/a/b/.."
      // splits into "", "a", "b", "..": the ".." drops "b", and because it is last it adds an
      // empty segment, giving "/a/".
      if (segments[i] == dots && kept.size() > 1) kept.pop_back();
      // A dot segment at the end leaves the folder it names, with its slash.
      if (last) kept.emplace_back();
      continue;
    }
    kept.push_back(std::move(segments[i]));
  }
  std::vector<Unit> out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.insert(out.end(), kept[i].begin(), kept[i].end());
  }
  return out;
}

// A "*" in a path stops at a literal or encoded "/" and at an encoded "\"; kGlobstar takes any
// unit.
bool star_takes(Unit u) {
  return u != '/' && u != kEncoded + '/' && u != kEncoded + '\\';
}

// Glob match over units, row by row: O(pattern × text) time, O(text) memory.
template <class T, class Takes>
bool glob_match(const std::vector<T>& pattern, const std::vector<T>& text, T star, T globstar,
                Takes star_takes_unit) {
  // row[j] is 1 when the pattern read so far matches the first j units of text. Only row[0] starts
  // at 1, so an empty pattern matches only empty text.
  std::vector<char> row(text.size() + 1, 0), next(text.size() + 1, 0);
  row[0] = 1;
  for (const T p : pattern) {
    std::fill(next.begin(), next.end(), 0);
    if (p == star || p == globstar) {
      // Zero units, or one more unit after a match that got this far.
      for (size_t j = 0; j <= text.size(); ++j) {
        // next is filled left to right, so next[j - 1] is already final and a wildcard run can
        // grow one unit at a time. For "a*" against "ab", the star sets next[1] from row[1] and
        // next[2] from next[1].
        if (row[j]) next[j] = 1;
        if (j > 0 && next[j - 1] && (p == globstar || star_takes_unit(text[j - 1]))) next[j] = 1;
      }
    } else {
      // A literal advances each match by one equal unit. There is no case folding, so letter case
      // in a path counts.
      for (size_t j = 1; j <= text.size(); ++j)
        if (row[j - 1] && text[j - 1] == p) next[j] = 1;
    }
    row.swap(next);
  }
  return row[text.size()] != 0;
}

std::optional<std::string> normalized_ipv6(const std::string& bracketed) {
  // The caller has already checked the leading "[". A bracketed "[]" passes the size check and
  // then fails in inet_pton.
  if (bracketed.size() < 2 || bracketed.back() != ']') return std::nullopt;
  const std::string inner = bracketed.substr(1, bracketed.size() - 2);
  in6_addr address;
  if (inet_pton(AF_INET6, inner.c_str(), &address) != 1) return std::nullopt;
  char buffer[INET6_ADDRSTRLEN];
  // inet_ntop writes the address in one form, so "[0:0:0:0:0:0:0:1]" and "[::1]" both become
  // "[::1]".
  inet_ntop(AF_INET6, &address, buffer, sizeof buffer);
  return "[" + std::string(buffer) + "]";
}

struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};

struct SentAddress {
  std::string scheme, host, path;
  long port = 0;
};

// The parts of the address as libcurl will send it.
std::optional<SentAddress> sent_address(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  // An address libcurl cannot parse, or any part below it cannot give, makes the address
  // unreadable, and allows then refuses it.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto path = part(CURLUPART_PATH, 0);
  if (!scheme || !host || !port || !path) return std::nullopt;
  // The scheme and host are lower-cased like the pattern's, but the path keeps its case.
  SentAddress a{lowered(*scheme), lowered(*host), std::move(*path), 0};
  // A port text that stol cannot read makes the address unreadable instead of throwing out of
  // allows.
  try {
    a.port = std::stol(*port);
  } catch (...) {
    return std::nullopt;
  }
  return a;
}

}  // namespace

// parse fills the port with 80 or 443 when the pattern names none, and builds path with wildcards.
struct UrlScope::Pattern {
  std::string scheme;
  std::string host;          // lower case, "*" a wildcard within a label
  std::optional<long> port;  // none: any
  std::vector<Unit> path;
};

Result<UrlScope> UrlScope::parse(const std::vector<std::string>& patterns) {
  UrlScope scope;
  // The first bad pattern ends parsing with its reason, and no partial scope is returned.
  for (const std::string& text : patterns) {
    auto bad = [&text](std::string_view why) {
      return Error{"\"" + text + "\" " + std::string(why)};
    };
    const size_t sep = text.find("://");
    if (sep == std::string::npos) return bad("needs a scheme: http:// or https://");
    Pattern p;
    p.scheme = lowered(text.substr(0, sep));
    if (p.scheme != "http" && p.scheme != "https") return bad("needs the scheme http or https");
    std::string_view rest = std::string_view(text).substr(sep + 3);
    if (rest.find_first_of("?#") != std::string_view::npos)
      return bad("may not hold a query or fragment");
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return bad("needs a path: \"/**\" for every path");
    std::string_view authority = rest.substr(0, slash);
    if (authority.find('@') != std::string_view::npos)
      return bad("may not hold a user name or password");
    // In a bracketed host, the port's colon is the first one after "]". Without a "]" no colon is
    // found, the whole authority becomes the host, and normalized_ipv6 refuses it.
    const size_t colon =
        authority.starts_with('[') ? authority.find(':', authority.find(']')) : authority.find(':');
    std::string host(authority.substr(0, colon));
    if (colon == std::string_view::npos) {
      p.port = p.scheme == "http" ? 80 : 443;
    } else {
      const std::string_view port = authority.substr(colon + 1);
      // A "*" port leaves port empty, which matches any port.
      if (port != "*") {
        long value = 0;
        // At most five digits are allowed before the value is built, so it cannot overflow;
        // "65536" passes here and fails below.
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
          return bad("has a port that is not a number or \"*\"");
        for (char c : port) value = value * 10 + (c - '0');
        if (value > 65535) return bad("has a port above 65535");
        p.port = value;
      }
    }
    if (host.empty()) return bad("needs a host");
    if (host.starts_with('[')) {
      auto v6 = normalized_ipv6(host);
      if (!v6) return bad("has an IPv6 address that is not one");
      host = *v6;
    } else {
      for (char c : host) {
        const auto u = static_cast<unsigned char>(c);
        // Only letters, digits, "-", "." and "*" pass; "~" and "_" are taken back out of the
        // unreserved set.
        if (!(unreserved(u) || c == '*') || c == '~' || c == '_')
          return bad("has a host with a character other than letters, digits, \"-\", \".\", \"*\"");
      }
      // Hosts such as "a..b", ".a" and "a." are refused, and allows refuses such hosts in
      // addresses too.
      if (host.front() == '.' || host.back() == '.' || host.find("..") != std::string::npos)
        return bad("has a host with an empty label");
      host = lowered(host);
    }
    p.host = std::move(host);
    p.path = path_units(rest.substr(slash), true);
    scope.patterns_.push_back(std::make_shared<const Pattern>(std::move(p)));
  }
  return scope;
}

bool UrlScope::allows(std::string_view url) const {
  // An empty scope allows nothing, without reading the address.
  if (patterns_.empty()) return false;
  auto parsed = parse_fetch_url(url);
  if (!parsed) return false;
  auto sent = sent_address(parsed.value());
  if (!sent) return false;
  const std::string& host = sent->host;
  if (host.empty() || host.front() == '.' || host.back() == '.' ||
      host.find("..") != std::string::npos)
    return false;
  if (std::any_of(host.begin(), host.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return false;
  // The address path is built without wildcards, so a "*" in the address is a plain unit.
  const std::vector<Unit> path = path_units(sent->path, false);
  // glob_match takes one unit type for both sides, so the host goes in as chars.
  const std::vector<char> host_chars(host.begin(), host.end());
  for (const auto& p : patterns_) {
    if (p->scheme != sent->scheme) continue;
    if (p->port && *p->port != sent->port) continue;
    const std::vector<char> pattern_host(p->host.begin(), p->host.end());
    // A parsed pattern host never holds '\0', so only "*" is a wildcard there, and it stops at
    // ".": "*.example.com" takes "api" but not "a.b".
    if (!glob_match(pattern_host, host_chars, '*', '\0', [](char c) { return c != '.'; })) continue;
    // The first pattern that matches every part allows the address, and the rest are not asked.
    if (glob_match(p->path, path, kStar, kGlobstar, star_takes)) return true;
  }
  return false;
}

}  // namespace shell
