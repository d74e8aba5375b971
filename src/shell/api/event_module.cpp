// The event module: pages listen to event names and emit events to every window or to one; the
// host emits its own (window events, a program's output) through emit_event. Delivery is the
// page's long-open "event|next" call (see shell/api/events.h).
#include <string>
#include <utility>

#include "shell/api/events.h"
#include "shell/api/operations.h"
#include "shell/backend.h"

namespace shell::gtk {
namespace {

using json = nlohmann::json;

// Quotes a label as a JSON string for error texts; invalid UTF-8 is replaced rather than thrown
// on.
std::string json_text(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// A page is named by its window's label, which keys listening, delivery and an event's source.
const std::string& page_of(const OperationCall& oc) {
  return oc.call.window()->label();
}

// An invalid name throws ArgumentError with check_event_name's text, so each operation below fails
// before it reaches the hub.
std::string event_name(const OperationCall& oc) {
  std::string name = oc.args.text("event");
  if (auto checked = check_event_name(name); !checked) throw ArgumentError{checked.error().message};
  return name;
}

// The name a page may emit under: a valid one that is not the shell's own.
std::string emitted_name(const OperationCall& oc) {
  std::string name = event_name(oc);
  if (std::string_view(name).starts_with(kShellEventPrefix))
    throw ArgumentError{"event names beginning with " + std::string(kShellEventPrefix) +
                        " are the shell's own; a page cannot emit them"};
  return name;
}

// The size is measured on compact JSON text, with invalid UTF-8 replaced instead of thrown on;
// shifting the limit right by 20 divides it by 1048576, so the message shows whole MiB, rounded
// down.
Status check_payload(const json& payload) {
  if (payload.dump(-1, ' ', false, json::error_handler_t::replace).size() > kMaxEventPayloadBytes)
    return Status::fail("the event payload is larger than " +
                        std::to_string(kMaxEventPayloadBytes >> 20) + " MiB as JSON");
  return {};
}

Result<json> listen(OperationCall& oc) {
  const std::string name = event_name(oc);
  // Listening can fail with the hub's own status, while unlisten below reports nothing.
  if (auto s = event_hub(oc.call.app().backend()).listen(page_of(oc), name); !s) return s.error();
  return json(nullptr);
}

Result<json> unlisten(OperationCall& oc) {
  const std::string name = event_name(oc);
  event_hub(oc.call.app().backend()).unlisten(page_of(oc), name);
  return json(nullptr);
}

// Answered with the events queued for the page, or null once it listens to nothing.
Result<json> next(OperationCall& oc) {
  EventHub& hub = event_hub(oc.call.app().backend());
  // The callback holds the call until the hub answers for the page; the label is read through the
  // moved call.
  auto call = std::make_shared<PageCall>(std::move(oc.call));
  hub.next(call->window()->label(), [call](json answer) { call->resolve(answer); });
  return json(nullptr);
}

Result<json> emit(OperationCall& oc) {
  std::string name = emitted_name(oc);
  // The sending page's label travels with the event as its source.
  Event event{std::move(name), page_of(oc), oc.args.value("payload")};
  // The payload is checked before delivery, so no listener receives an oversized event.
  if (auto s = check_payload(event.payload); !s) return s.error();
  event_hub(oc.call.app().backend()).deliver_to_all(event);
  return json(nullptr);
}

Result<json> emit_to(OperationCall& oc) {
  const std::string label = oc.args.text("label");
  std::string name = emitted_name(oc);
  Event event{std::move(name), page_of(oc), oc.args.value("payload")};
  if (auto s = check_payload(event.payload); !s) return s.error();
  // The name and payload are checked first; an unknown target label then fails with the label
  // quoted, and nothing is delivered.
  if (!oc.call.app().get_window(label)) return Error{"no window is labelled " + json_text(label)};
  event_hub(oc.call.app().backend()).deliver(label, event);
  return json(nullptr);
}

}  // namespace

// There is one EventHub per backend, made on first use and found again under its type; the cast
// holds because only an EventHub is put under typeid(EventHub).
EventHub& event_hub(Backend& backend) {
  auto held =
      backend.find_or_put_state(typeid(EventHub), [] { return std::make_shared<EventHub>(); });
  return *static_cast<EventHub*>(held.get());
}

// Host events skip the shell-prefix check that pages face, so they may use names beginning with
// kShellEventPrefix, and they carry no source page.
Status emit_event(const AppHandle& app, std::optional<std::string> window_label, std::string name,
                  nlohmann::json payload) {
  if (auto checked = check_event_name(name); !checked) return checked;
  if (auto s = check_payload(payload); !s) return s;
  EventHub& hub = event_hub(app.backend());
  if (!window_label) {
    hub.deliver_to_all(Event{std::move(name), std::nullopt, std::move(payload)});
    return {};
  }
  if (!app.get_window(*window_label))
    return Status::fail("no window is labelled " + json_text(*window_label));
  hub.deliver(*window_label, Event{std::move(name), std::nullopt, std::move(payload)});
  return {};
}

// Maps window event kinds to shell event names delivered to that window's own page, with the
// window as source; an event without a window, and the kinds listed last, send nothing.
void emit_window_event(Backend& backend, const WindowEvent& event) {
  if (!event.window) return;
  const char* name = nullptr;
  json payload;
  switch (event.kind) {
    case WindowEventKind::Resized:
      name = "orsel://resized";
      payload = {{"width", event.size.width}, {"height", event.size.height}};
      break;
    case WindowEventKind::Moved:
      name = "orsel://moved";
      payload = {{"x", event.position.x}, {"y", event.position.y}};
      break;
    case WindowEventKind::Focused:
      // Gaining and losing focus are two names, both with no payload.
      name = event.focused ? "orsel://focus" : "orsel://blur";
      break;
    case WindowEventKind::CloseRequested:
      name = "orsel://close-requested";
      break;
    case WindowEventKind::ScaleFactorChanged: {
      name = "orsel://scale-changed";
      payload = {{"scaleFactor", event.scale_factor}};
      // Width and height are added only when the inner size can be read; the event goes out
      // without them otherwise.
      if (auto size = event.window->inner_size()) {
        payload["width"] = size.value().width;
        payload["height"] = size.value().height;
      }
      break;
    }
    case WindowEventKind::Destroyed:
    case WindowEventKind::FileDrop:
    case WindowEventKind::ThemeChanged:
      return;
  }
  const std::string& label = event.window->label();
  event_hub(backend).deliver(label, Event{name, label, std::move(payload)});
}

void drop_page_events(Backend& backend, const std::string& window_label) {
  event_hub(backend).drop_page(window_label);
}

void add_event_module(OperationTable& table) {
  table.push_back({"event|listen", RunOn::Worker, listen});
  table.push_back({"event|unlisten", RunOn::Worker, unlisten});
  // long_wait is set on the entry just pushed, marking next as the call that stays open.
  table.push_back({"event|next", RunOn::Worker, next});
  table.back().long_wait = true;
  table.push_back({"event|emit", RunOn::Worker, emit});
  table.push_back({"event|emit_to", RunOn::Worker, emit_to});
}

}  // namespace shell::gtk
