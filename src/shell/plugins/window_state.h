// The window state plugin: remembers each window's size, position and state between runs in
// "<data home>/<bundle identifier>/.window-state".
//
// The algorithms (file codec, monitor test, restore, update) are free functions over
// shell::Window so that they run against any backend, and against fakes in tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/shell.h"

namespace shell::window_state {

enum StateFlags : uint32_t {
  SIZE = 1,
  POSITION = 2,
  MAXIMIZED = 4,
  VISIBLE = 8,
  DECORATIONS = 16,
  FULLSCREEN = 32,
  ALL = 63,
};

struct Options {
  uint32_t flags = ALL;
  std::vector<std::string> denylist;            // windows left alone entirely
  std::vector<std::string> skip_initial_state;  // windows not restored when created
};

// One window's remembered state. Fields in file order. The defaults are the "nothing known"
// record: a window whose entry equals it is not restored.
struct SavedWindowState {
  double width = 0;  // inner size, logical pixels
  double height = 0;
  int32_t x = 0;  // outer position, physical pixels
  int32_t y = 0;
  int32_t previous_x = 0;  // x and y before the latest move
  int32_t previous_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;

  bool operator==(const SavedWindowState&) const = default;
};

using StateTable = std::unordered_map<std::string, SavedWindowState>;

// The table shared by the plugin's steps and the save; kept in the application's state.
struct StateCache {
  std::mutex mutex;
  StateTable table;
};

inline constexpr std::string_view kStateFileName = ".window-state";
// A file larger than this counts as broken (a clean start). One window takes 44 bytes plus its
// label, so 1 MiB holds some twenty thousand windows: far more than any run makes, and still read
// in a moment.
inline constexpr uint64_t kMaxStateFileBytes = uint64_t{1} << 20;

// --- file codec ----------------------------------------------------------------------------------

// Little endian, no header: u64 count, then per entry u64 label length, the UTF-8 label, two f64,
// four i32, four switch bytes.
std::vector<uint8_t> encode_state(const StateTable& table);
// Fails on truncated input, a label that is not UTF-8 or a switch byte other than 0 or 1. Bytes
// after the last entry are ignored; a later entry replaces an earlier one with the same label.
Result<StateTable> decode_state(std::span<const uint8_t> bytes);

// The table in <folder>/.window-state; empty when the file is missing, is not a regular file
// (links are not followed), is larger than kMaxStateFileBytes or does not decode.
StateTable load_state_file(const std::filesystem::path& folder);
// Creates the folder, writes the whole table into a new file there, flushes it and renames it
// over <folder>/.window-state, so a crash at any moment leaves the old file or the new one whole,
// and a link at that name is replaced, never written through. `before_rename` runs once the new
// file is flushed and before it takes the name (tests stop the process there).
Status write_state_file(const std::filesystem::path& folder, const StateTable& table,
                        const std::function<void()>& before_rename = {});

// --- window algorithms ---------------------------------------------------------------------------

// Whether a corner of the saved rectangle (logical size scaled by the monitor) lies on the monitor.
bool on_monitor(const Monitor& monitor, const SavedWindowState& state);

// Applies the table's entry for the window, or records the window's state when there is none.
// The caller holds the table's lock. The first failing window operation ends it with its error.
Status restore_window(Window& window, StateTable& table, uint32_t flags);

// Takes the window's current state into the entry. Fields set before a failing query keep their
// new values.
Status update_from_window(SavedWindowState& state, const Window& window, uint32_t flags);

// --- the plugin ----------------------------------------------------------------------------------

std::unique_ptr<Plugin> plugin(Options options = {});

// Updates every entry whose window exists from that window, then writes the state file.
Status save_window_state(const AppHandle& app, uint32_t flags);

}  // namespace shell::window_state
