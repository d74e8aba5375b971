/*
 * Tests parse_config on the shipped config/shell.json, on minimal and partial inputs, and on
 * inputs that must fail. A valid input yields a Config whose package and settings are checked
 * field by field. A failing input yields an error whose message names the offending setting by its
 * dotted path, with list positions in brackets, or gives the line and column of a syntax error.
 * Each test builds its own JSON text, and no state is shared between tests.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/shell.h"

namespace shell {
namespace {

// Copies the whole file through its stream buffer. A file that cannot be opened gives an empty
// string, which the first test's ASSERT_FALSE then reports.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ShellConfig, ReadsTheBuiltInConfiguration) {
  // __FILE__ ends in tests/unit/shell_config_test.cpp, so three parent_path calls climb from the
  // file to the tree's root, where config/shell.json lives.
  const auto root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  const std::string text = read_text(root / "config" / "shell.json");
  ASSERT_FALSE(text.empty());
  auto r = parse_config(text);
  ASSERT_TRUE(r.ok()) << r.error().message;
  const Config& c = r.value();
  EXPECT_EQ(c.package.name, "Orsel");
  EXPECT_EQ(c.package.version, "1.0.0");
  const Settings& s = c.settings;
  ASSERT_EQ(s.remote_access.size(), 1u);
  EXPECT_EQ(s.remote_access[0].host, "") << "the program fills in its site's host";
  EXPECT_EQ(s.remote_access[0].windows, std::vector<std::string>{"wevo"});
  EXPECT_TRUE(s.remote_access[0].page_api);
  EXPECT_TRUE(s.remote_access[0].plugins.empty());
  EXPECT_FALSE(s.remote_access[0].scheme.has_value());
  EXPECT_EQ(s.fs_scope, std::vector<std::string>{"$DOWNLOAD/*"});
  EXPECT_TRUE(s.http_scope.empty()) << "no page request may leave the program";
  EXPECT_TRUE(s.program_scope.empty()) << "pages run no program";
}

TEST(ShellConfig, SettingsOtherThanThePackageAreOptional) {
  // The name keeps its non-ASCII letter, slash and blank as written. The unknown top-level key
  // "extra" is not an error, and every setting left out comes back as an empty list.
  auto r = parse_config(R"({"package":{"productName":"Ö/x y","version":"2.0"},"extra":1})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value().package.name, "Ö/x y");
  EXPECT_TRUE(r.value().settings.remote_access.empty());
  EXPECT_TRUE(r.value().settings.fs_scope.empty());

  // Settings the shell does not act on are skipped whatever they hold, beside those it reads.
  auto with_scheme = parse_config(
      R"({"package":{"productName":"A","version":"1"},"shell":{"security":{"csp":false,
          "remoteAccess":[{"host":"a.test","windows":[],"scheme":"https"}]},"updater":7,
          "trayIcon":{"iconPath":null},"pageApi":{"all":"yes","fs":{"all":[],"scope":["$HOME/x"]}}},
          "build":{"devPath":{"a":1},"beforeDevCommand":false,"withGlobalPageApi":"no"}})");
  // Keys such as "csp", "updater", "trayIcon", "all" and "build" hold booleans, numbers, null,
  // objects and strings here, yet parsing succeeds while the known keys beside them are still
  // read.
  ASSERT_TRUE(with_scheme.ok()) << with_scheme.error().message;
  EXPECT_EQ(with_scheme.value().settings.fs_scope, std::vector<std::string>{"$HOME/x"});
  EXPECT_EQ(with_scheme.value().settings.remote_access.at(0).scheme, "https");
  // A remoteAccess entry without "pageApi" reads as false, whereas the built-in configuration sets
  // it to true.
  EXPECT_FALSE(with_scheme.value().settings.remote_access.at(0).page_api);
}

// Each input is wrong in exactly one setting, so the message alone shows which check fired. The
// pageApi and scheme cases carry no "host", which shows that host may be left out.
TEST(ShellConfig, ErrorsNameTheOffendingSetting) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", R"("package" is missing)"},
      {R"({"package":{"version":"1"}})", R"("package.productName" is missing)"},
      {R"({"package":{"productName":7,"version":"1"}})",
       R"("package.productName" must be a string)"},
      {R"({"package":{"productName":"A","version":"1"},"shell":[]})",
       R"("shell" must be an object)"},
      {R"({"package":{"productName":"A","version":"1"},"shell":{"security":{"remoteAccess":[{"host":7,"windows":[]}]}}})",
       R"("shell.security.remoteAccess[0].host" must be a string)"},
      {R"({"package":{"productName":"A","version":"1"},"shell":{"security":{"remoteAccess":[{"host":"h"}]}}})",
       R"("shell.security.remoteAccess[0].windows" is missing)"},
      {R"({"package":{"productName":"A","version":"1"},"shell":{"security":{"remoteAccess":[{"host":"h","windows":["w",1]}]}}})",
       R"("shell.security.remoteAccess[0].windows" must be a list of strings)"},
      {R"({"package":{"productName":"A","version":"1"},"shell":{"security":{"remoteAccess":[{"windows":[],"pageApi":"yes"}]}}})",
       R"("shell.security.remoteAccess[0].pageApi" must be true or false)"},
      {R"({"package":{"productName":"A","version":"1"},"shell":{"security":{"remoteAccess":[{"windows":[],"scheme":1}]}}})",
       R"("shell.security.remoteAccess[0].scheme" must be a string or null)"},
      {R"({"package":{"productName":"A","version":"1"},"shell":{"pageApi":{"fs":{"scope":"$DOWNLOAD/*"}}}})",
       R"("shell.pageApi.fs.scope" must be a list of strings)"},
      {R"({"package":{"productName":"A","version":"1"},"shell":{"pageApi":{"http":{"scope":"x"}}}})",
       R"("shell.pageApi.http.scope" must be a list of strings)"},
      {R"({"package":{"productName":"A","version":"1"},"shell":{"pageApi":{"http":{"scope":["http://a/*","ftp://b/*"]}}}})",
       R"("shell.pageApi.http.scope" holds an address pattern that is not one: "ftp://b/*" needs the scheme http or https)"},
      {R"({"package":{"productName":"A","version":"1"},"shell":{"pageApi":{"shell":{"scope":[{"args":true}]}}}})",
       R"("shell.pageApi.shell.scope[0].program" is missing)"},
      {R"({"package":{"productName":"A","version":"1"},"shell":{"pageApi":{"shell":{"scope":[{"program":"cat"}]}}}})",
       R"("shell.pageApi.shell.scope[0].program" must be an absolute path)"},
      {R"({"package":{"productName":"A","version":"1"},"shell":{"pageApi":{"shell":{"scope":[{"program":"/bin/cat","args":"-n"}]}}}})",
       R"("shell.pageApi.shell.scope[0].args" must be true, false or a list of texts and {"pattern": ...} objects)"},
      {R"([1])", "the configuration must be a JSON object"},
  };
  // Messages are compared whole, so any change to their wording or to the path format breaks these
  // cases.
  for (const auto& [text, message] : cases) {
    auto r = parse_config(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message, message);
  }
}

TEST(ShellConfig, ReadsTheProgramScope) {
  auto r = parse_config(R"({"package":{"productName":"A","version":"1"},"shell":{"pageApi":{"shell":
      {"scope":[{"program":"/bin/true"},{"program":"/bin/echo","args":true},
                {"program":"/bin/ls","args":["-l",{"pattern":"[a-z]+"}]}]}}}})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  const auto& scope = r.value().settings.program_scope;
  ASSERT_EQ(scope.size(), 3u);
  EXPECT_EQ(scope[0].program, "/bin/true");
  // With no "args" key the program may only be run without arguments, args true allows any
  // arguments, and a list makes one rule per element.
  EXPECT_EQ(scope[0].arguments, ProgramPermission::Arguments::Without);
  EXPECT_EQ(scope[1].arguments, ProgramPermission::Arguments::Anything);
  EXPECT_EQ(scope[2].arguments, ProgramPermission::Arguments::Listed);
  ASSERT_EQ(scope[2].rules.size(), 2u);
  EXPECT_EQ(scope[2].rules[0].text, "-l");
  // A plain string in the list is matched as literal text, while a {"pattern": ...} object is kept
  // as a regular expression with pattern set.
  EXPECT_FALSE(scope[2].rules[0].pattern);
  EXPECT_EQ(scope[2].rules[1].text, "[a-z]+");
  EXPECT_TRUE(scope[2].rules[1].pattern);

  auto bad = parse_config(R"({"package":{"productName":"A","version":"1"},"shell":{"pageApi":{
      "shell":{"scope":[{"program":"/bin/cat","args":[{"pattern":"("}]}]}}}})");
  // "(" opens a group that never closes. Only the message prefix is checked, so the wording after
  // it is not fixed by this test.
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message.starts_with(
      R"("shell.pageApi.shell.scope[0].args" holds a pattern that is no regular expression)"))
      << bad.error().message;

  // Backreferences and lookaround need a backtracking matcher: refused at start, not at a call.
  for (const char* pattern : {R"((a)\\1)", "a(?=b)", "(?<!a)b"}) {
    // The pattern is spliced into raw JSON, so R"((a)\\1)" holds two backslashes, which the JSON
    // string decodes into one, giving the backreference \1.
    auto refused = parse_config(std::string(R"({"package":{"productName":"A","version":"1"},
        "shell":{"pageApi":{"shell":{"scope":[{"program":"/bin/cat","args":[{"pattern":")") +
                                pattern + R"("}]}]}}}})");
    ASSERT_FALSE(refused.ok()) << pattern;
    EXPECT_TRUE(refused.error().message.starts_with(
        R"("shell.pageApi.shell.scope[0].args" holds a pattern that is no regular expression: )"))
        << refused.error().message;
  }
}

TEST(ShellConfig, SyntaxErrorsCarryThePosition) {
  auto r = parse_config("{\n  \"package\": {,\n}");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("line 2, column 15"), std::string::npos) << r.error().message;
}

}  // namespace
}  // namespace shell
