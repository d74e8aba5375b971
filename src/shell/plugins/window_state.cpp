#include "shell/plugins/window_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_set>

#include "shell/sys/paths.h"
#include "shell/sys/unique_fd.h"
#include "shell/sys/utf8.h"

namespace shell::window_state {
namespace {

// --- encoding ------------------------------------------------------------------------------------

constexpr size_t kCountBytes = 8;
constexpr size_t kEntryFixedBytes = 44;  // label length, two doubles, four ints, four switches
// However many entries a file claims, no more room than this is reserved before reading them.
constexpr uint64_t kMaxReserved = 16384;

class Writer {
 public:
  explicit Writer(size_t size) { bytes_.reserve(size); }

  void u64(uint64_t v) { put(v, 8); }
  void i32(int32_t v) { put(static_cast<uint32_t>(v), 4); }
  void f64(double v) { put(std::bit_cast<uint64_t>(v), 8); }
  void flag(bool v) { bytes_.push_back(v ? 1 : 0); }
  void text(std::string_view s) { bytes_.insert(bytes_.end(), s.begin(), s.end()); }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  void put(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t> bytes_;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  std::optional<uint64_t> u64() { return get(8); }
  std::optional<int32_t> i32() {
    auto v = get(4);
    if (!v) return std::nullopt;
    return static_cast<int32_t>(static_cast<uint32_t>(*v));
  }
  std::optional<double> f64() {
    auto v = get(8);
    if (!v) return std::nullopt;
    return std::bit_cast<double>(*v);
  }
  std::optional<bool> flag() {
    auto v = get(1);
    if (!v || *v > 1) return std::nullopt;
    return *v == 1;
  }
  // Checks the length against what is left before copying, so a huge length costs nothing.
  std::optional<std::string> text(uint64_t length) {
    if (length > bytes_.size() - pos_) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(bytes_.data() + pos_), length);
    pos_ += length;
    return s;
  }

 private:
  std::optional<uint64_t> get(size_t width) {
    if (bytes_.size() - pos_ < width) return std::nullopt;
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(bytes_[pos_ + i]) << (8 * i);
    pos_ += width;
    return v;
  }
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

std::optional<SavedWindowState> read_record(Reader& in) {
  auto width = in.f64();
  auto height = in.f64();
  auto x = in.i32();
  auto y = in.i32();
  auto px = in.i32();
  auto py = in.i32();
  auto maximized = in.flag();
  auto visible = in.flag();
  auto decorated = in.flag();
  auto fullscreen = in.flag();
  if (!(width && height && x && y && px && py && maximized && visible && decorated && fullscreen)) {
    return std::nullopt;
  }
  return SavedWindowState{*width, *height,    *x,       *y,         *px,
                          *py,    *maximized, *visible, *decorated, *fullscreen};
}

// --- files ---------------------------------------------------------------------------------------

// The whole file, or none when it is not a regular file, is larger than kMaxStateFileBytes or
// cannot be read. A link is not followed and a FIFO does not block the open, so nothing placed at
// the path can hang the start or make it read without end.
std::optional<std::vector<uint8_t>> read_state_bytes(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<uint64_t>(st.st_size) > kMaxStateFileBytes) return std::nullopt;
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    // The file may grow while it is read; past the limit it counts as broken all the same.
    if (bytes.size() + static_cast<size_t>(n) > kMaxStateFileBytes) return std::nullopt;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
}

// A file in `folder` with no name yet (O_TMPFILE), or with a hidden temporary name where the file
// system cannot make nameless files. `temp_name` is empty for the nameless kind.
Result<int> open_temp_file(const std::filesystem::path& folder, std::string& temp_name) {
  temp_name.clear();
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return Result<int>::fail("cannot create a file in " + folder.string() + ": " +
                             system_error_text(errno));
  }
  std::string pattern = (folder / (std::string(kStateFileName) + ".XXXXXX")).string();
  const int named = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (named < 0) {
    return Result<int>::fail("cannot create " + pattern + ": " + system_error_text(errno));
  }
  temp_name = std::move(pattern);
  return named;
}

// Gives the finished temporary file the name `path`, replacing whatever is there (a link
// included: rename replaces the link itself, never its target).
Status publish_temp_file(int fd, const std::string& temp_name, const std::filesystem::path& path) {
  std::string from = temp_name;
  if (from.empty()) {
    // A nameless file is linked under a hidden name first: linkat cannot replace a name.
    from = path.string() + "." + std::to_string(::getpid()) + ".new";
    ::unlink(from.c_str());
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, from.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return Status::fail("cannot link " + from + ": " + system_error_text(errno));
    }
  }
  if (::rename(from.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(from.c_str());
    return Status::fail("cannot rename to " + path.string() + ": " + system_error_text(error));
  }
  // The new name itself survives a crash only once the folder is flushed too.
  UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return {};
}

std::optional<std::filesystem::path> state_folder(const AppHandle& app) {
  auto home = data_home();
  if (!home) return std::nullopt;
  return *home / app.context().bundle_identifier;
}

// --- window algorithms ---------------------------------------------------------------------------

// Nearest whole number, halves away from zero, saturated into u32 (NaN gives 0).
uint32_t round_to_u32(double v) {
  const double r = std::round(v);
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(r);
}

// Desktop coordinates add with 32-bit wrap-around, as the file's fields do.
int32_t wrapping_add(int32_t a, uint32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + b);
}

