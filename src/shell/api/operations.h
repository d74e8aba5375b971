// The page API's modules on the host side: one table of operations, by the command name the shell's
// page script sends ("<module>|<operation>", such as "fs|read_file"). Internal to the GTK backend.
//
// How a call travels: the page script's namespace function (bridge.js) sends the command with one
// argument object; the bridge runs the access check (a module call needs the entry's page API
// switch) and hands the call to dispatch_operation on the main thread. That looks the name up
// here (an unknown one is rejected at once), parses the argument object on a worker, and runs
// the operation on the thread its entry names. What the operation returns answers the page's
// promise: a value fulfils it, an error rejects it with the error's text.
//
// Adding a module:
//   1. Write its operations in a file of its own (src/shell/api/<module>_module.cpp), each a
//      function `Result<nlohmann::json> op(OperationCall& call)`. Read every argument first,
//      through call.args (a missing or mistyped member rejects the call with a clear text before
//      anything is done), then act. Bytes travel as base64 text: Args::bytes reads them,
//      PageCall::resolve_bytes answers with bytes alone (held in memory, or a ByteSource such as
//      an open file, read a piece at a time as the page takes it), to_bytes_value puts them
//      inside a larger value, and the page script turns them into a Uint8Array.
//   2. Give the file a `void add_<module>_module(OperationTable& table)` that adds one entry per
//      operation, declare it below, and list it in page_api_modules() in operations.cpp, with what
//      the module lets go of when a page goes away if it keeps anything for pages.
//   3. An operation that answers later (it waits for a dialog, a process, the network) moves
//      call.call out and answers that PageCall when it is done, from any thread; what it returns
//      then is ignored.
//   4. Add the module's namespace to the page API object in bridge.js and its rows to the README's
//      table of operations. A unit test (page_operations_test) fails while bridge.js and this
//      table name different operations.
// Pure algorithms (scopes, path rules) belong in src/shell, where unit tests reach them without a
// display; the module file is the glue that calls them.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/backend.h"
#include "shell/bridge/transfers.h"
#include "shell/gtk/toolkit.h"
#include "shell/result.h"
#include "shell/shell.h"
#include "shell/sys/json_member.h"

namespace shell {
class EventHub;
}

namespace shell::gtk {

// The argument object of one call, with readers that reject a missing or mistyped member. A failed
// read throws ArgumentError, which the dispatcher turns into the call's rejection; it never leaves
// this module layer.
struct ArgumentError {
  std::string message;
};

class Args {
 public:
  explicit Args(nlohmann::json object) : object_(std::move(object)) {}
  // An object whose member `bytes_key` was left out of `object` and stays unparsed in `source`,
  // at `span`: bytes() decodes it from there, sparing a copy of many megabytes.
  Args(nlohmann::json object, std::string source, std::string_view bytes_key, StringSpan span)
      : object_(std::move(object)),
        source_(std::make_shared<const std::string>(std::move(source))),
        bytes_key_(bytes_key),
        bytes_span_(span) {}
  // An object whose member `bytes_key` the page sent apart from it, as `bytes`.
  Args(nlohmann::json object, std::string_view bytes_key, std::string bytes)
      : object_(std::move(object)), bytes_key_(bytes_key), given_bytes_(std::move(bytes)) {}

  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  // A text that names a file: it may not hold a NUL character, which no file name can.
  std::string path(std::string_view key) const;
  bool flag(std::string_view key) const;
  bool flag(std::string_view key, bool fallback) const;
  std::optional<bool> optional_flag(std::string_view key) const;
  double number(std::string_view key) const;
  std::optional<double> optional_number(std::string_view key) const;
  // A whole number within [low, high].
  int64_t integer(std::string_view key, int64_t low, int64_t high) const;
  std::optional<int64_t> optional_integer(std::string_view key, int64_t low, int64_t high) const;
  std::vector<std::string> texts(std::string_view key) const;
  // Base64 text, as the page script sends a Uint8Array.
  std::string bytes(std::string_view key) const;
  // The same, bytes that the page sent apart handed over without a copy; read them once.
  std::string take_bytes(std::string_view key);
  // Any JSON value, null when absent.
  const nlohmann::json& value(std::string_view key) const;
  // An object member, absent as an empty object.
  Args object(std::string_view key) const;

  const nlohmann::json& all() const { return object_; }

 private:
  const nlohmann::json* find(std::string_view key) const;
  [[noreturn]] void fail(std::string_view key, std::string_view why) const;

  nlohmann::json object_;
  std::shared_ptr<const std::string> source_;
  std::string bytes_key_;
  StringSpan bytes_span_;
  std::optional<std::string> given_bytes_;
};

// Bytes as the page script turns them into a Uint8Array: {"$bytes": "<base64>"}. A reply that is
// bytes alone goes with PageCall::resolve_bytes instead.
nlohmann::json to_bytes_value(std::string_view bytes);

// Any thread. An operation's answer when it has nothing to give: null, or the status's error.
Result<nlohmann::json> done(const Status& status);

struct OperationCall {
  PageCall call;      // the page's call: its window, its application handle, its answer
  Args args;          // the parsed argument object
  ButtonPress press;  // the last mouse press the calling page's view saw, at the time of the call
};

enum class RunOn {
  Main,    // touches GTK or WebKit: a window, a dialog, the clipboard
  Worker,  // anything that may block: files, processes, the network
};

// Where an operation that streams puts the bytes a page sends apart from its call, as they come.
// Used on worker threads, by one thread at a time. Let go before finish(), it undoes what it did.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // The next bytes, in order.
  virtual Status write(std::string_view bytes) = 0;
  // Every byte came: completes the work; what it gives answers the call.
  virtual Result<nlohmann::json> finish() = 0;
};

