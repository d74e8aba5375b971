// A desktop notification service for the end-to-end tests: it owns org.freedesktop.Notifications
// on the session bus, appends each Notify call to a file as one JSON line, then starts the
// program it is given and serves the bus until that program ends, with its exit status.
//
//   orsel-test-notifications RECORD_FILE [--silent] -- PROGRAM [ARGS...]
//
// --silent owns the name but never answers, as a hung service would.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

// The interface main registers at /org/freedesktop/Notifications; on_call only ever sees these
// four methods, and the eight Notify in-arguments are the ones its g_variant_get format unpacks,
// in the same order.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// State shared by on_call and the child watch through their user-data pointer; it lives on main's
// stack, which outlasts the loop that runs both callbacks.
struct Recorder {
  std::string file;
  bool silent = false;
  // Id returned by each answered Notify, counting up from 1, so the first recorded notification
  // gets 1 and the second 2; the replaces-id a caller sends does not change it.
  unsigned next_id = 1;
  int exit_code = 0;
  GMainLoop* loop = nullptr;
};

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto& recorder = *static_cast<Recorder*>(data);
  if (recorder.silent) {
    // Every method is held this way, not only Notify, so in silent mode even GetServerInformation
    // never answers.
    g_object_ref(invocation);  // kept unanswered until the process ends
    return;
  }
  if (std::strcmp(method, "Notify") == 0) {
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    // The &s forms borrow strings from parameters for this call only; actions, hints and timeout
    // are matched but not kept, and replaces is read but not recorded.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                  nullptr, nullptr, nullptr);
    const nlohmann::json line = {{"app", app}, {"icon", icon}, {"title", summary}, {"body", body}};
    // Opened in append mode and closed again for each call, so the line is on disk before the
    // reply goes out; if the file cannot be opened the line is dropped and the call still
    // answered.
    if (FILE* out = std::fopen(recorder.file.c_str(), "a")) {
      std::fprintf(out, "%s\n", line.dump().c_str());
      std::fclose(out);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", recorder.next_id++));
  } else if (std::strcmp(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "recorder", "orsel tests", "1.0", "1.2"));
  } else if (std::strcmp(method, "GetCapabilities") == 0) {
    const char* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Recorder recorder;
  // at walks argv in order: record file, optional --silent, optional --; for "rec out.jsonl
  // --silent -- app -x" it stops at 4, on app.
  int at = 1;
  if (at < argc) recorder.file = argv[at++];
  if (at < argc && std::strcmp(argv[at], "--silent") == 0) recorder.silent = (++at, true);
  if (at < argc && std::strcmp(argv[at], "--") == 0) ++at;
  if (recorder.file.empty() || at >= argc) {
    std::fprintf(stderr, "usage: %s RECORD_FILE [--silent] -- PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 2;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                    &vtable, &recorder, nullptr, nullptr);
  // Owned before the program starts, so its first question finds the service.
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!owned) {
    std::fprintf(stderr, "cannot own the name: %s\n", error->message);
    return 2;
  }
  g_variant_unref(owned);

  // The child's argv is the tail of ours, with the null end g_spawn_async needs.
  std::vector<char*> child(argv + at, argv + argc);
  child.push_back(nullptr);
  GPid pid = 0;
  // DO_NOT_REAP_CHILD leaves the exit status for the child watch below to collect; SEARCH_PATH
  // lets PROGRAM be a bare name.
  if (!g_spawn_async(nullptr, child.data(), nullptr,
                     GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
                     &pid, &error)) {
    std::fprintf(stderr, "cannot start %s: %s\n", child[0], error->message);
    return 2;
  }
  recorder.loop = g_main_loop_new(nullptr, FALSE);
  g_child_watch_add(
      pid,
      [](GPid, int status, gpointer data) {
        auto& r = *static_cast<Recorder*>(data);
        // A death by signal becomes 128 plus the signal number, as shells report it: a child ended
        // by signal 15 gives 143.
        r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        g_main_loop_quit(r.loop);
      },
      &recorder);
  // Serves bus calls until the watch quits the loop when the child ends.
  g_main_loop_run(recorder.loop);
  return recorder.exit_code;
}