// The scale of the monitor the window is on; 1.0 when the system names none.
Result<double> window_scale(const Window& window) {
  auto monitor = window.current_monitor();
  if (!monitor) return monitor.error();
  return monitor.value() ? monitor.value()->scale_factor : 1.0;
}

// The window's inner size in logical pixels.
Result<LogicalSize> logical_inner_size(const Window& window) {
  auto scale = window_scale(window);
  if (!scale) return scale.error();
  auto size = window.inner_size();
  if (!size) return size.error();
  return LogicalSize{size.value().width / scale.value(), size.value().height / scale.value()};
}

// Runs one boolean query and stores its answer.
Status query_into(bool& field, Result<bool> answer) {
  if (!answer) return answer.error();
  field = answer.value();
  return {};
}

// Records a window that has no entry yet, starting from the default record.
Result<SavedWindowState> record_window(const Window& window, uint32_t flags) {
  SavedWindowState s;
  if (flags & SIZE) {
    auto size = logical_inner_size(window);
    if (!size) return size.error();
    s.width = size.value().width;
    s.height = size.value().height;
  }
  if (flags & POSITION) {
    auto pos = window.outer_position();
    if (!pos) return pos.error();
    s.x = pos.value().x;
    s.y = pos.value().y;
  }
  if (flags & MAXIMIZED) {
    if (auto st = query_into(s.maximized, window.is_maximized()); !st) return st.error();
  }
  if (flags & VISIBLE) {
    if (auto st = query_into(s.visible, window.is_visible()); !st) return st.error();
  }
  if (flags & DECORATIONS) {
    if (auto st = query_into(s.decorated, window.is_decorated()); !st) return st.error();
  }
  if (flags & FULLSCREEN) {
    if (auto st = query_into(s.fullscreen, window.is_fullscreen()); !st) return st.error();
  }
  return s;
}

