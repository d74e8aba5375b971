#include "shell/gtk/address.h"

#include <gtest/gtest.h>

namespace shell::gtk {
namespace {

struct Resolves {
  const char* url;
  const char* address;
};

TEST(WindowAddress, ResolvesAgainstTheAssetOrigin) {
  const Resolves cases[] = {
      // An absolute address stands for itself; a bare host gains "/".
      {"https://chatgpt.com", "https://chatgpt.com/"},
      {"https://chatgpt.com/c/1?x=2#top", "https://chatgpt.com/c/1?x=2#top"},
      {"http://localhost:8123", "http://localhost:8123/"},
      // Hosts take their lower-case ASCII form, default ports go, as a browser loads them.
      {"HTTPS://Example.COM:443/A", "https://example.com/A"},
      {"https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9/"},
      {"http://[::1]:9/", "http://[::1]:9/"},
      // "index.html" is the origin itself; other relative text names an asset under it.
      {"index.html", "orsel://localhost/"},
      {"", "orsel://localhost/"},
      {"app/page.html", "orsel://localhost/app/page.html"},
      {"/x/../y.js", "orsel://localhost/y.js"},
      {"./index.html", "orsel://localhost/index.html"},
      {"a b.html", "orsel://localhost/a%20b.html"},
      {"?q=1", "orsel://localhost/?q=1"},
      // Other schemes are left to the web view.
      {"about:blank", "about:blank"},
  };
  for (const auto& c : cases) {
    auto r = resolve_window_address(c.url);
    ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().message;
    EXPECT_EQ(r.value(), c.address) << c.url;
  }
}

TEST(WindowAddress, RefusesDataAndUnresolvableAddresses) {
  // The upper-case DATA: case shows the scheme is compared without regard to case.
  const char* refused[] = {
      "data:text/html,<p>hi</p>", "DATA:text/plain,x", "http://",          "https://exa mple.com/",
      "https://ex%zzample.com/",  "http://[::1/",      "https://a<b.com/",
  };
  for (const char* url : refused) {
    auto r = resolve_window_address(url);
    ASSERT_FALSE(r.ok()) << url << " -> " << r.value();
    // rfind at position 0 is a prefix test: only "invalid url ", the address as given and ": " are
    // fixed, and the reason after them may be anything.
    EXPECT_EQ(r.error().message.rfind(std::string("invalid url ") + url + ": ", 0), 0u)
        << r.error().message;
  }
}

}  // namespace
TEST(PopupAddress, BlankBlobAndDataGetAWindowOfTheProgram) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"about:blank", true},
      {"about:blank#top", true},
      {"blob:http://localhost:8080/5f1c0e2a-4c3b-4f7e-9a57-0a1b2c3d4e5f", true},
      {"data:text/html,<p>preview", true},
      {"data:application/pdf;base64,JVBERi0=", true},
      {"about:srcdoc", false},
      {"about:blankx", false},
      {"http://localhost:8080/", false},
      {"https://example.com/print", false},
      {"mailto:someone@example.com", false},
      {"javascript:void(0)", false},
      {"file:///etc/passwd", false},
  };
  // about:blank counts with a fragment but not with extra letters, and about:srcdoc does not count
  // at all.
  for (const auto& [address, own] : cases) EXPECT_EQ(opens_program_window(address), own) << address;
}

}  // namespace shell::gtk
