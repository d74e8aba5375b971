#include "shell/api/operations.h"

#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shell/gtk/shortcuts.h"
#include "shell/sys/base64.h"

namespace shell::gtk {
namespace {

using json = nlohmann::json;

std::string quoted(std::string_view key) {
  return "`" + std::string(key) + "`";
}

// The table by name, for the main thread's look-up.
const std::unordered_map<std::string_view, const Operation*>& operation_index() {
  static const auto index = [] {
    std::unordered_map<std::string_view, const Operation*> map;
    for (const Operation& op : operation_table()) map.emplace(op.name, &op);
    return map;
  }();
  return index;
}

// What `step` of the operation gives; a rejected argument gives the reason. Anything else thrown is
// a fault of the operation: the page hears of it, the program goes on.
template <class Step>
auto guarded(const Operation& op, Step step) -> decltype(step()) {
  try {
    return step();
  } catch (const ArgumentError& e) {
    return Error{"invalid args for " + op.name + ": " + e.message};
  } catch (const std::bad_alloc&) {
    return Error{op.name + " failed: out of memory"};
  } catch (const std::exception& e) {
    return Error{op.name + " failed: " + e.what()};
  }
}

void answer(PageCall& call, const Result<json>& result) {
  if (result)
    call.resolve(result.value());
  else
    call.reject(result.error().message);
}

// Runs the operation and answers the call with what it gives.
void run_operation(const Operation& op, OperationCall& oc) {
  answer(oc.call, guarded(op, [&] { return op.run(oc); }));
}

// The argument object, or nothing when the text is not one. Bytes the page sent apart stand for
// the operation's bytes member; otherwise that member stays in the text when it is a plain
// string, and the rest is parsed with an empty string in its place.
std::optional<Args> parse_args(const Operation& op, std::string text,
                               std::optional<std::string> bytes) {
  if (bytes) {
    json object = json::parse(text, nullptr, false);
    if (!object.is_object()) return std::nullopt;
    return Args(std::move(object), op.bytes_member, std::move(*bytes));
  }
  if (!op.bytes_member.empty()) {
    if (auto span = plain_string_member(text, op.bytes_member)) {
      std::string rest;
      rest.reserve(text.size() - (span->end - span->begin));
      rest.append(text, 0, span->begin).append(text, span->end, std::string::npos);
      json object = json::parse(rest, nullptr, false);
      if (!object.is_object()) return std::nullopt;
      return Args(std::move(object), std::move(text), op.bytes_member, *span);
    }
  }
  json object = json::parse(text, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  return Args(std::move(object));
}

// Page calls that arrive in one run of the main loop, waiting to go to the workers together.
struct CallsForWorkers {
  std::vector<Task> tasks;
};

// Hands `task` to the workers once the main loop has taken the messages that arrived with it.
// Waking a worker is a system call that costs the main thread more than the rest of a small call,
// so the main thread wakes one for the whole run, which passes each call on as a task of its own
// (a call that blocks holds up no other). Main thread only.
void spawn_with_the_rest(const AppHandle& app, Task task) {
  const auto waiting =
      app.state_or_make<CallsForWorkers>([] { return std::make_shared<CallsForWorkers>(); });
  waiting->tasks.push_back(std::move(task));
  if (waiting->tasks.size() > 1) return;
  // When the loop has ended the calls go unanswered with the rest of the program.
  const bool posted = app.post([app, waiting] {
    std::vector<Task> tasks = std::exchange(waiting->tasks, {});
    if (tasks.size() == 1) {
      (void)app.spawn(std::move(tasks.front()));
      return;
    }
    (void)app.spawn([app, tasks = std::move(tasks)]() mutable {
      for (Task& t : tasks) (void)app.spawn(std::move(t));
    });
  });
  if (!posted) waiting->tasks.clear();
}

// A streaming operation's side of the bytes a page sends after its call: the steps run on the
// workers, one at a time.
class OperationReceiver final : public ByteReceiver {
 public:
  OperationReceiver(const Operation& op, PageCall call, ButtonPress press, std::size_t byte_count)
      : op_(op), call_(std::move(call)), press_(press), byte_count_(byte_count) {}

  Status open() override {
    std::optional<Args> parsed = parse_args(op_, call_->take_args_json(), std::nullopt);
    if (!parsed) return Error{"invalid args for " + op_.name + ": the arguments must be an object"};
    oc_.emplace(OperationCall{std::move(*call_), std::move(*parsed), press_});
    call_.reset();
    auto sink = guarded(op_, [&] { return op_.open_sink(*oc_, byte_count_); });
    if (!sink) return sink.error();
    sink_ = std::move(sink.value());
    return {};
  }

  Status take(std::string_view bytes) override {
    return guarded(op_, [&] { return sink_->write(bytes); });
  }

  void finish() override {
    const Result<json> result = guarded(op_, [&] { return sink_->finish(); });
    sink_.reset();
    answer(oc_->call, result);
  }

  void fail(const std::string& reason) override {
    sink_.reset();  // undone before the page hears of it
    (oc_ ? oc_->call : *call_).reject(reason);
  }

 private:
  const Operation& op_;
  std::optional<PageCall> call_;  // until the arguments are read
  ButtonPress press_;
  std::size_t byte_count_;
  std::optional<OperationCall> oc_;
  std::unique_ptr<ByteSink> sink_;
};

}  // namespace

// --- Args ----------------------------------------------------------------------------------------

const json* Args::find(std::string_view key) const {
  const auto it = object_.find(key);
  return it == object_.end() || it->is_null() ? nullptr : &*it;
}

void Args::fail(std::string_view key, std::string_view why) const {
  throw ArgumentError{quoted(key) + " " + std::string(why)};
}

std::optional<std::string> Args::optional_text(std::string_view key) const {
  const json* v = find(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) fail(key, "must be a string");
  return v->get<std::string>();
}

std::string Args::text(std::string_view key) const {
  auto v = optional_text(key);
  if (!v) fail(key, "is missing");
  return std::move(*v);
}

std::string Args::path(std::string_view key) const {
  std::string p = text(key);
  if (p.find('\0') != std::string::npos) fail(key, "holds a NUL character");
  if (p.empty()) fail(key, "is empty");
  return p;
}

std::optional<bool> Args::optional_flag(std::string_view key) const {
  const json* v = find(key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) fail(key, "must be true or false");
  return v->get<bool>();
}

bool Args::flag(std::string_view key) const {
  auto v = optional_flag(key);
  if (!v) fail(key, "is missing");
  return *v;
}

bool Args::flag(std::string_view key, bool fallback) const {
  return optional_flag(key).value_or(fallback);
}

std::optional<double> Args::optional_number(std::string_view key) const {
  const json* v = find(key);
  if (!v) return std::nullopt;
  if (!v->is_number()) fail(key, "must be a number");
  const double d = v->get<double>();
  if (!std::isfinite(d)) fail(key, "must be a finite number");
  return d;
}

double Args::number(std::string_view key) const {
  auto v = optional_number(key);
  if (!v) fail(key, "is missing");
  return *v;
}

std::optional<int64_t> Args::optional_integer(std::string_view key, int64_t low,
                                              int64_t high) const {
  const auto d = optional_number(key);
  if (!d) return std::nullopt;
  if (*d != std::floor(*d) || *d < static_cast<double>(low) || *d > static_cast<double>(high))
    fail(key, "must be a whole number from " + std::to_string(low) + " to " + std::to_string(high));
  return static_cast<int64_t>(*d);
}

int64_t Args::integer(std::string_view key, int64_t low, int64_t high) const {
  auto v = optional_integer(key, low, high);
  if (!v) fail(key, "is missing");
  return *v;
}

std::vector<std::string> Args::texts(std::string_view key) const {
  const json* v = find(key);
  if (!v) return {};
  if (!v->is_array()) fail(key, "must be a list of strings");
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const json& item : *v) {
    if (!item.is_string()) fail(key, "must be a list of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string Args::take_bytes(std::string_view key) {
  if (given_bytes_ && key == bytes_key_) return *std::exchange(given_bytes_, std::nullopt);
  return bytes(key);
}

std::string Args::bytes(std::string_view key) const {
  if (given_bytes_ && key == bytes_key_) return *given_bytes_;
  if (source_ && key == bytes_key_) {
    auto decoded = base64_decode(std::string_view(*source_).substr(
        bytes_span_.begin, bytes_span_.end - bytes_span_.begin));
    if (!decoded) fail(key, "must be bytes (a Uint8Array): not base64");
    return std::move(*decoded);
  }
  const json* v = find(key);
  if (!v) fail(key, "is missing");
  if (!v->is_string()) fail(key, "must be bytes (a Uint8Array)");
  auto decoded = base64_decode(v->get_ref<const std::string&>());
  if (!decoded) fail(key, "must be bytes (a Uint8Array): not base64");
  return std::move(*decoded);
}

const json& Args::value(std::string_view key) const {
  static const json null;
  const json* v = find(key);
  return v ? *v : null;
}

Args Args::object(std::string_view key) const {
  const json* v = find(key);
  if (!v) return Args(json::object());
  if (!v->is_object()) fail(key, "must be an object");
  return Args(*v);
}

Result<json> done(const Status& status) {
  if (!status) return status.error();
  return json(nullptr);
}

json to_bytes_value(std::string_view bytes) {
  return json{{"$bytes", base64_encode(bytes)}};
}

// --- the table -----------------------------------------------------------------------------------

namespace {

// A page's global shortcuts go with its document. A page whose web process ended keeps them until
// the window's next document commits.
void release_shortcuts(Backend& backend, const std::string& window, PageEnd why) {
  if (why != PageEnd::WebProcessEnded) global_shortcuts(backend).unregister_all(window);
}

void drop_events(Backend& backend, const std::string& window, PageEnd) {
  drop_page_events(backend, window);
}

void stop_programs(Backend& backend, const std::string& window, PageEnd) {
  stop_programs_of(backend, window);
}

// In the order a going page is let go of: its shortcuts and listeners first, so that nothing
// the stopped programs say is queued for it.
constexpr PageApiModule kModules[] = {
    {add_shell_module},
    {add_window_module},
    {add_app_module},
    {add_os_module},
    {add_path_module},
    {add_fs_module},
    {add_http_module},
    {add_dialog_module},
    {add_notification_module},
    {add_clipboard_module},
    {add_global_shortcut_module, release_shortcuts},
    {add_event_module, drop_events},
    {add_process_module, stop_programs},
};

}  // namespace

std::span<const PageApiModule> page_api_modules() {
  return kModules;
}

const OperationTable& operation_table() {
  static const OperationTable table = [] {
    OperationTable t;
    for (const PageApiModule& module : page_api_modules()) module.add_operations(t);
    return t;
  }();
  return table;
}

void page_went_away(Backend& backend, const std::string& window, PageEnd why) {
  for (const PageApiModule& module : page_api_modules())
    if (module.page_gone) module.page_gone(backend, window, why);
}

void dispatch_operation(PageCall call, ButtonPress press) {
  const auto& index = operation_index();
  const auto found = index.find(call.command());
  if (found == index.end()) return call.reject("unknown operation " + call.command());
  const Operation& op = *found->second;
  const AppHandle app = call.app();
  // The argument text is parsed on a worker: the main thread never parses one.
  spawn_with_the_rest(app, [call = std::move(call), &op, press]() mutable {
    std::optional<std::string> bytes = call.take_bytes();
    if (bytes && op.bytes_member.empty())
      return call.reject("invalid args for " + op.name + ": it takes no bytes");
    std::optional<Args> parsed = parse_args(op, call.take_args_json(), std::move(bytes));
    if (!parsed)
      return call.reject("invalid args for " + op.name + ": the arguments must be an object");
    OperationCall oc{std::move(call), std::move(*parsed), press};
    if (op.run_on == RunOn::Worker) return run_operation(op, oc);
    const AppHandle a = oc.call.app();
    // When the loop has ended the call goes unanswered with the rest of the program.
    (void)a.post([oc = std::move(oc), &op]() mutable { run_operation(op, oc); });
  });
}

std::unique_ptr<ByteReceiver> streaming_receiver(PageCall& call, ButtonPress press,
                                                 std::size_t byte_count) {
  const auto& index = operation_index();
  const auto found = index.find(call.command());
  if (found == index.end() || !found->second->open_sink) return nullptr;
  return std::make_unique<OperationReceiver>(*found->second, std::move(call), press, byte_count);
}

}  // namespace shell::gtk