// Applies a saved entry (not the default record) to the window.
Status apply_entry(Window& window, const SavedWindowState& s, uint32_t flags) {
  if (flags & DECORATIONS) {
    if (auto st = window.set_decorations(s.decorated); !st) return st;
  }
  if (flags & SIZE) {
    if (auto st = window.set_inner_size({s.width, s.height}); !st) return st;
  }
  if (flags & POSITION) {
    auto monitors = window.available_monitors();
    if (!monitors) return monitors.error();
    const PhysicalPosition pos =
        s.maximized ? PhysicalPosition{s.previous_x, s.previous_y} : PhysicalPosition{s.x, s.y};
    // Every monitor the rectangle touches sets the same position; none leaves it as created.
    for (const Monitor& m : monitors.value()) {
      if (!on_monitor(m, s)) continue;
      if (auto st = window.set_outer_position(pos); !st) return st;
    }
  }
  if ((flags & MAXIMIZED) && s.maximized) {
    if (auto st = window.maximize(); !st) return st;
  }
  if (flags & FULLSCREEN) {
    if (auto st = window.set_fullscreen(s.fullscreen); !st) return st;
  }
  return {};
}

// The arguments of the page's two commands: {"flags": n} to save, {"label": s, "flags": n} to
// restore. Flags name only the six kinds of state.
struct CommandArgs {
  uint32_t flags = 0;
  std::string label;
};

Result<CommandArgs> parse_command_args(const std::string& json_text, bool with_label) {
  const nlohmann::json args = nlohmann::json::parse(json_text, nullptr, false);
  if (!args.is_object()) return Result<CommandArgs>::fail("invalid args: expected an object");
  CommandArgs parsed;
  auto flags = args.find("flags");
  if (flags == args.end() || !flags->is_number_unsigned() || flags->get<uint64_t>() > ALL) {
    return Result<CommandArgs>::fail("invalid args: flags must be a number from 0 to 63");
  }
  parsed.flags = static_cast<uint32_t>(flags->get<uint64_t>());
  if (with_label) {
    auto label = args.find("label");
    if (label == args.end() || !label->is_string()) {
      return Result<CommandArgs>::fail("invalid args: label must be a text");
    }
    parsed.label = label->get<std::string>();
  }
  return parsed;
}

bool contains(const std::vector<std::string>& labels, const std::string& label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

class WindowStatePlugin : public Plugin {
 public:
  explicit WindowStatePlugin(Options options) : options_(std::move(options)) {}

  std::string_view name() const override { return "window-state"; }

  Status initialize(const AppHandle& app) override {
    if (auto folder = state_folder(app)) {
      StateTable loaded = load_state_file(*folder);
      std::lock_guard lock(cache_->mutex);
      cache_->table = std::move(loaded);
    }
    app.manage(cache_);
    return {};
  }

  void window_created(const WindowPtr& window) override {
    const std::string& label = window->label();
    if (contains(options_.denylist, label)) return;
    {
      std::lock_guard lock(cache_->mutex);
      if (!contains(options_.skip_initial_state, label)) {
        (void)restore_window(*window, cache_->table, options_.flags);
      }
      cache_->table.try_emplace(label);
    }
    listened_.insert(label);
  }

  void window_event(const WindowEvent& event) override {
    if (!event.window || !listened_.contains(event.window->label())) return;
    const std::string& label = event.window->label();
    switch (event.kind) {
      case WindowEventKind::Moved: {
        if (!(options_.flags & POSITION)) return;
        std::lock_guard lock(cache_->mutex);
        auto it = cache_->table.find(label);
        if (it == cache_->table.end()) return;
        SavedWindowState& s = it->second;
        s.previous_x = s.x;
        s.previous_y = s.y;
        s.x = event.position.x;
        s.y = event.position.y;
        return;
      }
      case WindowEventKind::CloseRequested: {
        std::lock_guard lock(cache_->mutex);
        auto it = cache_->table.find(label);
        if (it == cache_->table.end()) return;
        // Whatever the update took before a failing query is kept; the close goes on.
        (void)update_from_window(it->second, *event.window, options_.flags);
        return;
      }
      default:
        return;
    }
  }

  void exit(const AppHandle& app) override {
    // Nobody is left to tell about a failed save at exit.
    (void)save_window_state(app, options_.flags);
  }

  // "save_window_state" and "restore_state". The arguments are read on a worker; the windows
  // are touched on the main thread.
  void command(std::string_view command, PageCall call) override {
    const bool save = command == "save_window_state";
    if (!save && command != "restore_state") return Plugin::command(command, std::move(call));
    auto held = std::make_shared<PageCall>(std::move(call));
    const AppHandle app = held->app();
    if (!app.spawn([held, save, cache = cache_] { run_command(held, save, cache); })) {
      held->reject("the application is shutting down");
    }
  }

 private:
  static void run_command(const std::shared_ptr<PageCall>& held, bool save,
                          const std::shared_ptr<StateCache>& cache) {
    auto args = parse_command_args(held->args_json(), !save);
    if (!args) return held->reject(args.error().message);
    const AppHandle app = held->app();
    auto work = [held, save, cache, args = std::move(args).value()] {
      const AppHandle& handle = held->app();
      Status status;
      if (save) {
        status = save_window_state(handle, args.flags);
      } else if (WindowPtr window = handle.get_window(args.label)) {
        std::lock_guard lock(cache->mutex);
        status = restore_window(*window, cache->table, args.flags);
      } else {
        status = Status::fail("no window labelled " + args.label);
      }
      status ? held->resolve(nullptr) : held->reject(status.error().message);
    };
    if (!app.post(std::move(work))) held->reject("the event loop has ended");
  }

  Options options_;
  std::shared_ptr<StateCache> cache_ = std::make_shared<StateCache>();
  std::unordered_set<std::string> listened_;  // main thread only
};

}  // namespace

