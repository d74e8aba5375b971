// The address scope of the page API's HTTP requests: which addresses a pattern lets through, read
// as they are sent, and the patterns the configuration may not hold.
#include "shell/api/url_scope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shell {
namespace {

UrlScope scope_of(std::vector<std::string> patterns) {
  auto scope = UrlScope::parse(patterns);
  EXPECT_TRUE(scope.ok()) << scope.error().message;
  return scope.ok() ? std::move(scope).value() : std::move(UrlScope::parse({})).value();
}

TEST(UrlScope, AllowsOnlyWhatAPatternMatchesAsTheAddressIsSent) {
  const UrlScope scope = scope_of({
      "http://api.test:8080/v1/*",
      "https://*.cdn.test/**",
      "http://127.0.0.1:39030/**",
      "http://[::1]:*/files/*.json",
      "https://Docs.Test/",
      "http://top.test:65535/**",
  });
  const struct {
    const char* what;
    const char* url;
    bool allowed;
  } cases[] = {
      {"allowed", "http://api.test:8080/v1/users", true},
      {"query and fragment are not matched", "http://api.test:8080/v1/users?all=1#top", true},
      {"another host", "http://other.test:8080/v1/users", false},
      {"userinfo naming the allowed host", "http://api.test:8080@evil.test:8080/v1/users", false},
      {"userinfo before the allowed host", "http://evil.test@api.test:8080/v1/users", true},
      {"the allowed host as a prefix", "http://api.test.evil.test:8080/v1/users", false},
      {"the allowed host as a suffix", "http://evilapi.test:8080/v1/users", false},
      {"a trailing dot", "http://api.test.:8080/v1/users", false},
      {"another port", "http://api.test:8081/v1/users", false},
      {"the default port when the pattern names one", "http://api.test/v1/users", false},
      {"another scheme", "https://api.test:8080/v1/users", false},
      {"not http", "ftp://api.test:8080/v1/users", false},
      {"not an address", "api.test:8080/v1/users", false},
      {"* stays within a segment", "http://api.test:8080/v1/users/1", false},
      {"* takes an empty segment", "http://api.test:8080/v1/", true},
      {"another path", "http://api.test:8080/v2/users", false},
      {"host in capitals", "HTTP://API.TEST:8080/v1/users", true},
      {"path letter case counts", "http://api.test:8080/V1/users", false},
      {"encoded letters are the letters", "http://api.test:8080/%76%31/users", true},
      {"an encoded slash is no segment break", "http://api.test:8080/v1/a%2Fb", false},
      {"an encoded backslash is no segment break", "http://api.test:8080/v1/a%5cb", false},
      {"dot segments resolved", "http://api.test:8080/v1/x/../users", true},
      {"encoded dot segments climb out", "http://api.test:8080/v1/%2e%2e/admin", false},
      {"dot segments climb out", "http://api.test:8080/v1/../admin", false},
      {"a backslash is a slash", "http://api.test:8080/v1\\..\\admin", false},
      {"an encoded host", "http://%61pi.test:8080/v1/users", true},
      {"* in a host label", "https://img.cdn.test/a/b/c.png", true},
      {"* in a host is one label", "https://a.img.cdn.test/a.png", false},
      {"* in a host takes no empty label", "https://.cdn.test/a.png", false},
      {"** across segments", "https://img.cdn.test/", true},
      {"an IPv4 address", "http://127.0.0.1:39030/anything/at/all", true},
      {"an IPv4 address in another form", "http://0x7f.1:39030/x", true},
      {"another IPv4 address", "http://127.0.0.2:39030/x", false},
      {"a host name for the address is another host", "http://localhost:39030/x", false},
      {"an IPv6 address, any port", "http://[0:0::1]:4000/files/a.json", true},
      {"an IPv6 address, pattern glob", "http://[::1]:4000/files/a.txt", false},
      {"a pattern host in capitals", "https://docs.test/", true},
      {"a path the pattern does not list", "https://docs.test/x", false},
      {"a host outside ASCII", "https://dоcs.test/", false},
      {"the highest port", "http://top.test:65535/x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.allows(c.url), c.allowed) << c.what << ": " << c.url;
}

TEST(UrlScope, AnEmptyScopeAllowsNothing) {
  const UrlScope scope = scope_of({});
  for (const char* url : {"http://localhost/", "https://example.com/", "http://127.0.0.1:39030/"})
    EXPECT_FALSE(scope.allows(url)) << url;
}

TEST(UrlScope, PatternsThatAreNotOneAreRefused) {
  const struct {
    const char* pattern;
    const char* message;
  } cases[] = {
      {"api.test/*", "\"api.test/*\" needs a scheme: http:// or https://"},
      {"file:///etc/*", "\"file:///etc/*\" needs the scheme http or https"},
      {"http://api.test", "\"http://api.test\" needs a path: \"/**\" for every path"},
      {"http://user@api.test/*", "\"http://user@api.test/*\" may not hold a user name or password"},
      {"http://api.test/*?q", "\"http://api.test/*?q\" may not hold a query or fragment"},
      {"http://api.test:x/*", "\"http://api.test:x/*\" has a port that is not a number or \"*\""},
      {"http://api.test:70000/*", "\"http://api.test:70000/*\" has a port above 65535"},
      {"http://api.test:65536/*", "\"http://api.test:65536/*\" has a port above 65535"},
      {"http:///*", "\"http:///*\" needs a host"},
      {"http://api..test/*", "\"http://api..test/*\" has a host with an empty label"},
      {"http://api.test./*", "\"http://api.test./*\" has a host with an empty label"},
      {"http://a_b.test/*",
       "\"http://a_b.test/*\" has a host with a character other than letters, digits, \"-\", "
       "\".\", \"*\""},
      {"http://[::g]/*", "\"http://[::g]/*\" has an IPv6 address that is not one"},
  };
  for (const auto& c : cases) {
    auto scope = UrlScope::parse({"http://fine.test/**", c.pattern});
    ASSERT_FALSE(scope.ok()) << c.pattern;
    EXPECT_EQ(scope.error().message, c.message);
  }
}

}  // namespace
}  // namespace shell
