// Reading the wrapper configuration: the built-in text, the record forms, every reading error with
// its line and column.
#include "app/config/wevo_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace orsel {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string& built_in_text() {
  static const std::string text =
      read_file(std::filesystem::path(__FILE__).parent_path() / "../../config/wevo.json");
  return text;
}

// A compact configuration whose parts the cases below vary.
const std::string kWindow =
    R"({"url":"https://site.example","url_type":"web","hide_title_bar":true,"fullscreen":false,)"
    R"("width":1200,"height":780,"resizable":true,"always_on_top":false,)"
    R"("activation_shortcut":"","disabled_web_shortcuts":false})";
const std::string kWindowArray =
    R"(["https://site.example",true,false,1200,780,true,"web",false,false,""])";
const std::string kAgents = R"({"macos":"m","linux":"l","windows":"w"})";
const std::string kTray = R"({"macos":true,"linux":false,"windows":true})";

std::string config(const std::string& windows, const std::string& agents = kAgents,
                   const std::string& tray = kTray) {
  return R"({"windows":)" + windows + R"(,"user_agent":)" + agents + R"(,"system_tray":)" + tray +
         "}";
}

std::string list(const std::string& a, const std::string& b = "") {
  return "[" + a + (b.empty() ? "" : "," + b) + "]";
}

// A window record (kWindow by default) with the raw JSON value of `field` replaced.
std::string window_with(const std::string& field, const std::string& value,
                        std::string w = kWindow) {
  const std::size_t key = w.find("\"" + field + "\":");
  const std::size_t start = key + field.size() + 3;
  const std::size_t end = w.find_first_of(",}", w[start] == '"' ? w.find('"', start + 1) : start);
  return w.replace(start, end - start, value);
}

// A window record (kWindow by default) without the member `field`.
std::string window_without(const std::string& field, const std::string& from = kWindow) {
  std::string w = window_with(field, "0", from);
  const std::size_t key = w.find("\"" + field + "\":0");
  const std::size_t len = field.size() + 4;
  return w[key + len] == ',' ? w.erase(key, len + 1) : w.erase(key - 1, len + 1);
}

std::string error_of(std::string_view text) {
  const auto result = parse_wevo_config(text);
  return result ? "(read)" : result.error().message;
}

void expect_window(const WindowConfig& w, double width = 1200) {
  EXPECT_EQ(w.url, "https://site.example");
  EXPECT_TRUE(w.hide_title_bar);
  EXPECT_FALSE(w.fullscreen);
  EXPECT_EQ(w.width, width);
  EXPECT_EQ(w.height, 780.0);
  EXPECT_TRUE(w.resizable);
  EXPECT_EQ(w.url_type, "web");
  EXPECT_FALSE(w.always_on_top);
  EXPECT_FALSE(w.disabled_web_shortcuts);
  EXPECT_EQ(w.activation_shortcut, "");
}

