/*
 * Tests the window state plugin layer by layer: restoring a saved record onto a window, the test
 * of whether a rectangle lies on a monitor, refreshing a record from a live window, the binary
 * file format and its loading and saving, and finally the plugin running inside a fake application
 * with page commands. The global operator new is replaced so that each decoding or loading test
 * can check the largest single allocation it caused. Each file-touching test makes its own
 * DataHome, so state files land in a fresh temporary folder named by XDG_DATA_HOME. Tables are
 * compared by value, with PrintTo making failed record comparisons readable.
 */
#include "shell/plugins/window_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>

#include "support/data_home.h"
#include "support/fake_backend.h"

// The largest single allocation since the last reset: shows that a file's claims about its own
// size are not taken at their word.
namespace {
// Holds the largest size passed to operator new since a test last stored zero here; read after a
// decode or load to bound what it reserved.
std::atomic<size_t> largest_allocation{0};
}

// Out of line so that the compiler never pairs an inlined malloc with an inlined free.
[[gnu::noinline]] void* operator new(std::size_t n) {
  // Compare-and-swap loop keeping the maximum: on a failed exchange `seen` is reloaded, and the
  // loop ends once n is no larger than the stored value or has been stored.
  size_t seen = largest_allocation.load();
  while (n > seen && !largest_allocation.compare_exchange_weak(seen, n)) {
  }
  // malloc(0) may return null, so a zero-byte request asks for one byte to keep null meaning only
  // out of memory.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  // Both deletes hand memory back to free, pairing with the malloc in operator new above.
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace shell::window_state {
// Readable failures for records.
void PrintTo(const SavedWindowState& s, std::ostream* os) {
  *os << "{" << s.width << "x" << s.height << " at " << s.x << "," << s.y << " prev "
      << s.previous_x << "," << s.previous_y << " max " << s.maximized << " vis " << s.visible
      << " dec " << s.decorated << " full " << s.fullscreen << "}";
}
}  // namespace shell::window_state

namespace {

using fakes::DataHome;
using fakes::FakeBackend;
using fakes::FakeWindow;
using shell::Monitor;
using shell::WindowEvent;
using shell::WindowEventKind;
using namespace shell::window_state;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using Bytes = std::vector<uint8_t>;
using WindowSetup = std::function<void(FakeWindow&)>;

// Leaves the fake as constructed: inner 800x600, outer at 10,20, on monitor "A" at scale 1,
// hidden, decorated, neither maximized nor full screen.
const WindowSetup kAsCreated = [](FakeWindow&) {};

// --- restore -------------------------------------------------------------------------------------

const SavedWindowState kSaved{1000, 700, 100, 50, 0, 0, false, true, true, false};

// Takes the record by value, so the constant passed in stays unchanged and the altered copy is
// returned.
SavedWindowState with(SavedWindowState s, const std::function<void(SavedWindowState&)>& change) {
  change(s);
  return s;
}

// One restore scenario: the starting table entry, the flags, how the window is prepared, the
// window calls expected in order, the entry expected afterwards and whether the restore reports
// success.
struct RestoreCase {
  const char* name;
  std::optional<SavedWindowState> entry;  // none: the table has no entry for the window
  uint32_t flags;
  WindowSetup setup;
  std::vector<std::string> calls;
  std::optional<SavedWindowState> after;  // the entry once the restore is done
  bool ok = true;
};

TEST(WindowStateRestore, AppliesOrRecordsAsTheTableSays) {
  const Monitor left{"A", {0, 0}, {1920, 1080}, 1.0};
  const Monitor right{"B", {1920, 0}, {1920, 1080}, 1.0};
  // In the scale 2 case the record is 1600/2 = 800 by 1201/2 = 600.5; with no current monitor the
  // physical size is kept as 1601x1201. Without VISIBLE the hidden window is not shown and the
  // record's visible field is not taken from it. The two-monitor case spans 1500..2500 across "A"
  // (0..1920) and "B" (1920..3840) and gets the position set once per monitor, while x = 5000 lies
  // on neither and gets none. Failure cases show that the operations before the failing one are
  // the only ones logged.
  const std::vector<RestoreCase> cases = {
      {"first run: recorded as built and hidden, then shown and focused",
       std::nullopt,
       ALL,
       kAsCreated,
       {"show", "focus"},
       SavedWindowState{800, 600, 10, 20, 0, 0, false, false, true, false}},
      {"first run: physical size divided by the monitor's scale",
       std::nullopt,
       ALL,
       [](FakeWindow& w) {
         w.monitor->scale_factor = 2.0;
         w.inner = {1600, 1201};
       },
       {"show", "focus"},
       SavedWindowState{800, 600.5, 10, 20, 0, 0, false, false, true, false}},
      {"first run: no monitor named means scale 1",
       std::nullopt,
       ALL,
       [](FakeWindow& w) {
         w.monitor.reset();
         w.inner = {1601, 1201};
       },
       {"show", "focus"},
       SavedWindowState{1601, 1201, 10, 20, 0, 0, false, false, true, false}},
      {"first run: recorded maximized, decorations off, full screen",
       std::nullopt,
       ALL,
       [](FakeWindow& w) {
         w.maximized = true;
         w.decorated = false;
         w.fullscreen = true;
         w.visible = true;
       },
       {"show", "focus"},
       SavedWindowState{800, 600, 10, 20, 0, 0, true, true, false, true}},
      {"first run without the visible flag: recorded, not shown",
       std::nullopt,
       ALL & ~VISIBLE,
       kAsCreated,
       {},
       SavedWindowState{800, 600, 10, 20, 0, 0, false, true, true, false}},
      {"entry equal to the default record: nothing applied, nothing shown",
       SavedWindowState{},
       ALL,
       kAsCreated,
       {},
       SavedWindowState{}},
      {"saved visible entry",
       kSaved,
       ALL,
       kAsCreated,
       {"decorations 1", "size 1000x700", "position 100,50", "fullscreen 0", "show", "focus"},
       kSaved},
      {"saved hidden entry: applied, not shown",
       with(kSaved, [](auto& s) { s.visible = false; }),
       ALL,
       kAsCreated,
       {"decorations 1", "size 1000x700", "position 100,50", "fullscreen 0"},
       with(kSaved, [](auto& s) { s.visible = false; })},
      {"saved maximized: size, then previous position, then maximize",
       SavedWindowState{1000, 700, -8, -8, 300, 200, true, true, false, false},
       ALL,
       kAsCreated,
       {"decorations 0", "size 1000x700", "position 300,200", "maximize", "fullscreen 0", "show",
        "focus"},
       SavedWindowState{1000, 700, -8, -8, 300, 200, true, true, false, false}},
      {"saved full screen",
       with(kSaved, [](auto& s) { s.fullscreen = true; }),
       ALL,
       kAsCreated,
       {"decorations 1", "size 1000x700", "position 100,50", "fullscreen 1", "show", "focus"},
       with(kSaved, [](auto& s) { s.fullscreen = true; })},
      {"rectangle on no monitor: position left as created",
       with(kSaved, [](auto& s) { s.x = 5000; }),
       ALL,
       [&](FakeWindow& w) {
         w.monitors = {left, right};
       },
       {"decorations 1", "size 1000x700", "fullscreen 0", "show", "focus"},
       with(kSaved, [](auto& s) { s.x = 5000; })},
      {"rectangle across two monitors: the same position set twice",
       with(kSaved, [](auto& s) { s.x = 1500; }),
       ALL,
       [&](FakeWindow& w) {
         w.monitors = {left, right};
       },
       {"decorations 1", "size 1000x700", "position 1500,50", "position 1500,50", "fullscreen 0",
        "show", "focus"},
       with(kSaved, [](auto& s) { s.x = 1500; })},
      {"size flag alone", kSaved, SIZE, kAsCreated, {"size 1000x700"}, kSaved},
      {"a failing window operation ends the restore",
       kSaved,
       ALL,
       [](FakeWindow& w) { w.fail = "set_inner_size"; },
       {"decorations 1"},
       kSaved,
       false},
      {"a failing monitor list ends the restore",
       kSaved,
       ALL,
       [](FakeWindow& w) { w.fail = "available_monitors"; },
       {"decorations 1", "size 1000x700"},
       kSaved,
       false},
      {"a failing query at the first run inserts nothing",
       std::nullopt,
       ALL,
       [](FakeWindow& w) { w.fail = "is_visible"; },
       {},
       std::nullopt,
       false},
      {"a failing show after recording keeps the record",
       std::nullopt,
       ALL,
       [](FakeWindow& w) { w.fail = "show"; },
       {},
       SavedWindowState{800, 600, 10, 20, 0, 0, false, false, true, false},
       false},
  };
  // Each case uses a fresh window and table; the "other" entry must come through unchanged,
  // showing that a restore touches only its own window's label.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindow window("wevo");
    c.setup(window);
    StateTable table;
    if (c.entry) table["wevo"] = *c.entry;
    table["other"] = kSaved;

    // Only success is compared, not the error's text.
    EXPECT_EQ(restore_window(window, table, c.flags).ok(), c.ok);

    EXPECT_THAT(window.calls, ElementsAreArray(c.calls));
    if (c.after) {
      ASSERT_TRUE(table.contains("wevo"));
      EXPECT_EQ(table.at("wevo"), *c.after);
    } else {
      EXPECT_FALSE(table.contains("wevo"));
    }
    EXPECT_EQ(table.at("other"), kSaved);
  }
}

// One on_monitor probe: a monitor and a record's position and logical size, and whether the record
// counts as on that monitor.
struct MonitorCase {
  const char* name;
  Monitor monitor;
  int32_t x, y;
  double width, height;
  bool on;
};

TEST(WindowStateRestore, MonitorTest) {
  const int32_t max = std::numeric_limits<int32_t>::max();
  const int32_t min = std::numeric_limits<int32_t>::min();
  // A corner counts when it is at or past the left or top edge and short of the right or bottom
  // edge. The scaled case gives 500 + 300 * 2 = 1100, inside "B" at 1000..2000, while unscaled 500
  // + 300 = 800 misses. Rounding both sides of the scale: 1.6 rounds to 2, times 1.25 is 2.5,
  // which rounds to 3, so -3 + 3 = 0 lands on the monitor. The wrap case adds max + 1, which wraps
  // to min, the monitor's inclusive left edge.
  const std::vector<MonitorCase> cases = {
      {"top-left corner inside", {"A", {0, 0}, {1920, 1080}, 1}, 100, 100, 500, 400, true},
      {"only the bottom-right corner inside",
       {"A", {0, 0}, {1920, 1080}, 1},
       -499,
       -399,
       500,
       400,
       true},
      {"right edge is exclusive", {"A", {0, 0}, {1920, 1080}, 1}, 1920, 0, 500, 400, false},
      // A window of no size has all four corners at its position, so these test one point.
      {"point on the right edge", {"A", {0, 0}, {1920, 1080}, 1}, 1920, 0, 0, 0, false},
      {"point in the last column", {"A", {0, 0}, {1920, 1080}, 1}, 1919, 0, 0, 0, true},
      {"point on the bottom edge", {"A", {0, 0}, {1920, 1080}, 1}, 0, 1080, 0, 0, false},
      {"point in the last row", {"A", {0, 0}, {1920, 1080}, 1}, 0, 1079, 0, 0, true},
      {"left edge is inclusive", {"B", {1920, 0}, {1920, 1080}, 1}, 1420, 0, 500, 400, true},
      {"corner one short of the left edge",
       {"B", {1920, 0}, {1920, 1080}, 1},
       1419,
       0,
       500,
       400,
       false},
      {"rectangle around the monitor, no corner inside",
       {"A", {0, 0}, {100, 100}, 1},
       -10,
       -10,
       200,
       200,
       false},
      {"size scaled by the monitor reaches it",
       {"B", {1000, 0}, {1000, 1000}, 2},
       500,
       10,
       300,
       300,
       true},
      {"unscaled size would not", {"B", {1000, 0}, {1000, 1000}, 1}, 500, 10, 300, 300, false},
      {"half a pixel rounds away from zero", {"A", {0, 0}, {10, 10}, 1}, -1, -1, 0.5, 0.5, true},
      {"less than half rounds to zero", {"A", {0, 0}, {10, 10}, 1}, -1, -1, 0.49, 0.49, false},
      {"rounded before and after scaling", {"A", {0, 0}, {10, 10}, 1.25}, -3, -3, 1.6, 1.6, true},
      {"negative size counts as zero", {"A", {0, 0}, {10, 10}, 1}, -1, 5, -100, 0, false},
      {"sums wrap around at 32 bits", {"A", {min, 0}, {10, 10}, 1}, max, 0, 1, 0, true},
      {"a huge size saturates before it wraps", {"A", {-10, 0}, {10, 10}, 1}, 0, 0, 1e12, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only position and size are set; the other fields keep their defaults, as on_monitor is
    // expected to read just these four.
    SavedWindowState s;
    s.x = c.x;
    s.y = c.y;
    s.width = c.width;
    s.height = c.height;
    EXPECT_EQ(on_monitor(c.monitor, s), c.on);
  }
}

// --- update from the window ----------------------------------------------------------------------

struct UpdateCase {
  const char* name;
  uint32_t flags;
  WindowSetup setup;
  SavedWindowState after;
  bool ok = true;
};

// The starting record, with previous position 3,4, so a case can tell which fields the update
// wrote.
TEST(WindowStateUpdate, TakesTheWindowsStateAsTheFlagsSay) {
  const SavedWindowState before{500, 400, 1, 2, 3, 4, false, true, true, false};
  // The common change: size 1000x700, position 30,40, now visible; each case starts from it and
  // alters one thing.
  const WindowSetup moved = [](FakeWindow& w) {
    w.inner = {1000, 700};
    w.outer = {30, 40};
    w.visible = true;
  };
  // Zero width or zero height keeps both old dimensions; a maximized window keeps the old size and
  // position; scale 2 halves 1000x700 to 500x350; POSITION alone takes 30,40 even from a maximized
  // window. When inner_size fails, visible and fullscreen are already taken while size and
  // position are not, which shows the order of the queries.
  const std::vector<UpdateCase> cases = {
      {"size, position and switches",
       ALL,
       [&](FakeWindow& w) {
         moved(w);
         w.decorated = false;
         w.fullscreen = true;
       },
       {1000, 700, 30, 40, 3, 4, false, true, false, true}},
      {"zero width keeps the old size",
       ALL,
       [&](FakeWindow& w) {
         moved(w);
         w.inner = {0, 700};
       },
       {500, 400, 30, 40, 3, 4, false, true, true, false}},
      {"zero height keeps the old size",
       ALL,
       [&](FakeWindow& w) {
         moved(w);
         w.inner = {1000, 0};
       },
       {500, 400, 30, 40, 3, 4, false, true, true, false}},
      {"maximized keeps size and position",
       ALL,
       [&](FakeWindow& w) {
         moved(w);
         w.maximized = true;
       },
       {500, 400, 1, 2, 3, 4, true, true, true, false}},
      {"scale 2 halves the physical size",
       ALL,
       [&](FakeWindow& w) {
         moved(w);
         w.monitor->scale_factor = 2.0;
       },
       {500, 350, 30, 40, 3, 4, false, true, true, false}},
      {"hidden window",
       ALL,
       [&](FakeWindow& w) {
         moved(w);
         w.visible = false;
       },
       {1000, 700, 30, 40, 3, 4, false, false, true, false}},
      {"position alone does not ask about maximized",
       POSITION,
       [&](FakeWindow& w) {
         moved(w);
         w.maximized = true;
       },
       {500, 400, 30, 40, 3, 4, false, true, true, false}},
      {"a failing query keeps the fields set before it",
       ALL,
       [&](FakeWindow& w) {
         moved(w);
         w.visible = false;
         w.fullscreen = true;
         w.fail = "inner_size";
       },
       {500, 400, 1, 2, 3, 4, false, false, true, true},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindow window("wevo");
    c.setup(window);
    SavedWindowState s = before;
    EXPECT_EQ(update_from_window(s, window, c.flags).ok(), c.ok);
    EXPECT_EQ(s, c.after);
    // Updating only reads the window, so no changing call may be logged.
    EXPECT_THAT(window.calls, IsEmpty());
  }
}

// --- the file ------------------------------------------------------------------------------------

const SavedWindowState kWevo{1200, 780, -8, 100, 300, 400, true, false, true, false};

// The encoded single-entry table used as the known good file in the tests below.
Bytes wevo_file() {
  return encode_state({{"wevo", kWevo}});
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Eight bytes, least significant first, the way counts and label lengths are written in the file.
Bytes u64(uint64_t v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

// One entry's bytes, without the count in front.
Bytes entry(const std::string& label, const SavedWindowState& s) {
  // Drops the leading eight-byte entry count, leaving label length, label and the fixed fields.
  Bytes b = encode_state({{label, s}});
  return Bytes(b.begin() + 8, b.end());
}

TEST(WindowStateFile, OneWindowIsTheseFiftySixBytes) {
  // Layout: u64 count, then per entry a u64 label length, the label bytes, width and height as
  // doubles, four int32s, and four bytes holding 0 or 1. That gives 8 + 8 + 4 + 16 + 16 + 4 = 56
  // bytes.
  const Bytes expected = {
      1,    0,    0,    0,    0, 0,    0,    0,     // one entry
      4,    0,    0,    0,    0, 0,    0,    0,     // label length
      'w',  'e',  'v',  'o',                        // label
      0,    0,    0,    0,    0, 0xc0, 0x92, 0x40,  // width 1200.0
      0,    0,    0,    0,    0, 0x60, 0x88, 0x40,  // height 780.0
      0xf8, 0xff, 0xff, 0xff,                       // x -8
      100,  0,    0,    0,                          // y
      0x2c, 1,    0,    0,                          // previous_x 300
      0x90, 1,    0,    0,                          // previous_y 400
      1,    0,    1,    0,                          // maximized visible decorated fullscreen
  };
  EXPECT_EQ(wevo_file(), expected);
  auto decoded = decode_state(expected);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value(), (StateTable{{"wevo", kWevo}}));
}

TEST(WindowStateFile, RoundTrip) {
  const double inf = std::numeric_limits<double>::infinity();
  // Covers an empty label, a label of non-ASCII UTF-8 text, an infinite height and both int32
  // extremes, all of which must come back equal.
  const StateTable table = {
      {"wevo", kWevo},
      {"", SavedWindowState{}},
      {"fenêtre ✓ 🪟",
       SavedWindowState{0.25, -inf, std::numeric_limits<int32_t>::min(),
                        std::numeric_limits<int32_t>::max(), -1, 1, false, true, false, true}},
  };
  const Bytes bytes = encode_state(table);
  size_t expected_size = 8;
  // Each entry has 44 fixed bytes (label length, two doubles, four int32s, four switches) plus its
  // label.
  for (const auto& [label, s] : table) expected_size += 44 + label.size();
  EXPECT_EQ(bytes.size(), expected_size);
  auto decoded = decode_state(bytes);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value(), table);
  // An empty table is just a zero count.
  EXPECT_EQ(encode_state({}), u64(0));
}

TEST(WindowStateFile, MalformedFilesDecodeToNothing) {
  std::vector<std::pair<std::string, Bytes>> cases;
  const Bytes good = wevo_file();
  // Every strict prefix of the 56 good bytes, from empty up to one byte short, must fail to
  // decode.
  for (size_t n = 0; n < good.size(); ++n) {
    cases.emplace_back("cut after " + std::to_string(n) + " bytes",
                       Bytes(good.begin(), good.begin() + static_cast<long>(n)));
  }
  // Offsets 52 to 55 are the four switch bytes; any value other than 0 or 1 makes the file
  // invalid.
  for (size_t offset : {52, 53, 54, 55}) {
    Bytes b = good;
    b[offset] = 2;
    cases.emplace_back("switch byte 2 at " + std::to_string(offset), b);
  }
  for (std::string label :
       {"\xff", "we\x80vo", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
    cases.emplace_back("label not UTF-8", concat({u64(1), entry(label, kWevo)}));
  }
  // The count promises two entries while the bytes hold one.
  cases.emplace_back("second of two entries missing", concat({u64(2), entry("wevo", kWevo)}));
  // A count of 2^62 with one real entry: decoding must fail without reserving memory for that
  // count.
  cases.emplace_back("count far beyond the data", concat({u64(1ull << 62), entry("wevo", kWevo)}));
  // A label length of 2^62 followed by only 60 bytes must fail the same way, without a buffer that
  // size.
  cases.emplace_back("label length far beyond the data",
                     concat({u64(1), u64(1ull << 62), Bytes(60, 'a')}));

  DataHome home;
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    largest_allocation = 0;
    EXPECT_FALSE(decode_state(bytes).ok());
    // Under 1 MiB, so neither the count nor a label length was used to size an allocation up
    // front.
    EXPECT_LT(largest_allocation.load(), size_t{1} << 20);

    // The same bytes placed at the folder's ".window-state" must load as an empty table instead of
    // an error.
    fakes::write_bytes(home.path() / ".window-state", bytes);
    EXPECT_THAT(load_state_file(home.path()), IsEmpty());
  }
}

TEST(WindowStateFile, TrailingBytesIgnoredAndLaterLabelWins) {
  const SavedWindowState later{1, 2, 3, 4, 5, 6, false, true, true, true};
  // Three entries, with "wevo" twice and four extra bytes after the last entry.
  const Bytes bytes = concat({u64(3), entry("wevo", kWevo), entry("x", kSaved),
                              entry("wevo", later), Bytes{0xde, 0xad, 2, 2}});
  auto decoded = decode_state(bytes);
  ASSERT_TRUE(decoded.ok());
  // The second "wevo" replaces the first, and the bytes past the declared entries are not read.
  EXPECT_EQ(decoded.value(), (StateTable{{"wevo", later}, {"x", kSaved}}));
}

TEST(WindowStateFile, MissingOrUnreadableFileLoadsNothing) {
  DataHome home;
  // A folder that does not exist, so there is no file to open.
  EXPECT_THAT(load_state_file(home.path() / "absent"), IsEmpty());
  // A directory standing at the file's name is not read as a file.
  std::filesystem::create_directories(home.path() / ".window-state");
  EXPECT_THAT(load_state_file(home.path()), IsEmpty());
}

// Whatever stands at the file's name, the load neither hangs nor reads without end: only a
// regular file within the size limit is read. Each case's file starts with a good table, so an
// empty result shows the file was refused, not that it failed to decode.
TEST(WindowStateFile, OnlyABoundedRegularFileIsRead) {
  namespace fs = std::filesystem;
  const Bytes good = wevo_file();
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> make;
    bool loads;
  };
  // Padding to exactly kMaxStateFileBytes still loads because bytes after the entries are ignored;
  // one byte more is refused. A symbolic link is refused even when it points at a good file.
  const std::vector<Case> cases = {
      {"regular file", [&](const fs::path& f) { fakes::write_bytes(f, good); }, true},
      {"padded to the limit",
       [&](const fs::path& f) {
         fakes::write_bytes(f, good);
         fs::resize_file(f, kMaxStateFileBytes);
       },
       true},
      {"one byte past the limit",
       [&](const fs::path& f) {
         fakes::write_bytes(f, good);
         fs::resize_file(f, kMaxStateFileBytes + 1);
       },
       false},
      {"2 GB sparse file",
       [&](const fs::path& f) {
         fakes::write_bytes(f, good);
         fs::resize_file(f, uint64_t{2} << 30);
       },
       false},
      {"link to a good file",
       [&](const fs::path& f) {
         fakes::write_bytes(f.parent_path() / "elsewhere", good);
         fs::create_symlink(f.parent_path() / "elsewhere", f);
       },
       false},
      {"link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, false},
      {"FIFO with no writer", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataHome home;
    c.make(home.path() / ".window-state");
    largest_allocation = 0;
    const StateTable loaded = load_state_file(home.path());
    EXPECT_EQ(loaded.size(), c.loads ? 1u : 0u);
    // Reading may allocate at most the size limit plus 64 KiB, even for the 2 GB sparse file.
    EXPECT_LE(largest_allocation.load(), size_t{kMaxStateFileBytes} + 65536);
  }
}

TEST(WindowStateFile, SaveReplacesALinkNeverItsTarget) {
  DataHome home;
  const Bytes target_bytes = {'m', 'i', 'n', 'e'};
  fakes::write_bytes(home.path() / "target", target_bytes);
  // The state file's name is a symbolic link to another file holding "mine".
  std::filesystem::create_symlink(home.path() / "target", home.path() / ".window-state");

  ASSERT_TRUE(write_state_file(home.path(), {{"wevo", kWevo}}).ok());
  // The link's target keeps its four bytes.
  EXPECT_EQ(fakes::read_bytes(home.path() / "target"), target_bytes);
  // symlink_status looks at the name itself, so this shows the link was replaced by a regular
  // file.
  EXPECT_TRUE(std::filesystem::is_regular_file(
      std::filesystem::symlink_status(home.path() / ".window-state")));
  EXPECT_EQ(fakes::read_bytes(home.path() / ".window-state"), wevo_file());
}

// A process killed in the middle of a save (new file written and flushed, not yet renamed)
// leaves the previous file whole and no half-made file beside it.
TEST(WindowStateFile, KilledDuringASaveKeepsThePreviousFile) {
  DataHome home;
  const StateTable before = {{"wevo", kSaved}};
  // First save, giving the previous file that must survive.
  ASSERT_TRUE(write_state_file(home.path(), before).ok());
  const Bytes old = fakes::read_bytes(home.path() / ".window-state");

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The hook passed to write_state_file kills the child; _exit(0) runs only if the hook was never
  // called.
  if (child == 0) {
    (void)write_state_file(home.path(), {{"wevo", kWevo}, {"other", kSaved}},
                           [] { ::raise(SIGKILL); });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Anything but death by SIGKILL means the hook was not reached and the rest would test nothing.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the hook was not reached";

  EXPECT_EQ(fakes::read_bytes(home.path() / ".window-state"), old);
  std::vector<std::string> names;
  // Lists the folder to find any temporary file left behind.
  for (const auto& e : std::filesystem::directory_iterator(home.path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_THAT(names, ElementsAre(".window-state"));
  EXPECT_EQ(load_state_file(home.path()), before);
}

// A write that fails part way (the file-size limit reached; SIGXFSZ ignored, so the write itself
// reports it) fails the save and leaves the previous file as it was.
TEST(WindowStateFile, AFailedWriteKeepsThePreviousFile) {
  DataHome home;
  ASSERT_TRUE(write_state_file(home.path(), {{"wevo", kSaved}}).ok());
  const Bytes old = fakes::read_bytes(home.path() / ".window-state");
  // Two entries, 8 + 48 + 49 = 105 bytes against the 56-byte old file, so the write runs into the
  // limit.
  const StateTable larger = {{"wevo", kWevo}, {"other", kSaved}};
  ASSERT_GT(encode_state(larger).size(), old.size() + 8);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child ignores SIGXFSZ and caps file size at old.size() + 8 bytes; it exits 2 if the cap
  // cannot be set, 1 if the save fails, 0 if it succeeds.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{old.size() + 8, old.size() + 8};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    ::_exit(write_state_file(home.path(), larger).ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Only exit code 1, a failed save, passes; 2 would mean the limit was never set.
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the save did not fail";
  EXPECT_EQ(fakes::read_bytes(home.path() / ".window-state"), old);
}

// --- the plugin in an application ----------------------------------------------------------------

class WindowStatePlugin : public ::testing::Test {
 protected:
  // Builds an event of the given kind for the window; position matters only for moves and is zero
  // otherwise.
  WindowEvent event(const std::shared_ptr<FakeWindow>& w, WindowEventKind kind,
                    shell::PhysicalPosition position = {}) {
    WindowEvent e;
    e.window = w;
    e.kind = kind;
    e.position = position;
    return e;
  }
  // A window moves: the system moves it, then reports it.
  void move(shell::Plugin& p, const std::shared_ptr<FakeWindow>& w, shell::PhysicalPosition to) {
    w->outer = to;
    p.window_event(event(w, WindowEventKind::Moved, to));
  }
  // Decodes the state file as the plugin wrote it; a decode failure is reported and yields an
  // empty table.
  StateTable saved() {
    auto decoded = decode_state(fakes::read_bytes(home.state_file()));
    EXPECT_TRUE(decoded.ok());
    return decoded ? decoded.value() : StateTable{};
  }

  // Declared first, so XDG_DATA_HOME points at the temporary folder before the backend and handle
  // are made, and is put back only after they are gone.
  DataHome home;
  std::shared_ptr<FakeBackend> core = std::make_shared<FakeBackend>();
  shell::AppHandle app{core};
};

TEST_F(WindowStatePlugin, FirstRunThenNextStart) {
  auto p = plugin();
  ASSERT_TRUE(p->initialize(app).ok());
  auto w = core->add_window("wevo");
  // No entry exists yet, so the window is recorded and, being visible in the record's default,
  // shown and focused.
  p->window_created(w);
  EXPECT_THAT(w->calls, ElementsAre("show", "focus"));

  move(*p, w, {70, 80});
  w->inner = {900, 650};
  p->window_event(event(w, WindowEventKind::Resized));
  p->window_event(event(w, WindowEventKind::CloseRequested));
  // The windows are gone before exit, so the saved values come from what the events recorded.
  core->remove_windows();  // destroyed after the close request
  p->exit(app);

  EXPECT_EQ(fakes::read_bytes(home.state_file()).size(), 56u);
  // Position 70,80 comes from the move, size 900x650 from the resize, and previous 10,20 is where
  // the window stood before the move.
  EXPECT_EQ(saved(), (StateTable{{"wevo", {900, 650, 70, 80, 10, 20, false, true, true, false}}}));

  auto next = plugin();
  ASSERT_TRUE(next->initialize(app).ok());
  auto again = core->add_window("wevo");
  // A new plugin reads the file written above and applies it to a new window of the same label.
  next->window_created(again);
  EXPECT_THAT(again->calls, ElementsAre("decorations 1", "size 900x650", "position 70,80",
                                        "fullscreen 0", "show", "focus"));
}

TEST_F(WindowStatePlugin, MaximizedAtCloseRequest) {
  fakes::write_bytes(home.state_file(), encode_state({{"wevo", kSaved}}));
  auto p = plugin();
  ASSERT_TRUE(p->initialize(app).ok());
  auto w = core->add_window("wevo");
  p->window_created(w);
  move(*p, w, {200, 150});
  // The last move, to 0,0, becomes x,y, and 200,150, the position before it, becomes the previous
  // position.
  move(*p, w, {0, 0});  // the move into the maximized position
  w->maximized = true;
  w->inner = {1920, 1050};
  p->window_event(event(w, WindowEventKind::CloseRequested));
  core->remove_windows();
  p->exit(app);

  // Maximized at the close request, so the size stays the restored 1000x700 instead of 1920x1050.
  EXPECT_EQ(saved(), (StateTable{{"wevo", {1000, 700, 0, 0, 200, 150, true, true, true, false}}}));
}

TEST_F(WindowStatePlugin, LeftAloneAndNotRestoredWindows) {
  fakes::write_bytes(home.state_file(), encode_state({{"wevo", kSaved}, {"page", kSaved}}));
  Options options;
  // A denylisted window is neither restored nor saved; a skipped window is not restored, yet its
  // moves are recorded.
  options.denylist = {"wevo"};
  options.skip_initial_state = {"page", "fresh"};
  auto p = plugin(options);
  ASSERT_TRUE(p->initialize(app).ok());
  auto wevo = core->add_window("wevo");
  auto page = core->add_window("page");
  auto fresh = core->add_window("fresh");
  for (const auto& w : {wevo, page, fresh}) {
    p->window_created(w);
    EXPECT_THAT(w->calls, IsEmpty()) << w->label();
    move(*p, w, {5, 6});
  }
  core->remove_windows();
  p->exit(app);

  // "wevo" keeps its old entry despite the move; "page" has the move to 5,6 with 100,50, its
  // restored entry's position, as the previous one; "fresh", without an entry, starts from the
  // default record with zero size.
  EXPECT_EQ(saved(), (StateTable{{"wevo", kSaved},
                                 {"page", {1000, 700, 5, 6, 100, 50, false, true, true, false}},
                                 {"fresh", {0, 0, 5, 6, 0, 0, false, true, true, false}}}));
}

TEST_F(WindowStatePlugin, SaveUpdatesLiveWindowsAndKeepsOtherEntries) {
  const SavedWindowState gone{640, 480, 7, 8, 9, 10, false, true, false, true};
  fakes::write_bytes(home.state_file(), encode_state({{"wevo", kSaved}, {"gone", gone}}));
  auto p = plugin();
  ASSERT_TRUE(p->initialize(app).ok());
  auto w = core->add_window("wevo");
  p->window_created(w);
  w->inner = {1100, 720};
  w->outer = {15, 25};
  w->minimized = true;  // still visible in the system's sense

  // An explicit save queries each live window, so the record takes 1100x720 at 15,25 without any
  // event; the "gone" entry, with no window, is kept as it was.
  ASSERT_TRUE(save_window_state(app, ALL).ok());
  EXPECT_EQ(saved(), (StateTable{{"wevo", {1100, 720, 15, 25, 0, 0, false, true, true, false}},
                                 {"gone", gone}}));
}

TEST_F(WindowStatePlugin, FailedSaveLeavesTheOldFile) {
  fakes::write_bytes(home.state_file(), encode_state({{"wevo", kSaved}}));
  const Bytes old = fakes::read_bytes(home.state_file());
  auto p = plugin();
  ASSERT_TRUE(p->initialize(app).ok());
  auto w = core->add_window("wevo");
  p->window_created(w);

  w->fail = "is_visible";
  // A query failing during the save fails the whole save before the file is touched.
  EXPECT_FALSE(save_window_state(app, ALL).ok());
  EXPECT_EQ(fakes::read_bytes(home.state_file()), old);

  // A folder that cannot be made: a file stands where it would go.
  w->fail.clear();
  // Removes the application's folder so that a plain file can take its name.
  std::filesystem::remove_all(home.path() / "com.test.state");
  fakes::write_bytes(home.path() / "com.test.state", {'k', 'e', 'e', 'p'});
  EXPECT_FALSE(save_window_state(app, ALL).ok());
  EXPECT_EQ(fakes::read_bytes(home.path() / "com.test.state"), (Bytes{'k', 'e', 'e', 'p'}));
  // The failure here is not reported, and the "keep" file is left in place.
  p->exit(app);  // the same failure at exit passes silently
}

TEST_F(WindowStatePlugin, NoDataHomeNothingWritten) {
  // HOME is kept so that it can be put back; XDG_DATA_HOME is put back by the fixture's DataHome.
  const char* old_home = getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  unsetenv("HOME");
  // With HOME unset and only a relative XDG_DATA_HOME, no data folder is found.
  setenv("XDG_DATA_HOME", "relative/is/ignored", 1);

  auto p = plugin();
  ASSERT_TRUE(p->initialize(app).ok());
  auto w = core->add_window("wevo");
  p->window_created(w);
  // Without a file the window is still treated as a first run, shown and focused.
  EXPECT_THAT(w->calls, ElementsAre("show", "focus"));
  // With no data folder the save writes nothing and still succeeds.
  EXPECT_TRUE(save_window_state(app, ALL).ok());

  if (old_home) setenv("HOME", saved_home.c_str(), 1);
  // The relative path was not created under the working folder.
  EXPECT_FALSE(std::filesystem::exists("relative"));
}

// The page's two commands, answered through the shell's page call.
class RecordingReplier : public shell::detail::Replier {
 public:
  // Holds a reference, so `out` must outlive the replier and any reply sent through it.
  explicit RecordingReplier(std::optional<std::pair<bool, std::string>>& out) : out_(out) {}
  // Each reply overwrites the previous one, keeping only the last success flag and JSON text.
  void reply(bool success, std::string json_value) override { out_ = {success, json_value}; }

 private:
  std::optional<std::pair<bool, std::string>>& out_;
};

TEST_F(WindowStatePlugin, PageCommands) {
  struct Case {
    const char* name;
    const char* command;
    const char* args;
    bool success;
    std::vector<std::string> calls;
  };
  // Flags 3 restores size and position only, as the two calls show; 63 is accepted for a save
  // while 64 and above, negative values, non-object arguments, a missing or unknown label and an
  // unknown command are refused.
  const std::vector<Case> cases = {
      {"restore by label",
       "restore_state",
       R"({"label": "wevo", "flags": 3})",
       true,
       {"size 1000x700", "position 100,50"}},
      {"save", "save_window_state", R"({"flags": 63})", true, {}},
      {"flags of 64 or more are refused", "save_window_state", R"({"flags": 64})", false, {}},
      {"negative flags are refused", "save_window_state", R"({"flags": -1})", false, {}},
      {"arguments that are no object", "save_window_state", "[63]", false, {}},
      {"restore without a label", "restore_state", R"({"flags": 3})", false, {}},
      {"restore of no such window", "restore_state", R"({"label": "x", "flags": 3})", false, {}},
      {"unknown command", "forget", "{}", false, {}},
  };
  fakes::write_bytes(home.state_file(), encode_state({{"wevo", kSaved}}));
  auto p = plugin();
  ASSERT_TRUE(p->initialize(app).ok());
  auto w = core->add_window("wevo");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file before each case lets its presence afterwards show that this case saved.
    std::filesystem::remove(home.state_file());
    w->calls.clear();
    std::optional<std::pair<bool, std::string>> reply;
    p->command(c.command, shell::PageCall(c.command, "http://localhost/", c.args, w, app,
                                          std::make_unique<RecordingReplier>(reply)));
    // The arguments are read on a worker, the window is touched in work posted to the loop.
    ASSERT_TRUE(core->loop().settle());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->first, c.success) << reply->second;
    if (c.success) {
      // A successful command answers with the JSON value null.
      EXPECT_EQ(reply->second, "null");
    }
    EXPECT_THAT(w->calls, ElementsAreArray(c.calls));
    // Only the successful save case, which has no window calls, leaves a state file behind.
    EXPECT_EQ(std::filesystem::exists(home.state_file()), c.success && c.calls.empty());
  }
}

}  // namespace
