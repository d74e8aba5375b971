// What a page may ask of windows before anything is done: the labels it may give a new window, and
// the reading of windows.create's options and of the sizes and positions it sets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "shell/api/window_label.h"
#include "shell/gtk/windows_module.h"

namespace shell::gtk {
namespace {

using json = nlohmann::json;

// Each case runs refuse_window_label, where an empty optional means the label is allowed; the two
// kMaxWindowLabelBytes cases show that a label of exactly that many bytes passes and one byte more
// is refused.
TEST(WindowLabel, AllowsLettersDigitsAndFourMarksOnly) {
  const struct {
    std::string label;
    bool allowed;
  } cases[] = {
      {"wevo", true},
      {"Settings-2", true},
      {"a/b:c_d-e", true},
      {"0", true},
      {std::string(kMaxWindowLabelBytes, 'x'), true},
      {std::string(kMaxWindowLabelBytes + 1, 'x'), false},
      {"", false},
      {"two words", false},
      {"dot.name", false},
      {"tab\tname", false},
      {"new\nline", false},
      {std::string("nul\0byte", 8), false},
      {"é", false},                 // letters beyond ASCII
      {"\xff", false},              // not UTF-8 at all
      {"quote`", false},            // would break out of the refusal's quotes
      {"../up", false},
      {"back\\slash", false},
  };
  for (const auto& c : cases) {
    // Negating has_value turns "no refusal text" into "allowed", and streaming the label names the
    // failing case in the test output.
    EXPECT_EQ(!refuse_window_label(c.label).has_value(), c.allowed) << c.label;
  }
  // The exact refusal wording is pinned here, so any change to the message text must be matched in
  // this test.
  EXPECT_EQ(refuse_window_label("a b"),
            "invalid window label `a b`: only letters a-z and A-Z, digits, '-', '/', ':' and '_' "
            "are allowed");
  EXPECT_EQ(refuse_window_label(""), "a window label cannot be empty");
}

// Reads {label, options} as the page sends them; the rejection's text when it throws.
std::string rejection(const json& args) {
  // An accepted input yields an empty string, so a case expected to fail but accepted shows up as
  // a mismatch against its message.
  try {
    (void)read_new_window(Args(args));
    return "";
  } catch (const ArgumentError& e) {
    return e.message;
  }
}

TEST(NewWindow, TakesDefaultsForWhatThePageLeavesOut) {
  const NewWindow plain = read_new_window(Args(json{{"label", "w"}}));
  EXPECT_EQ(plain.label, "w");
  EXPECT_FALSE(plain.url || plain.title || plain.size || plain.position);
  EXPECT_TRUE(plain.resizable && plain.decorations && plain.visible && plain.focus);
  EXPECT_FALSE(plain.always_on_top || plain.fullscreen);

  // Every option is set to the opposite of its default, which proves each field is actually read
  // rather than defaulted; 640.5 shows that fractional sizes are kept and -20 that negative
  // positions are accepted.
  const NewWindow full = read_new_window(Args(json::parse(R"({"label": "w", "options": {
      "url": "/next", "title": "T", "width": 640.5, "height": 480, "x": -20, "y": 30,
      "resizable": false, "decorations": false, "alwaysOnTop": true, "visible": false,
      "fullscreen": true, "focus": false}})")));
  EXPECT_EQ(full.url, "/next");
  EXPECT_EQ(full.title, "T");
  ASSERT_TRUE(full.size && full.position);
  EXPECT_EQ(full.size->width, 640.5);
  EXPECT_EQ(full.size->height, 480);
  EXPECT_EQ(full.position->x, -20);
  EXPECT_EQ(full.position->y, 30);
  EXPECT_FALSE(full.resizable || full.decorations || full.visible || full.focus);
  EXPECT_TRUE(full.always_on_top && full.fullscreen);
}

// The cases show the order of checks for a value: type first, then finiteness, then range; width
// and height must come as a pair, as must x and y, so sending only one reports its partner
// missing.
TEST(NewWindow, RefusesMistypedNotFiniteAndAbsurdValues) {
  const struct {
    const char* args;
    const char* why;
  } cases[] = {
      {R"({})", "`label` is missing"},
      {R"({"label": 5})", "`label` must be a string"},
      {R"({"label": "w", "options": "big"})", "`options` must be an object"},
      {R"({"label": "w", "options": {"url": 1}})", "`url` must be a string"},
      {R"({"label": "w", "options": {"visible": "no"}})", "`visible` must be true or false"},
      {R"({"label": "w", "options": {"width": "800", "height": 600}})",
       "`width` must be a number"},
      // The page's NaN and Infinity arrive as null.
      {R"({"label": "w", "options": {"width": null, "height": 600}})",
       "`width` must be a finite number"},
      {R"({"label": "w", "options": {"x": 0, "y": null}})", "`y` must be a finite number"},
      {R"({"label": "w", "options": {"width": 0, "height": 600}})",
       "`width` must be from 1 to 16384"},
      {R"({"label": "w", "options": {"width": 800, "height": 1e9}})",
       "`height` must be from 1 to 16384"},
      {R"({"label": "w", "options": {"width": 800}})", "`height` is missing"},
      {R"({"label": "w", "options": {"x": 10}})", "`y` is missing"},
      {R"({"label": "w", "options": {"x": -20000, "y": 0}})", "`x` must be from -16384 to 16384"},
  };
  // Each argument string is parsed, and its rejection text must equal the expected message
  // exactly.
  for (const auto& c : cases) EXPECT_EQ(rejection(json::parse(c.args)), c.why) << c.args;
}

// Both readers take a key into the same Args and read the nested object under it; y of 16384
// passes, showing that the range bounds are inclusive.
TEST(NewWindow, SizesAndPositionsThatPagesSetAreBoundedAlike) {
  const Args args(json::parse(R"({"size": {"width": 300, "height": 200}, "position": {"x": -5,
      "y": 16384}, "nan": {"width": null, "height": 1}, "huge": {"x": 1, "y": 1e300},
      "flat": 5})"));
  const LogicalSize size = read_window_size(args, "size");
  EXPECT_EQ(size.width, 300);
  EXPECT_EQ(size.height, 200);
  const LogicalPosition position = read_window_position(args, "position");
  EXPECT_EQ(position.x, -5);
  EXPECT_EQ(position.y, 16384);

  // The generic lambda accepts either reader and returns an empty string when the read succeeds.
  const auto why = [&](auto read, const char* key) {
    try {
      (void)read(args, key);
      return std::string();
    } catch (const ArgumentError& e) {
      return e.message;
    }
  };
  EXPECT_EQ(why(read_window_size, "nan"), "`width` must be a finite number");
  // 1e300 is finite, so it passes the finiteness check and fails only the range check.
  EXPECT_EQ(why(read_window_position, "huge"), "`y` must be from -16384 to 16384");
  // A non-object value is reported under the outer key, while a bad field inside the object is
  // reported under that field's own name.
  EXPECT_EQ(why(read_window_size, "flat"), "`flat` must be an object");
  EXPECT_EQ(why(read_window_position, "none"), "`none` is missing");
}

}  // namespace
}  // namespace shell::gtk