std::vector<uint8_t> encode_state(const StateTable& table) {
  size_t size = kCountBytes;
  for (const auto& [label, s] : table) size += kEntryFixedBytes + label.size();
  Writer out(size);
  out.u64(table.size());
  for (const auto& [label, s] : table) {
    out.u64(label.size());
    out.text(label);
    out.f64(s.width);
    out.f64(s.height);
    out.i32(s.x);
    out.i32(s.y);
    out.i32(s.previous_x);
    out.i32(s.previous_y);
    out.flag(s.maximized);
    out.flag(s.visible);
    out.flag(s.decorated);
    out.flag(s.fullscreen);
  }
  return out.take();
}

Result<StateTable> decode_state(std::span<const uint8_t> bytes) {
  Reader in(bytes);
  auto count = in.u64();
  if (!count) return Result<StateTable>::fail("window state: no entry count");
  StateTable table;
  table.reserve(static_cast<size_t>(std::min(*count, kMaxReserved)));
  for (uint64_t i = 0; i < *count; ++i) {
    auto length = in.u64();
    if (!length) return Result<StateTable>::fail("window state: truncated label length");
    auto label = in.text(*length);
    if (!label) return Result<StateTable>::fail("window state: truncated label");
    if (!valid_utf8(*label)) return Result<StateTable>::fail("window state: label is not UTF-8");
    auto record = read_record(in);
    if (!record) return Result<StateTable>::fail("window state: truncated or invalid record");
    table.insert_or_assign(std::move(*label), *record);
  }
  return table;
}

StateTable load_state_file(const std::filesystem::path& folder) {
  auto bytes = read_state_bytes((folder / kStateFileName).c_str());
  if (!bytes) return {};
  auto table = decode_state(*bytes);
  return table ? std::move(table).value() : StateTable{};
}

Status write_state_file(const std::filesystem::path& folder, const StateTable& table,
                        const std::function<void()>& before_rename) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Status::fail("cannot create " + folder.string() + ": " + ec.message());
  const std::filesystem::path path = folder / kStateFileName;
  std::string temp_name;
  auto opened = open_temp_file(folder, temp_name);
  if (!opened) return opened.error();
  UniqueFd fd(opened.value());
  const std::vector<uint8_t> bytes = encode_state(table);
  Status written = write_all(fd.get(), bytes);
  if (!written)
    written = Status::fail("cannot write " + path.string() + ": " + written.error().message);
  if (written && ::fsync(fd.get()) != 0) {
    written = Status::fail("cannot flush " + path.string() + ": " + system_error_text(errno));
  }
  if (!written) {
    if (!temp_name.empty()) ::unlink(temp_name.c_str());
    return written;
  }
  if (before_rename) before_rename();
  return publish_temp_file(fd.get(), temp_name, path);
}

