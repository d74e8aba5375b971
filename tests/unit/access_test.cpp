// The page access check on the addresses a web view reports, through the same address reading
// the bridge uses.
#include "shell/bridge/access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orsel/names.h"
#include "shell/gtk/toolkit.h"
#include "support/temp_dir.h"

namespace shell {
namespace {

// The README's sections on page access: this test program runs where it was built, so the README
// of its source.
const std::string kDoc = "file://" + std::string(orsel::names::source_documentation);
// Suffix that ends every scope refusal, pointing to the README's two page-access sections.
const std::string kSeeAlso = ". See " + kDoc + "#remote-pages and " + kDoc + "#remote-access";

// An entry for one host that lets only window wevo in, with the page API switched on and nothing
// else set; the cases below copy it and change one field.
RemoteAccess site(std::string host) {
  return RemoteAccess{std::move(host), {"wevo"}, true, {}, std::nullopt};
}

// The refusal when the window is covered but no entry matches the page's URL.
std::string for_url(const std::string& url) {
  return "Scope not defined for URL `" + url + "`" + kSeeAlso;
}

// One call: the entries configured, the window and page it comes from, the command, and the exact
// refusal expected.
struct Case {
  const char* what;
  std::vector<RemoteAccess> entries;
  const char* window;
  std::string url;
  const char* command;
  std::optional<std::string> refusal;  // none: allowed
};

// Each case goes through page_origin as the bridge does, so reading the host from the URL (letter
// case, international names, address literals) is checked together with the decision.
TEST(PageAccess, DecidesByWindowPageAndCall) {
  const std::vector<RemoteAccess> app = {site("localhost")};
  auto https_only = site("localhost");
  https_only.scheme = "https";
  auto with_plugin = site("localhost");
  with_plugin.plugins = {"window-state"};
  auto with_barred_plugin = site("localhost");
  with_barred_plugin.plugins = {"window-state|save"};
  auto no_api = site("localhost");
  no_api.page_api = false;
  auto other_window = site("localhost");
  other_window.windows = {"other"};

  // An empty optional: the call is allowed.
  const std::optional<std::string> allowed;
  const Case cases[] = {
      {"configured host", app, "wevo", "http://localhost:38740/a?b#c", "download_file", allowed},
      {"https has the same access", app, "wevo", "https://localhost/", "shell|open", allowed},
      {"host read in lower case", app, "wevo", "http://LocalHost:1/", "x", allowed},
      {"unknown command still reaches the table", app, "wevo", "http://localhost/", "nope",
       allowed},
      {"sub-domain", app, "wevo", "http://sub.localhost/", "x", for_url("http://sub.localhost/")},
      {"IPv4 address", app, "wevo", "http://127.0.0.1:38740/", "x",
       for_url("http://127.0.0.1:38740/")},
      {"IPv6 address", app, "wevo", "http://[::1]:38740/", "x", for_url("http://[::1]:38740/")},
      // An address is never a page's host, even where an entry names it.
      {"IPv4 address an entry names",
       {site("127.0.0.1")},
       "wevo",
       "http://127.0.0.1/",
       "x",
       for_url("http://127.0.0.1/")},
      {"IPv6 address an entry names",
       {site("::1")},
       "wevo",
       "http://[::1]/",
       "x",
       for_url("http://[::1]/")},
      {"no address yet", app, "wevo", "", "x", for_url("")},
      {"capital letters in the configured host",
       {site("LocalHost")},
       "wevo",
       "http://localhost/",
       "x",
       for_url("http://localhost/")},
      {"international name in ASCII",
       {site("xn--bcher-kva.example")},
       "wevo",
       "https://Bücher.example/",
       "x",
       allowed},
      {"another window", app, "other", "http://localhost/", "x",
       "Scope not defined for window `other`" + kSeeAlso},
      {"another window and host", app, "other", "http://example.com/", "x",
       "Scope not defined for window `other` and URL `http://example.com/`" + kSeeAlso},
      // Both were named, only never by one entry: the message names both.
      {"window named by one entry, page by another",
       {other_window, site("example.com")},
       "wevo",
       "http://localhost/",
       "x",
       "Scope not defined for window `wevo` and URL `http://localhost/`" + kSeeAlso},
      {"scheme set and equal", {https_only}, "wevo", "https://localhost/", "x", allowed},
      {"scheme set and different",
       {https_only},
       "wevo",
       "http://localhost/",
       "x",
       for_url("http://localhost/")},
      {"plugin refused", app, "wevo", "http://localhost/", "plugin:window-state|save_window_state",
       std::string(kNotAllowed)},
      {"plugin listed",
       {with_plugin},
       "wevo",
       "http://localhost/",
       "plugin:window-state|save_window_state",
       allowed},
      {"plugin name ends at the bar",
       {with_plugin},
       "wevo",
       "http://localhost/",
       "plugin:window-state-x|save",
       std::string(kNotAllowed)},
      // The name ends at the first bar: later bars belong to the command.
      {"plugin command holding a bar",
       {with_plugin},
       "wevo",
       "http://localhost/",
       "plugin:window-state|save|x",
       allowed},
      {"plugin entry holding a bar names no plugin",
       {with_barred_plugin},
       "wevo",
       "http://localhost/",
       "plugin:window-state|save|x",
       std::string(kNotAllowed)},
      {"page API switched off",
       {no_api},
       "wevo",
       "http://localhost/",
       "window|set_fullscreen",
       std::string(kNotAllowed)},
      {"every module's calls need the page API switch",
       {no_api},
       "wevo",
       "http://localhost/",
       "fs|read_file",
       std::string(kNotAllowed)},
      {"an unknown module is still a page API call",
       {no_api},
       "wevo",
       "http://localhost/",
       "nomodule|x",
       std::string(kNotAllowed)},
      {"module call with the switch on", app, "wevo", "http://localhost/", "os|platform", allowed},
      {"page API switch does not bind commands",
       {no_api},
       "wevo",
       "http://localhost/",
       "download_file",
       allowed},
      {"first entry naming both applies",
       {no_api, site("localhost")},
       "wevo",
       "http://localhost/",
       "shell|open",
       std::string(kNotAllowed)},
      {"local page", {}, "any", "orsel://localhost/index.html", "plugin:oauth|start", allowed},
      {"local scheme on another host",
       {},
       "any",
       "orsel://other/",
       "x",
       "Scope not defined for window `any` and URL `orsel://other/`" + kSeeAlso},
      {"page-load notice from anywhere", app, "other", "http://127.0.0.1/", "shell|page_loaded",
       allowed},
  };
  // EXPECT rather than ASSERT, so every failing case is reported with its description, not only
  // the first.
  for (const Case& c : cases) {
    EXPECT_EQ(refuse_page_call(c.entries, c.window, c.url, gtk::page_origin(c.url), c.command),
              c.refusal)
        << c.what;
  }
}

TEST(PageAccess, OpensOnlyWebMailAndPhoneAddresses) {
  for (const char* url : {"http://x/", "https://example.invalid/", "mailto:a@b", "tel:+1"})
    EXPECT_TRUE(gtk::may_open(url)) << url;
  for (const char* url : {"file:///etc/passwd", "/usr/bin/xterm", "HTTPS://x/", " https://x/",
                          "javascript:alert(1)", "ftp://x/", ""})
    EXPECT_FALSE(gtk::may_open(url)) << url;
}

// A refusal points to the README installed beside the program, and to the source's README for a
// program that was never installed, or whose installed README is missing or not a file.
TEST(PageAccess, PointsToTheReadmeBesideTheProgram) {
  // The temporary folder stands for the install prefix.
  testing_support::TempDir prefix("orsel-doc");
  // Installed as its launcher starts it, in a folder of its own.
  const std::filesystem::path program = prefix.path() / "libexec" / "orsel" / "orsel-program";
  // installed_documentation is taken relative to the program's folder and normalised, so the path
  // compared and created below has its dot segments resolved.
  const std::filesystem::path readme =
      (program.parent_path() / orsel::names::installed_documentation).lexically_normal();
  // Keeps the creating and removing below inside the temporary folder, whatever the relative path
  // holds.
  ASSERT_TRUE(readme.string().starts_with(prefix.path().string() + "/")) << readme;
  // The address every case without a usable installed README expects.
  const std::string source = "file://" + std::string(orsel::names::source_documentation);

  EXPECT_EQ(documentation_address(program), source);  // nothing installed
  std::filesystem::create_directories(readme);
  EXPECT_EQ(documentation_address(program), source);  // a folder at the README's name
  // The folder has to go before a file can be written at the same path.
  std::filesystem::remove(readme);
  std::ofstream(readme) << "# Orsel\n";
  EXPECT_EQ(documentation_address(program), "file://" + readme.string());
  // One folder deeper, the same relative path points elsewhere, so the source README applies
  // again.
  EXPECT_EQ(documentation_address(prefix.path() / "libexec" / "orsel" / "nested" / "orsel-program"),
            source);
  EXPECT_EQ(documentation_address(""), source);  // the program file unknown
}

}  // namespace
}  // namespace shell