TEST(WevoConfig, BuiltInTextIsPrettyPrintedInItsKeyOrderAndReads) {
  const std::string& text = built_in_text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\t'), std::string::npos);
  EXPECT_EQ(text.rfind("\n}\n"), text.size() - 3);

  // Keys in their written order, and two-space indentation by nesting.
  const char* const keys[] = {"windows",
                              "url",
                              "url_type",
                              "hide_title_bar",
                              "fullscreen",
                              "width",
                              "height",
                              "resizable",
                              "always_on_top",
                              "activation_shortcut",
                              "disabled_web_shortcuts",
                              "user_agent",
                              "macos",
                              "linux",
                              "windows",
                              "system_tray",
                              "macos",
                              "linux",
                              "windows",
                              "inject"};
  std::size_t from = 0;
  for (const char* key : keys) {
    const std::size_t i = text.find("\"" + std::string(key) + "\": ", from);
    ASSERT_NE(i, std::string::npos) << key;
    from = i + 1;
  }
  EXPECT_NE(text.find("\n      \"width\": 1200,\n      \"height\": 780,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"inject\": []\n}"), std::string::npos);
  EXPECT_NE(text.find("\"url\": \"https://"), std::string::npos);

  const auto result = parse_wevo_config(text);
  ASSERT_TRUE(result) << result.error().message;
  const WevoConfig& c = result.value();
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_TRUE(w.url.starts_with("https://"));
  EXPECT_EQ(w.url.find('/', 8), std::string::npos);  // host alone, no closing slash
  EXPECT_EQ(w.url_type, "web");
  EXPECT_TRUE(w.hide_title_bar);
  EXPECT_FALSE(w.fullscreen);
  EXPECT_EQ(w.width, 1200.0);
  EXPECT_EQ(w.height, 780.0);
  EXPECT_TRUE(w.resizable);
  EXPECT_FALSE(w.always_on_top);
  EXPECT_EQ(w.activation_shortcut, "");
  EXPECT_FALSE(w.disabled_web_shortcuts);
  EXPECT_EQ(c.user_agent.macos,
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like "
            "Gecko) Version/16.1 Safari/605.1.15");
  EXPECT_EQ(c.user_agent.linux,
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/108.0.0.0 Safari/537.36");
  EXPECT_EQ(c.user_agent.windows,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/108.0.0.0 Safari/537.36");
  EXPECT_TRUE(c.system_tray.macos && c.system_tray.linux && c.system_tray.windows);
}

// Every way of writing the same configuration reads into the same record.
TEST(WevoConfig, EquivalentFormsReadTheSame) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"compact", config("[" + kWindow + "]")},
      {"members reordered, unknown keys repeated",
       R"({"inject":[],"system_tray":)" + kTray +
           R"(,"inject":{"a":[1e999,{"b":null}]},"user_agent":)" + kAgents + R"(,"windows":[)" +
           kWindow + "]}"},
      {"window keys in declaration order",
       config(
           R"([{"url":"https://site.example","hide_title_bar":true,"fullscreen":false,)"
           R"("width":1200,"height":780,"resizable":true,"url_type":"web","always_on_top":false,)"
           R"("disabled_web_shortcuts":false,"activation_shortcut":""}])")},
      {"window array form", config("[" + kWindowArray + "]")},
      {"whole array form", "[[" + kWindow + R"(],["m","l","w"],[true,false,true]])"},
      {"extra key in a platform record",
       config("[" + kWindow + "]",
              R"({"macos":"m","android":{"x":[]},"linux":"l","windows":"w"})")},
      {"unknown window key skipped",
       config("[" + window_with("url", R"("https://site.example","title":[[{}]])") + "]")},
      {"width as 1200.0", config("[" + window_with("width", "1200.0") + "]")},
      {"width as 1.2e3", config("[" + window_with("width", "1.2e3") + "]")},
      {"width as 12E+2", config("[" + window_with("width", "12E+2") + "]")},
      {"whitespace everywhere", " \t\r\n" + config("[ " + kWindow + " ]") + " \n\t\r "},
      {"escapes in keys and values",
       config("[" + window_with("url", R"("https:\/\/site.example")") + "]",
              R"({"\u006dacos":"m","linux":"l","windows":"\u0077"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parse_wevo_config(c.text);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(result.value().windows.size(), 1u);
    expect_window(result.value().windows[0]);
    EXPECT_EQ(result.value().user_agent.macos, "m");
    EXPECT_EQ(result.value().user_agent.linux, "l");
    EXPECT_EQ(result.value().user_agent.windows, "w");
    EXPECT_TRUE(result.value().system_tray.macos);
    EXPECT_FALSE(result.value().system_tray.linux);
    EXPECT_TRUE(result.value().system_tray.windows);
  }
}

TEST(WevoConfig, ValuesAreStoredAsWritten) {
  // No judging of meaning: negative sizes, empty and odd texts, an empty window list, many windows.
  const std::string odd_texts = window_with("url", R"("a\"b\\c\n\u00e9\ud83d\ude00")",
                                            window_with("url_type", R"("elsewhere")"));
  auto r = parse_wevo_config(config(list(window_with("width", "-5"), odd_texts)));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r.value().windows.size(), 2u);
  EXPECT_EQ(r.value().windows[0].width, -5.0);
  EXPECT_EQ(r.value().windows[1].url, "a\"b\\c\n\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(r.value().windows[1].url_type, "elsewhere");

  r = parse_wevo_config(config("[]"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r.value().windows.empty());

  r = parse_wevo_config(config("[" + window_with("width", "0.1") + "]", R"(["", "\u0000", "é"])"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r.value().windows[0].width, 0.1);
  EXPECT_EQ(r.value().user_agent.linux, std::string(1, '\0'));
  EXPECT_EQ(r.value().user_agent.windows, "\xC3\xA9");
}

struct ErrorCase {
  const char* name;
  std::string text;  // one line; '@' marks where the error stands and is not part of the text
  std::string reason;
};

// The text without its '@' and the full error expected for it.
std::pair<std::string, std::string> unmark(const ErrorCase& c) {
  std::string text = c.text;
  const std::size_t at = text.find('@');
  EXPECT_NE(at, std::string::npos) << c.name;
  text.erase(at, 1);
  return {text, c.reason + " at line 1 column " + std::to_string(at + 1)};
}

void expect_errors(std::span<const ErrorCase> cases) {
  for (const auto& c : cases) {
    const auto [text, error] = unmark(c);
    EXPECT_EQ(error_of(text), error) << c.name << "\n" << text;
  }
}

// A window record with '@' before its closing brace.
std::string mark_end(std::string w) {
  return w.insert(w.size() - 1, "@");
}

std::string renamed(std::string w, const std::string& from, const std::string& to) {
  return w.replace(w.find("\"" + from + "\":"), from.size() + 2, "\"" + to + "\"");
}

TEST(WevoConfig, RecordErrorsNameTheFieldAndWhereReadingStood) {
  const std::string win = list(kWindow);
  const std::string tail = R"(,"user_agent":)" + kAgents + R"(,"system_tray":)" + kTray;
  const ErrorCase cases[] = {
      {"key differing in case", R"({"Windows":[])" + tail + "@}", "missing field `windows`"},
      {"second windows key, equal", R"({"windows":[],@"windows":[])" + tail + "}",
       "duplicate field `windows`"},
      {"two fields missing", R"({"windows":[]@})", "missing field `user_agent`"},
      {"platform record with windows alone", R"({"windows":[],"user_agent":{"windows":"w"@})",
       "missing field `macos`"},
      {"tray switch as a number",
       config(win, kAgents, R"({"macos":true,"linux":true,"windows":@1})"),
       "invalid type: integer `1`, expected a boolean"},
      {"tray switch as a string",
       config(win, kAgents, R"({"macos":@"true","linux":true,"windows":true})"),
       "invalid type: string \"true\", expected a boolean"},
      {"user agent as a number", config(win, R"({"macos":"m","linux":@-2.5,"windows":"w"})"),
       "invalid type: floating point `-2.5`, expected a string"},
      {"platform record as a string", config(win, R"(@"m")"),
       "invalid type: string \"m\", expected struct PlatformSpecific"},
      {"array form of two", "[[]," + kAgents + "@]",
       "invalid length 2, expected struct WevoConfig with 3 elements"},
      {"empty array form", "[@]", "invalid length 0, expected struct WevoConfig with 3 elements"},
      {"array form of four", "[[]," + kAgents + "," + kTray + ",@1]", "trailing characters"},
      {"array form with a trailing comma", "[[]," + kAgents + "," + kTray + ",@]",
       "trailing comma"},
      {"platform array of two", config(win, R"(["m","l"@])"),
       "invalid length 2, expected struct PlatformSpecific with 3 elements"},
      {"null", "@null", "invalid type: null, expected struct WevoConfig"},
      {"a string", R"(  @"x")", "invalid type: string \"x\", expected struct WevoConfig"},
      {"windows not a list", R"({"windows":@{}})", "invalid type: map, expected a sequence"},
      {"window not a record", R"({"windows":[@5]})",
       "invalid type: integer `5`, expected struct WindowConfig"},
      // The window record.
      {"URL for url", config(list(mark_end(renamed(kWindow, "url", "URL")))),
       "missing field `url`"},
      {"width and url_type missing",
       config(list(mark_end(window_without("width", window_without("url_type"))))),
       "missing field `width`"},
      {"width twice, equal", config(list(window_with("width", "1200,@\"width\":1200"))),
       "duplicate field `width`"},
      {"width as a string", config(list(window_with("width", "@\"1200\""))),
       "invalid type: string \"1200\", expected f64"},
      {"width as null", config(list(window_with("width", "@null"))),
       "invalid type: null, expected f64"},
      {"width as a switch", config(list(window_with("height", "@true"))),
       "invalid type: boolean `true`, expected f64"},
      {"fullscreen as 0", config(list(window_with("fullscreen", "@0"))),
       "invalid type: integer `0`, expected a boolean"},
      {"fullscreen as a string", config(list(window_with("fullscreen", "@\"true\""))),
       "invalid type: string \"true\", expected a boolean"},
      {"fullscreen as null", config(list(window_with("fullscreen", "@null"))),
       "invalid type: null, expected a boolean"},
      {"url as a list", config(list(window_with("url", "@[]"))),
       "invalid type: sequence, expected a string"},
      {"nine values", config(list(R"(["u",true,false,1,2,true,"web",false,false@])")),
       "invalid length 9, expected struct WindowConfig with 10 elements"},
      {"eleven values", config(list(R"(["u",true,false,1,2,true,"web",false,false,"",@""])")),
       "trailing characters"},
      {"faulty second window", config(list(kWindow, window_with("resizable", "@1"))),
       "invalid type: integer `1`, expected a boolean"},
  };
  expect_errors(cases);
}

// Errors of the JSON syntax itself.
TEST(WevoConfig, SyntaxErrorsAreReportedWhereTheyStand) {
  const std::string win = list(kWindow);
  const std::string tail = R"(,"user_agent":)" + kAgents + R"(,"system_tray":)" + kTray;
  const ErrorCase cases[] = {
      {"empty", "@", "EOF while parsing a value"},
      {"whitespace only", " \t @", "EOF while parsing a value"},
      {"second value behind", config(win) + "@{}", "trailing characters"},
      {"stray letter behind", config(win) + " @x", "trailing characters"},
      {"missing colon", R"({"windows" @[]})", "expected `:`"},
      {"missing comma", R"({"windows":[] @"user_agent":1})", "expected `,` or `}`"},
      {"key not a string", R"({@windows:[]})", "key must be a string"},
      {"trailing comma in an object", R"({"windows":[],@})", "trailing comma"},
      {"trailing comma in a list", R"({"windows":[)" + kWindow + ",@]" + tail + "}",
       "trailing comma"},
      {"missing comma in a list", R"({"windows":[)" + kWindow + " @" + kWindow + "]}",
       "expected `,` or `]`"},
      {"end inside an object", R"({"windows":[]@)", "EOF while parsing an object"},
      {"end inside a list", R"({"windows":[@)", "EOF while parsing a value"},
      {"end inside a string", R"({"windows@)", "EOF while parsing a string"},
      {"misspelt literal", config(list(window_with("fullscreen", "fals@"))), "expected ident"},
      {"number out of range", config(list(window_with("width", "@1e400"))), "number out of range"},
      {"leading zero", config(list(window_with("width", "0@1"))), "invalid number"},
      {"bare point", config(list(window_with("width", "1.@e3"))), "invalid number"},
      {"plus sign", config(list(window_with("width", "@+1"))), "expected value"},
      {"invalid escape", R"({"windows":[],"user_agent":["@\x","",""]})", "invalid escape"},
      {"lone high surrogate", R"({"inject":"@\ud800x"})", "lone surrogate in hex escape"},
      {"lone low surrogate", R"({"inject":"@\udc00"})", "lone surrogate in hex escape"},
      {"bad hex escape", R"({"inject":"@\u12g4"})", "invalid escape"},
      {"control character in a string", "{\"inject\":\"a@\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {"invalid UTF-8 in a skipped string", "{\"inject\":\"a@\xC3(\"}", "invalid UTF-8 in string"},
      {"malformed skipped value", config(list(window_with("url", "\"u\",\"title\":[1,@}"))),
       "expected value"},
  };
  expect_errors(cases);
}

// Lines count line feeds; columns count characters, not bytes.
TEST(WevoConfig, PositionsCountLinesAndCharacters) {
  std::string text = built_in_text();
  text.replace(text.find("\"width\": 1200"), 13, "\"width\": \"1200\"");
  EXPECT_EQ(error_of(text), "invalid type: string \"1200\", expected f64 at line 8 column 16");

  EXPECT_EQ(error_of("\r\n\r\n  nul"), "EOF while parsing a value at line 3 column 6");
  EXPECT_EQ(error_of(R"({"é€😀":1,"windows":x})"), "expected value at line 1 column 20");
}

TEST(WevoConfig, SkippedValuesMayNestBeyondTheDepthLimit) {
  const std::string deep = std::string(200, '[') + "1" + std::string(200, ']');
  const auto r =
      parse_wevo_config(R"({"inject":)" + deep + "," + config("[" + kWindow + "]").substr(1));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r.value().windows.size(), 1u);

  // Far deeper still, and still checked for being well-formed.
  const std::string deeper = std::string(100000, '[') + std::string(99999, ']');
  EXPECT_EQ(error_of(R"({"inject":)" + deeper + "}"),
            "expected `,` or `]` at line 1 column 200010");
}

}  // namespace
}  // namespace orsel