bool on_monitor(const Monitor& monitor, const SavedWindowState& state) {
  const uint32_t w = round_to_u32(round_to_u32(state.width) * monitor.scale_factor);
  const uint32_t h = round_to_u32(round_to_u32(state.height) * monitor.scale_factor);
  const int32_t left = monitor.position.x;
  const int32_t top = monitor.position.y;
  const int32_t right = wrapping_add(left, monitor.size.width);
  const int32_t bottom = wrapping_add(top, monitor.size.height);
  auto inside = [&](int32_t px, int32_t py) {
    return px >= left && px < right && py >= top && py < bottom;
  };
  const int32_t x2 = wrapping_add(state.x, w);
  const int32_t y2 = wrapping_add(state.y, h);
  return inside(state.x, state.y) || inside(x2, state.y) || inside(state.x, y2) || inside(x2, y2);
}

Status restore_window(Window& window, StateTable& table, uint32_t flags) {
  bool show = false;
  if (auto it = table.find(window.label()); it != table.end()) {
    // A copy: the entry is only read here.
    const SavedWindowState saved = it->second;
    if (saved == SavedWindowState{}) return {};
    if (auto st = apply_entry(window, saved, flags); !st) return st;
    show = saved.visible;
  } else {
    auto recorded = record_window(window, flags);
    if (!recorded) return recorded.error();
    table.emplace(window.label(), recorded.value());
    show = true;
  }
  if ((flags & VISIBLE) && show) {
    if (auto st = window.show(); !st) return st;
    if (auto st = window.set_focus(); !st) return st;
  }
  return {};
}

Status update_from_window(SavedWindowState& state, const Window& window, uint32_t flags) {
  bool maximized = false;
  if (flags & (SIZE | MAXIMIZED)) {
    if (auto st = query_into(maximized, window.is_maximized()); !st) return st;
  }
  if (flags & MAXIMIZED) state.maximized = maximized;
  if (flags & FULLSCREEN) {
    if (auto st = query_into(state.fullscreen, window.is_fullscreen()); !st) return st;
  }
  if (flags & DECORATIONS) {
    if (auto st = query_into(state.decorated, window.is_decorated()); !st) return st;
  }
  if (flags & VISIBLE) {
    if (auto st = query_into(state.visible, window.is_visible()); !st) return st;
  }
  if (flags & SIZE) {
    auto size = logical_inner_size(window);
    if (!size) return size.error();
    // A maximized size is not the one to come back to, and a zero size is no size at all.
    if (!maximized && size.value().width > 0 && size.value().height > 0) {
      state.width = size.value().width;
      state.height = size.value().height;
    }
  }
  if ((flags & POSITION) && !maximized) {
    auto pos = window.outer_position();
    if (!pos) return pos.error();
    state.x = pos.value().x;
    state.y = pos.value().y;
  }
  return {};
}

std::unique_ptr<Plugin> plugin(Options options) {
  return std::make_unique<WindowStatePlugin>(std::move(options));
}

Status save_window_state(const AppHandle& app, uint32_t flags) {
  auto folder = state_folder(app);
  if (!folder) return {};  // no data home: there is nowhere to keep the state
  auto cache = app.state<StateCache>();
  if (!cache) return Status::fail("the window state plugin is not set up");
  std::lock_guard lock(cache->mutex);
  for (auto& [label, entry] : cache->table) {
    if (WindowPtr window = app.get_window(label)) {
      if (auto st = update_from_window(entry, *window, flags); !st) return st;
    }
  }
  return write_state_file(*folder, cache->table);
}

}  // namespace shell::window_state
