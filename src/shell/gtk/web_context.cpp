// Web contexts (one per data directory), the asset scheme, the rendering choice and the wait for
// WebKit's network processes at exit.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
// Xlib names a macro like the shell's result type.
#undef Status
#endif

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "shell/gtk/address.h"
#include "shell/gtk/backend.h"
#include "shell/gtk/gobject.h"

namespace shell::gtk {
namespace {

void finish_with(WebKitURISchemeRequest* request, const Asset* asset) {
  static constexpr std::string_view kNotFound = "not found";
  const std::string_view body =
      asset
          ? std::string_view(reinterpret_cast<const char*>(asset->data.data()), asset->data.size())
          : kNotFound;
  // Asset bytes are built into the program, so the stream borrows them.
  auto stream = adopt(
      g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr));
  auto response =
      adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  if (asset) {
    const std::string mime =
        asset->mime.empty() ? "application/octet-stream" : std::string(asset->mime);
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  } else {
    webkit_uri_scheme_response_set_status(response.get(), 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response.get(), "text/plain");
  }
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = *static_cast<const std::span<const Asset>*>(data);
  const char* raw = webkit_uri_scheme_request_get_path(request);
  GCharPtr decoded(g_uri_unescape_string(raw ? raw : "/", nullptr));
  std::string path = decoded ? decoded.get() : "";
  if (path.empty() || path == "/") path = "/index.html";
  const Asset* found = nullptr;
  for (const Asset& asset : assets)
    if (asset.path == path) found = &asset;
  finish_with(request, found);
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A child of this process that has not ended yet (a zombie has ended; another parent means the
// number went to a new process).
bool running_child(int pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return false;
  std::istringstream rest(stat.substr(end + 1));
  char state = 0;
  int parent = 0;
  rest >> state >> parent;
  return state != 'Z' && state != 'X' && parent == getpid();
}

}  // namespace

struct WebContexts::Entry {
  std::optional<std::filesystem::path> data_directory;
  GObjectPtr<WebKitWebContext> context;
};

WebContexts::WebContexts(std::span<const Asset> assets, std::shared_ptr<DownloadHandler> downloads)
    : assets_(assets), downloads_(std::move(downloads)) {}
WebContexts::~WebContexts() = default;

WebKitWebContext* WebContexts::get(const std::optional<std::filesystem::path>& data_directory) {
  for (auto& entry : entries_)
    if (entry->data_directory == data_directory) return entry->context.get();

  GObjectPtr<WebKitWebContext> context;
  if (data_directory) {
    // Everything the web view keeps (storage, cookies, cache) lives inside the data directory,
    // so it persists across runs and nothing of it lands elsewhere.
    const std::string data = data_directory->string();
    const std::string cache = (*data_directory / "cache").string();
    auto manager = adopt(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    const std::string cookies = (*data_directory / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager.get()), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    context = adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
  } else {
    context = adopt(webkit_web_context_new());
  }

  const std::string scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(
      context.get(), scheme.c_str(), serve_asset, new std::span<const Asset>(assets_),
      [](gpointer p) { delete static_cast<std::span<const Asset>*>(p); });
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context.get()), scheme.c_str());

  route_downloads(context.get(), downloads_);

  entries_.push_back(std::make_unique<Entry>(Entry{data_directory, std::move(context)}));
  return entries_.back()->context.get();
}

void WebContexts::clear() {
  entries_.clear();
}

std::vector<int> network_process_ids() {
  std::vector<int> pids;
  std::error_code error;
  // Children are listed under the thread that started them.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::istringstream children(read_text(task.path() / "children"));
    for (int pid = 0; children >> pid;) {
      const std::string command = read_text("/proc/" + std::to_string(pid) + "/cmdline");
      const std::string program = command.substr(0, command.find('\0'));
      if (std::filesystem::path(program).filename() == "WebKitNetworkProcess") pids.push_back(pid);
    }
  }
  return pids;
}

bool wait_for_exit(const std::vector<int>& pids, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::none_of(pids.begin(), pids.end(), running_child)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool software_rendering_only() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  int opcode = 0, event = 0, error = 0;
  // Mesa reaches the GPU only through one of the DRI extensions, NVIDIA's driver through its
  // own; without them GL is drawn by the CPU, and composited web pages then cost far more
  // memory and time than WebKit's own software path.
  for (const char* name : {"DRI3", "DRI2", "NV-GLX"})
    if (XQueryExtension(x, name, &opcode, &event, &error)) return false;
  return true;
#else
  return false;
#endif
}

}  // namespace shell::gtk
