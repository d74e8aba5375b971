/*
 * Implements the shell's public types as thin layers over the backend. AppHandle passes each call
 * on to its Backend, which also keeps one shared object per type under a mutex. WindowBuilder and
 * Builder only gather settings, handed over at build() or when the application runs. PageCall owns
 * a one-shot Replier: the first resolve or reject moves it out and answers the page, and any later
 * call finds it empty and does nothing.
 */
#include "shell/shell.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "shell/backend.h"
#include "shell/bridge/byte_source.h"
#include "shell/sys/base64.h"

namespace shell {

// --- Backend state -------------------------------------------------------------------------------

std::shared_ptr<void> Backend::find_state(std::type_index type) const {
  // The lock lets any thread look up or store state.
  std::lock_guard lock(state_mutex_);
  auto it = state_.find(type);
  // Null when nothing was ever stored for this type.
  return it == state_.end() ? nullptr : it->second;
}

void Backend::put_state(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(state_mutex_);
  // A second put for the same type replaces the first value.
  state_[type] = std::move(value);
}

std::shared_ptr<void> Backend::find_or_put_state(
    std::type_index type, const std::function<std::shared_ptr<void>()>& make) {
  std::lock_guard lock(state_mutex_);
  // operator[] inserts an empty pointer when the type is absent; if make returns null the slot
  // stays empty and the next call runs make again.
  auto& slot = state_[type];
  // make runs while the lock is held, so concurrent callers share one value, and make must not
  // call back into these state functions because the mutex is not recursive.
  if (!slot) slot = make();
  return slot;
}

// --- AppHandle -----------------------------------------------------------------------------------

WindowPtr AppHandle::get_window(std::string_view label) const {
  return backend_->get_window(label);
}
std::vector<WindowPtr> AppHandle::windows() const {
  return backend_->windows();
}
bool AppHandle::post(Task work) const {
  return backend_->post(std::move(work));
}
bool AppHandle::spawn(Task task) const {
  return backend_->spawn(std::move(task));
}
const Context& AppHandle::context() const {
  return backend_->context();
}
Status AppHandle::register_global_shortcut(std::string_view accelerator,
                                           std::function<void()> handler) const {
  return backend_->register_global_shortcut(accelerator, std::move(handler));
}
void AppHandle::exit_process(int code) const {
  backend_->exit_process(code);
  std::abort();  // GCC does not carry [[noreturn]] through the virtual call
}
std::shared_ptr<void> AppHandle::find_state(std::type_index type) const {
  return backend_->find_state(type);
}
void AppHandle::put_state(std::type_index type, std::shared_ptr<void> value) const {
  backend_->put_state(type, std::move(value));
}
std::shared_ptr<void> AppHandle::find_or_put_state(
    std::type_index type, const std::function<std::shared_ptr<void>()>& make) const {
  return backend_->find_or_put_state(type, make);
}

// --- WindowBuilder -------------------------------------------------------------------------------

WindowBuilder::WindowBuilder(AppHandle app, std::string label, std::string url)
    : app_(std::move(app)) {
  // Every other option keeps its default until a setter changes it.
  options_.label = std::move(label);
  options_.url = std::move(url);
}

WindowBuilder& WindowBuilder::title(std::string title) {
  options_.title = std::move(title);
  return *this;
}
WindowBuilder& WindowBuilder::user_agent(std::string user_agent) {
  options_.user_agent = std::move(user_agent);
  return *this;
}
WindowBuilder& WindowBuilder::fullscreen(bool on) {
  options_.fullscreen = on;
  return *this;
}
WindowBuilder& WindowBuilder::resizable(bool on) {
  options_.resizable = on;
  return *this;
}
WindowBuilder& WindowBuilder::visible(bool on) {
  options_.visible = on;
  return *this;
}
WindowBuilder& WindowBuilder::inner_size(double width, double height) {
  options_.inner_size = LogicalSize{width, height};
  return *this;
}
WindowBuilder& WindowBuilder::position(double x, double y) {
  options_.position = LogicalPosition{x, y};
  return *this;
}
WindowBuilder& WindowBuilder::decorations(bool on) {
  options_.decorations = on;
  return *this;
}
WindowBuilder& WindowBuilder::file_drop_enabled(bool on) {
  options_.file_drop = on;
  return *this;
}
WindowBuilder& WindowBuilder::always_on_top(bool on) {
  options_.always_on_top = on;
  return *this;
}
WindowBuilder& WindowBuilder::initialization_script(std::string script) {
  // Scripts accumulate in call order rather than replacing one another.
  options_.initialization_scripts.push_back(std::move(script));
  return *this;
}
WindowBuilder& WindowBuilder::data_directory(std::filesystem::path path) {
  options_.data_directory = std::move(path);
  return *this;
}

Result<WindowPtr> WindowBuilder::build() {
  // Each call hands the options gathered so far to the backend.
  return app_.backend().create_window(options_);
}

// --- PageCall ------------------------------------------------------------------------------------

PageCall::PageCall(std::string command, std::string page_url, std::string args_json,
                   WindowPtr window, AppHandle app, std::unique_ptr<detail::Replier> replier)
    : command_(std::move(command)),
      page_url_(std::move(page_url)),
      args_json_(std::move(args_json)),
      window_(std::move(window)),
      app_(std::move(app)),
      replier_(std::move(replier)) {}

PageCall::PageCall(PageCall&&) noexcept = default;
PageCall& PageCall::operator=(PageCall&&) noexcept = default;
PageCall::~PageCall() = default;

namespace {
// Texts in a reply may come from outside (an address, a file name, a system message); a byte
// that is not UTF-8 becomes U+FFFD instead of throwing on whatever thread replies.
std::string reply_json(const nlohmann::json& value) {
  // An indent of -1 gives compact output, and ensure_ascii false keeps non-ASCII text as UTF-8
  // instead of escapes.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

void PageCall::resolve(const nlohmann::json& value) {
  // Moving replier_ out leaves it empty, so only the first resolve, resolve_text, resolve_bytes or
  // reject reaches the page.
  if (auto r = std::move(replier_)) r->reply(true, reply_json(value));
}

void PageCall::resolve_text(std::string json_text) {
  if (auto r = std::move(replier_)) r->reply(true, std::move(json_text));
}

void PageCall::resolve_bytes(std::string bytes) {
  if (auto r = std::move(replier_)) r->reply_bytes(std::move(bytes));
}

void PageCall::resolve_bytes(std::shared_ptr<const ByteSource> source) {
  if (auto r = std::move(replier_)) r->reply_source(std::move(source));
}

void detail::Replier::reply_bytes(std::string bytes) {
  reply(true, bytes_value_text(bytes));
}

void detail::Replier::reply_source(std::shared_ptr<const ByteSource> source) {
  // The whole source is read before anything is sent; if reading fails, the page gets a rejection
  // carrying the error message as a JSON string.
  auto bytes = read_all(*source);
  if (bytes)
    reply_bytes(std::move(bytes).value());
  else
    reply(false, reply_json(bytes.error().message));
}

void PageCall::reject(const nlohmann::json& value) {
  if (auto r = std::move(replier_)) r->reply(false, reply_json(value));
}

void Plugin::command(std::string_view command, PageCall call) {
  // A plugin passes every command it does not handle to this default, as the window state plugin
  // does.
  call.reject("unknown plugin command " + std::string(command));
}

// --- Builder -------------------------------------------------------------------------------------

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::tray(Tray tray, TrayHandler handler) {
  // A second call replaces the tray and its handler, while plugins and window event handlers
  // accumulate.
  parts_->tray = std::move(tray);
  parts_->tray_handler = std::move(handler);
  return *this;
}
Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  // Plugins are kept in the order they were added.
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::on_page_command(PageCommandHandler handler) {
  // Only one page command handler is kept, so a later call replaces the earlier one.
  parts_->page_command = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHandler handler) {
  parts_->setup = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  // Each call adds another handler; none replaces an earlier one.
  parts_->window_event_handlers.push_back(std::move(handler));
  return *this;
}
Builder& Builder::on_engine_download(std::shared_ptr<DownloadHandler> handler) {
  // A later call replaces the previous download handler.
  parts_->download_handler = std::move(handler);
  return *this;
}

}  // namespace shell