struct Operation {
  std::string name;  // "<module>|<operation>"
  RunOn run_on = RunOn::Worker;
  Result<nlohmann::json> (*run)(OperationCall& call) = nullptr;
  // The member that carries bytes (base64 text of up to many megabytes), if any: it is taken
  // from the argument text without parsing it into a JSON value.
  std::string_view bytes_member = {};
  // For an operation that takes long bytes as they come rather than whole: on a worker, reads
  // the arguments (all but the bytes member) and makes the sink for `byte_count` bytes. Short
  // bytes, inside the argument text, still go to `run`.
  Result<std::unique_ptr<ByteSink>> (*open_sink)(OperationCall& call,
                                                 std::size_t byte_count) = nullptr;
  // A wait for the next thing to hand the page (an event, a key press), which may take as long as
  // the user does: the page script never counts it among the calls it keeps under way. The page
  // script names these operations too (its longWaits); a unit test holds the two alike.
  bool long_wait = false;
};

using OperationTable = std::vector<Operation>;

// Each module adds its operations.
void add_shell_module(OperationTable& table);
void add_window_module(OperationTable& table);
void add_app_module(OperationTable& table);
void add_os_module(OperationTable& table);
void add_path_module(OperationTable& table);
void add_fs_module(OperationTable& table);
void add_http_module(OperationTable& table);

// The process module, and the shell module's programs (execute, spawn, write, kill).
void add_process_module(OperationTable& table);

// Any thread. Stops the programs that the page in the window labelled `window` started: the page
// went away, or its window did.
void stop_programs_of(Backend& backend, const std::string& window);

// Any thread. Adds a path the user picked in a dialog the page asked for to the file system
// module's scope for the rest of the run: a folder with everything below it (`with_contents`),
// or that one path.
void allow_picked_path(const AppHandle& app, std::string_view path, bool with_contents);
void add_dialog_module(OperationTable& table);
void add_notification_module(OperationTable& table);
void add_clipboard_module(OperationTable& table);
void add_global_shortcut_module(OperationTable& table);
void add_event_module(OperationTable& table);

// Any thread. Emits an event from the host: to the page of the window labelled `window_label`, or
// to the pages of every window when none is given. Each page that listens to `name` gets
// {event: name, windowLabel: null, payload}; a page that does not, or that has gone, gets nothing
// and nothing is kept for it. Fails, delivering nothing, when the name is not a valid event name
// (shell/api/events.h), the payload is larger than kMaxEventPayloadBytes as JSON, or no window has
// that label.
Status emit_event(const AppHandle& app, std::optional<std::string> window_label, std::string name,
                  nlohmann::json payload);

// The run's event hub, made on first use. Any thread.
EventHub& event_hub(Backend& backend);
// Main thread. Hands a window event to the listeners of that window's page, as the shell's own
// events: "orsel://resized" {width, height} (the inner size) and "orsel://moved" {x, y} (the
// outer position), both in physical pixels; "orsel://focus", "orsel://blur" and
// "orsel://close-requested" with a null payload; "orsel://scale-changed" {scaleFactor, width,
// height}. A close request goes on as it would without listeners: a page hears of it but cannot
// hold the window open.
void emit_window_event(Backend& backend, const WindowEvent& event);
// Any thread. The page of that window went away: what it listened to and what waited for it go.
void drop_page_events(Backend& backend, const std::string& window_label);

// Why a page went away.
enum class PageEnd {
  NewDocument,      // another document committed in its window
  WebProcessEnded,  // its web process ended; the window loads the page again
  WindowClosed,
};

// One module of the page API: its operations, and what it does when a page it keeps something
// for (listeners, programs, shortcuts) goes away.
struct PageApiModule {
  void (*add_operations)(OperationTable& table) = nullptr;
  // Main thread; none for a module that keeps nothing for a page.
  void (*page_gone)(Backend& backend, const std::string& window, PageEnd why) = nullptr;
};

// Every module of the page API.
std::span<const PageApiModule> page_api_modules();

// Every module's operations; built once, then read from any thread.
const OperationTable& operation_table();

// Main thread. The page in the window labelled `window` went away: each module lets go of what it
// keeps for it.
void page_went_away(Backend& backend, const std::string& window, PageEnd why);

// Main thread. Carries out a page API call that passed the access check, as described above.
void dispatch_operation(PageCall call, ButtonPress press);

// Main thread. For a call that passed the access check and whose `byte_count` bytes the page sends
// apart after it: when its operation streams, the receiver that opens the operation's sink and
// answers the call, which it takes out of `call`; none otherwise (the call then waits for all of
// its bytes and goes to dispatch_operation).
std::unique_ptr<ByteReceiver> streaming_receiver(PageCall& call, ButtonPress press,
                                                 std::size_t byte_count);

}  // namespace shell::gtk
