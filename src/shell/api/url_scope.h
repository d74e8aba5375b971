// The address scope of the page API's HTTP requests: the addresses a page may ask the host to
// reach, as a list of patterns in the shell configuration. An empty list allows nothing.
//
// A pattern is `scheme://host[:port]/path`:
//   - scheme: "http" or "https", any letter case; it must equal the address's scheme.
//   - host: compared with the host as the address is sent (lower case, an IPv4 address in its
//     dotted form, an IPv6 address in brackets in its short form); any letter case in the
//     pattern. "*" stands for any run of characters within one label ("*.example.com" matches
//     "api.example.com", not "example.com" nor "a.b.example.com"). Hosts outside ASCII, and
//     hosts with an empty label (a trailing dot: "example.com.") never match.
//   - port: none means the scheme's default port only; "*" any port; else that number.
//   - path: from the first "/" on, compared with the address's path (its query and fragment
//     are not part of it); letter case counts. "*" stands for any run of characters within one
//     segment, "**" for any run across segments ("/api/*" matches "/api/users", not
//     "/api/users/1"; "/api/**" matches both and "/api/"). Before the comparison both sides are
//     brought to one form: percent-encoded letters, digits and "-._~" decoded, other
//     percent-encodings in upper case, "." and ".." segments resolved (also when written
//     "%2e"). An encoded "/" or "\" ("%2F", "%5C") is never part of a "*" run.
//   - no user name or password, query or fragment.
// The address itself is read as it is sent (parse_fetch_url), so what is checked is exactly
// what goes out: "http://allowed@evil/" has the host "evil", and "http://allowed.evil/" is not
// "allowed".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"

namespace shell {

inline constexpr std::string_view kUrlNotAllowed = "url not allowed on the configured scope: ";

class UrlScope {
 public:
  // Fails with the first pattern that is not one, and why.
  static Result<UrlScope> parse(const std::vector<std::string>& patterns);

  // Any thread. Whether the address, as a page gives it, is an http or https address that one
  // of the patterns matches. An address that cannot be read is not.
  bool allows(std::string_view url) const;

  struct Pattern;

 private:
  std::vector<std::shared_ptr<const Pattern>> patterns_;
};

}  // namespace shell
