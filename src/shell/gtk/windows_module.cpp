// The windows module: creating windows from a page, finding them by label, and the window handle's
// queries and changes. "window|<operation>" acts on the window that shows the calling page,
// "windows|<operation>" on the window its `label` names. Every call runs on the main thread.
#include "shell/gtk/windows_module.h"

#include <glib.h>

#include <cmath>
#include <string>

#include "shell/api/window_label.h"
#include "shell/gtk/address.h"
#include "shell/gtk/backend.h"
#include "shell/gtk/gobject.h"

namespace shell::gtk {
namespace {

using json = nlohmann::json;

// --- arguments -----------------------------------------------------------------------------------

// A number the page may leave out. A member present as null is the page's NaN or Infinity, which
// JSON writes as null: refused rather than taken for "not given".
std::optional<double> bounded(const Args& args, std::string_view key, double low, double high) {
  // The raw object is checked first, so a member present as null is refused before optional_number
  // reads the key.
  const json& all = args.all();
  if (const auto it = all.find(key); it != all.end() && it->is_null())
    throw ArgumentError{"`" + std::string(key) + "` must be a finite number"};
  const std::optional<double> value = args.optional_number(key);
  // Both bounds are inclusive, and the message prints them cut to int. A width of 0.5 with low 1
  // is refused as "`width` must be from 1 to 16384".
  if (value && (*value < low || *value > high))
    throw ArgumentError{"`" + std::string(key) + "` must be from " + std::to_string(int(low)) +
                        " to " + std::to_string(int(high))};
  return value;
}

// Turns an absent value into ArgumentError naming the key; used where a pair must be complete.
double required(std::optional<double> value, std::string_view key) {
  if (!value) throw ArgumentError{"`" + std::string(key) + "` is missing"};
  return *value;
}

std::optional<LogicalSize> optional_size(const Args& args) {
  const auto width = bounded(args, "width", 1, kMaxWindowSide);
  const auto height = bounded(args, "height", 1, kMaxWindowSide);
  // Neither member given means no size. One without the other throws from required: {width: 800}
  // alone fails with "`height` is missing".
  if (!width && !height) return std::nullopt;
  return LogicalSize{required(width, "width"), required(height, "height")};
}

std::optional<LogicalPosition> optional_position(const Args& args) {
  const auto x = bounded(args, "x", -kMaxWindowCoordinate, kMaxWindowCoordinate);
  const auto y = bounded(args, "y", -kMaxWindowCoordinate, kMaxWindowCoordinate);
  // As with sizes, x and y come together or not at all.
  if (!x && !y) return std::nullopt;
  return LogicalPosition{required(x, "x"), required(y, "y")};
}

// --- the window a call acts on -------------------------------------------------------------------

template <class T>
Result<json> answer(const Result<T>& value) {
  // An error passes through unchanged; a value becomes its JSON form.
  if (!value) return value.error();
  return json(value.value());
}

// A scale of zero or below is taken as 1.0, so the divisions in logical_size and logical_position
// and the products in move_to always get a positive factor.
Result<double> scale_of(const Window& window) {
  auto scale = window.scale_factor();
  if (!scale) return scale;
  return scale.value() > 0 ? scale.value() : 1.0;
}

// Physical pixels are divided by the scale: 1600x1200 at scale 2 gives {width: 800, height: 600}.
// The scale is checked first, so when both fail the scale's error is the one reported.
Result<json> logical_size(const Window& window, const Result<PhysicalSize>& size) {
  const auto scale = scale_of(window);
  if (!scale) return scale.error();
  if (!size) return size.error();
  return json{{"width", size.value().width / scale.value()},
              {"height", size.value().height / scale.value()}};
}

Result<json> logical_position(const Window& window, const Result<PhysicalPosition>& position) {
  const auto scale = scale_of(window);
  if (!scale) return scale.error();
  if (!position) return position.error();
  return json{{"x", position.value().x / scale.value()}, {"y", position.value().y / scale.value()}};
}

// Logical to physical by multiplying and rounding to nearest: x 100.3 at scale 1.5 gives 150.45,
// sent as 150.
Status move_to(Window& window, LogicalPosition point) {
  const auto scale = scale_of(window);
  if (!scale) return scale.error();
  return window.set_outer_position(
      PhysicalPosition{static_cast<int32_t>(std::lround(point.x * scale.value())),
                       static_cast<int32_t>(std::lround(point.y * scale.value()))});
}

std::string backticked(std::string_view label) {
  return "`" + std::string(label) + "`";
}

// A null from get_window means no open window has this label.
Result<WindowPtr> labelled(const AppHandle& app, const std::string& label) {
  if (WindowPtr window = app.get_window(label)) return window;
  return Result<WindowPtr>::fail("no window labelled " + backticked(label));
}

// One handle operation, for both forms of the call. It reads its arguments before it acts.
using HandleOperation = Result<json> (*)(Window& window, OperationCall& oc);

// "window|<op>": the calling page's own window.
template <HandleOperation Op>
Result<json> on_own_window(OperationCall& oc) {
  // A call from a page not hosted in a window has no own window to act on.
  const WindowPtr window = oc.call.window();
  if (!window) return Result<json>::fail("the page is not in a window");
  return Op(*window, oc);
}

// "windows|<op>": the window labelled `label`; an unknown label, or a window closed meanwhile,
// is an error.
template <HandleOperation Op>
Result<json> on_labelled_window(OperationCall& oc) {
  // The window is looked up on every call, so a window closed since an earlier get fails here
  // instead of being acted on.
  const std::string label = oc.args.text("label");
  auto window = labelled(oc.call.app(), label);
  if (!window) return window.error();
  return Op(*window.value(), oc);
}

// --- the handle's operations ---------------------------------------------------------------------

Result<json> inner_size(Window& w, OperationCall&) {
  // Sizes and positions are answered in logical pixels through scale_of, the same units set_size
  // and set_position take.
  return logical_size(w, w.inner_size());
}
Result<json> outer_size(Window& w, OperationCall&) {
  return logical_size(w, w.outer_size());
}
Result<json> inner_position(Window& w, OperationCall&) {
  return logical_position(w, w.inner_position());
}
Result<json> outer_position(Window& w, OperationCall&) {
  return logical_position(w, w.outer_position());
}
Result<json> scale_factor(Window& w, OperationCall&) {
  // Reports the factor after the fallback to 1.0, the one the conversions use.
  return answer(scale_of(w));
}
Result<json> is_maximized(Window& w, OperationCall&) {
  return answer(w.is_maximized());
}
Result<json> is_minimized(Window& w, OperationCall&) {
  return answer(w.is_minimized());
}
Result<json> is_visible(Window& w, OperationCall&) {
  return answer(w.is_visible());
}
Result<json> is_focused(Window& w, OperationCall&) {
  return answer(w.is_focused());
}
Result<json> is_fullscreen(Window& w, OperationCall&) {
  return answer(w.is_fullscreen());
}
Result<json> is_decorated(Window& w, OperationCall&) {
  return answer(w.is_decorated());
}
Result<json> is_resizable(Window& w, OperationCall&) {
  return answer(w.is_resizable());
}
Result<json> title(Window& w, OperationCall&) {
  return answer(w.title());
}

Result<json> set_size(Window& w, OperationCall& oc) {
  // read_window_size throws ArgumentError before the window is touched, so a bad size leaves the
  // window as it was.
  return done(w.set_inner_size(read_window_size(oc.args, "size")));
}
Result<json> set_position(Window& w, OperationCall& oc) {
  return done(move_to(w, read_window_position(oc.args, "position")));
}
Result<json> maximize(Window& w, OperationCall&) {
  return done(w.maximize());
}
Result<json> unmaximize(Window& w, OperationCall&) {
  return done(w.unmaximize());
}
Result<json> toggle_maximize(Window& w, OperationCall&) {
  // A failed query returns its error with no change made; otherwise the opposite of the current
  // state is applied.
  const auto maximized = w.is_maximized();
  if (!maximized) return maximized.error();
  return done(maximized.value() ? w.unmaximize() : w.maximize());
}
Result<json> minimize(Window& w, OperationCall&) {
  return done(w.minimize());
}
Result<json> unminimize(Window& w, OperationCall&) {
  return done(w.unminimize());
}
Result<json> show(Window& w, OperationCall&) {
  return done(w.show());
}
Result<json> hide(Window& w, OperationCall&) {
  return done(w.hide());
}
Result<json> set_focus(Window& w, OperationCall&) {
  return done(w.set_focus());
}
Result<json> set_fullscreen(Window& w, OperationCall& oc) {
  return done(w.set_fullscreen(oc.args.flag("fullscreen")));
}
Result<json> set_decorations(Window& w, OperationCall& oc) {
  return done(w.set_decorations(oc.args.flag("decorations")));
}
Result<json> set_resizable(Window& w, OperationCall& oc) {
  return done(w.set_resizable(oc.args.flag("resizable")));
}
Result<json> set_always_on_top(Window& w, OperationCall& oc) {
  return done(w.set_always_on_top(oc.args.flag("alwaysOnTop")));
}
// A title beyond this is no title a title bar shows.
constexpr std::size_t kMaxTitleBytes = 4096;
// The limit counts bytes of the string: 4096 bytes are accepted, 4097 throw.
Result<json> set_title(Window& w, OperationCall& oc) {
  const std::string text = oc.args.text("title");
  if (text.size() > kMaxTitleBytes)
    throw ArgumentError{"`title` has more than " + std::to_string(kMaxTitleBytes) + " bytes"};
  return done(w.set_title(text));
}
// As the close button does: the window state is taken and the application closes the window.
Result<json> close(Window& w, OperationCall&) {
  return done(w.request_close());
}
Result<json> start_dragging(Window& w, OperationCall& oc) {
  // Calls the start_dragging that takes the GTK window under w and the press carried by the call,
  // not this operation again.
  return done(start_dragging(gtk_window_of(w), oc.press));
}

// One row per operation: its name and the two wrappers, own window and labelled window, made from
// the same function.
struct HandleEntry {
  const char* name;
  Result<json> (*own)(OperationCall&);
  Result<json> (*labelled)(OperationCall&);
};

// Both wrapper templates are instantiated for Op here, so each operation exists in both call
// forms.
template <HandleOperation Op>
constexpr HandleEntry entry(const char* name) {
  return {name, on_own_window<Op>, on_labelled_window<Op>};
}

// Thirty names, each once; add_window_module registers them in this order.
constexpr HandleEntry kHandleOperations[] = {
    entry<inner_size>("inner_size"),
    entry<outer_size>("outer_size"),
    entry<inner_position>("inner_position"),
    entry<outer_position>("outer_position"),
    entry<scale_factor>("scale_factor"),
    entry<is_maximized>("is_maximized"),
    entry<is_minimized>("is_minimized"),
    entry<is_visible>("is_visible"),
    entry<is_focused>("is_focused"),
    entry<is_fullscreen>("is_fullscreen"),
    entry<is_decorated>("is_decorated"),
    entry<is_resizable>("is_resizable"),
    entry<title>("title"),
    entry<set_size>("set_size"),
    entry<set_position>("set_position"),
    entry<maximize>("maximize"),
    entry<unmaximize>("unmaximize"),
    entry<toggle_maximize>("toggle_maximize"),
    entry<minimize>("minimize"),
    entry<unminimize>("unminimize"),
    entry<show>("show"),
    entry<hide>("hide"),
    entry<set_focus>("set_focus"),
    entry<set_fullscreen>("set_fullscreen"),
    entry<set_decorations>("set_decorations"),
    entry<set_resizable>("set_resizable"),
    entry<set_always_on_top>("set_always_on_top"),
    entry<set_title>("set_title"),
    entry<close>("close"),
    entry<start_dragging>("start_dragging"),
};

// --- create, get, get_all ------------------------------------------------------------------------

bool is_web(std::string_view address) {
  return address.starts_with("http://") || address.starts_with("https://");
}

// The new window's address: `url` resolved against the calling page's address (none: that
// address itself). A page opens web addresses only; the program's own origin, whose pages have
// every access, only a page of that origin.
Result<std::string> new_window_address(const OperationCall& oc, const std::optional<std::string>& url) {
  // With no `url`, the calling page's own address is the one checked and opened.
  const std::string& page = oc.call.page_url();
  std::string absolute = page;
  if (url) {
    GErrorPtr error;
    // An empty page address gives a null base, so `url` must then be absolute; the flag treats
    // `url` as already percent-encoded.
    GCharPtr resolved(g_uri_resolve_relative(page.empty() ? nullptr : page.c_str(), url->c_str(),
                                             G_URI_FLAGS_ENCODED, ErrorOut(error)));
    if (!resolved) return Result<std::string>::fail("invalid url " + *url + ": " + message_of(error));
    absolute = resolved.get();
  }
  // Its error passes through as the refusal's reason.
  auto address = resolve_window_address(absolute);
  if (!address) return address;
  const bool own_origin = address.value().starts_with(kAssetOrigin);
  if (!is_web(address.value()) && !(own_origin && page_origin(page).local))
    return Result<std::string>::fail("a window can only show an http or https address: " +
                                     (url ? *url : absolute));
  return address;
}

// Checks run in order: label, duplicate, count, address. Any refusal returns before the builder is
// made, so no window is created.
Result<json> create(OperationCall& oc) {
  const NewWindow request = read_new_window(oc.args);
  const AppHandle& app = oc.call.app();
  const auto refuse = [&](const std::string& why) {
    return Result<json>::fail("cannot create window " + backticked(request.label) + ": " + why);
  };
  // This message comes from refuse_window_label as it stands, without the refuse prefix.
  if (auto refusal = refuse_window_label(request.label)) return Result<json>::fail(*refusal);
  if (app.get_window(request.label)) return refuse("a window with this label already exists");
  // The count includes the main window: with 32 open, a new one is refused.
  if (app.windows().size() >= kMaxWindows)
    return refuse("at most " + std::to_string(kMaxWindows) + " windows can be open at once");
  auto address = new_window_address(oc, request.url);
  if (!address) return refuse(address.error().message);

  // The page scripts, user agent and data folder of the window whose page asks, so that the new
  // window's pages are built as the main window's are. It is built hidden: the window state
  // plugin restores it as it is created, and its visibility is the page's to decide after that.
  WindowBuilder builder(app, request.label, std::move(address).value());
  // Options are copied only when the calling page is in a window and options_of gives some.
  if (const WindowOptions* parent = oc.call.window() ? options_of(*oc.call.window()) : nullptr) {
    if (parent->user_agent) builder.user_agent(*parent->user_agent);
    for (const std::string& script : parent->initialization_scripts)
      builder.initialization_script(script);
    if (parent->data_directory) builder.data_directory(*parent->data_directory);
    builder.file_drop_enabled(parent->file_drop);
  }
  // With no title given, the package name is the title.
  builder.title(request.title.value_or(app.package_info().name))
      .fullscreen(request.fullscreen)
      .resizable(request.resizable)
      .decorations(request.decorations)
      .always_on_top(request.always_on_top)
      .visible(false);
  if (request.size) builder.inner_size(request.size->width, request.size->height);
  if (request.position) builder.position(request.position->x, request.position->y);
  auto built = builder.build();
  if (!built) return built.error();
  Window& window = *built.value();
  // Visibility and focus are applied only after a successful build; focus is asked for a visible
  // window only.
  if (!request.visible) {
    if (auto s = window.hide(); !s) return s.error();
  } else {
    if (auto s = window.show(); !s) return s.error();
    if (request.focus)
      if (auto s = window.set_focus(); !s) return s.error();
  }
  // The answer is the label, which later "windows|<op>" calls name.
  return json(request.label);
}

Result<json> get(OperationCall& oc) {
  // Confirms the window exists and answers its label.
  auto window = labelled(oc.call.app(), oc.args.text("label"));
  if (!window) return window.error();
  return json(window.value()->label());
}

Result<json> get_all(OperationCall& oc) {
  json labels = json::array();
  // An array of labels, in the order app.windows() gives them; no windows gives [].
  for (const WindowPtr& window : oc.call.app().windows()) labels.push_back(window->label());
  return labels;
}

}  // namespace

NewWindow read_new_window(const Args& args) {
  NewWindow request;
  request.label = args.text("label");
  // The window's settings are read from the `options` object; flags left out take the same
  // defaults NewWindow declares.
  const Args options = args.object("options");
  request.url = options.optional_text("url");
  request.title = options.optional_text("title");
  request.size = optional_size(options);
  request.position = optional_position(options);
  request.resizable = options.flag("resizable", true);
  request.decorations = options.flag("decorations", true);
  request.always_on_top = options.flag("alwaysOnTop", false);
  request.visible = options.flag("visible", true);
  request.fullscreen = options.flag("fullscreen", false);
  request.focus = options.flag("focus", true);
  return request;
}

LogicalSize read_window_size(const Args& args, std::string_view key) {
  // A null value is refused as missing before object(key) reads it; both members are then required
  // and bounded.
  if (args.value(key).is_null()) throw ArgumentError{"`" + std::string(key) + "` is missing"};
  const Args size = args.object(key);
  return LogicalSize{required(bounded(size, "width", 1, kMaxWindowSide), "width"),
                     required(bounded(size, "height", 1, kMaxWindowSide), "height")};
}

LogicalPosition read_window_position(const Args& args, std::string_view key) {
  // Same rules as read_window_size, with x and y bounded by ±kMaxWindowCoordinate.
  if (args.value(key).is_null()) throw ArgumentError{"`" + std::string(key) + "` is missing"};
  const Args position = args.object(key);
  return LogicalPosition{
      required(bounded(position, "x", -kMaxWindowCoordinate, kMaxWindowCoordinate), "x"),
      required(bounded(position, "y", -kMaxWindowCoordinate, kMaxWindowCoordinate), "y")};
}

// Each of the 30 handle operations is added twice, "window|" and "windows|", then the three below:
// 63 entries, all on the main thread.
void add_window_module(OperationTable& table) {
  for (const HandleEntry& op : kHandleOperations) {
    table.push_back({std::string("window|") + op.name, RunOn::Main, op.own});
    table.push_back({std::string("windows|") + op.name, RunOn::Main, op.labelled});
  }
  table.push_back({"windows|create", RunOn::Main, create});
  table.push_back({"windows|get", RunOn::Main, get});
  table.push_back({"windows|get_all", RunOn::Main, get_all});
}

}  // namespace shell::gtk
