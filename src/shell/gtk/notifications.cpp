/*
 * Asks the session bus's notification service for things without ever blocking. call_service packs
 * the method, its parameters, the reply type, the timeout and the callback into a heap BusCall,
 * then asks for the session bus asynchronously. on_bus sends the method call, and on_reply hands
 * the answer to `done`. The BusCall travels as the callbacks' user data, and on each path exactly
 * one callback deletes it. send_notification builds the parameters for Notify and turns the reply
 * into a Status; notification_permission counts any reply to GetServerInformation as "granted".
 */
#include "shell/gtk/notifications.h"

#include <gio/gio.h>

#include <memory>

#include "shell/gtk/gobject.h"

namespace shell::gtk {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// Both timeouts are in milliseconds and go straight to g_dbus_connection_call, so a silent service
// ends the call with an error rather than leaving it waiting.
constexpr int kPermissionTimeoutMs = 2000;
constexpr int kNotifyTimeoutMs = 5000;

struct GVariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// One method call on the service, from getting the bus to the answer. `done` gets the answer,
// or null and the reason.
struct BusCall {
  std::string method;
  GVariantPtr parameters;  // sunk, so that it survives until the bus is there
  const GVariantType* reply_type = nullptr;
  int timeout_ms = 0;
  std::function<void(GVariantPtr, std::string)> done;
};

// Takes the BusCall back, so it is freed once `done` returns. A null reply means the call failed
// and `error` holds the reason; a reply goes with an empty reason.
void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<BusCall> call(static_cast<BusCall*>(data));
  GErrorPtr error;
  GVariantPtr reply(
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, ErrorOut(error)));
  call->done(std::move(reply), reply ? std::string() : message_of(error));
}

// The first step: hands the BusCall on to the method call, or ends it when there is no session
// bus.
void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<BusCall> call(static_cast<BusCall*>(data));
  GErrorPtr error;
  auto bus = adopt(g_bus_get_finish(result, ErrorOut(error)));
  if (!bus) return call->done(nullptr, "no session bus: " + message_of(error));
  // From here on_reply owns the BusCall through the call's user data. `bus` still drops this
  // function's own reference when it goes out of scope.
  BusCall* raw = call.release();
  g_dbus_connection_call(bus.get(), kService, kPath, kService, raw->method.c_str(),
                         raw->parameters.get(), raw->reply_type, G_DBUS_CALL_FLAGS_NONE,
                         raw->timeout_ms, nullptr, on_reply, raw);
}

void call_service(std::string method, GVariant* parameters, const GVariantType* reply_type,
                  int timeout_ms, std::function<void(GVariantPtr, std::string)> done) {
  auto call = std::make_unique<BusCall>();
  call->method = std::move(method);
  // Sinks the floating reference that g_variant_new returns, so the BusCall owns the parameters.
  // Null means a method without parameters, as with GetServerInformation.
  if (parameters) call->parameters.reset(g_variant_ref_sink(parameters));
  call->reply_type = reply_type;
  call->timeout_ms = timeout_ms;
  call->done = std::move(done);
  // Ownership goes with the user data; on_bus takes it back.
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, call.release());
}

}  // namespace

void send_notification(const NotificationRequest& request, std::function<void(Status)> done) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The builders stay empty, so the notification has no actions and no hints. The 0 replaces no
  // earlier notification, and the -1 leaves the expiry to the service.
  GVariant* parameters =
      g_variant_new("(susssasa{sv}i)", request.app_name.c_str(), 0u, request.icon.c_str(),
                    request.title.c_str(), request.body.c_str(), &actions, &hints, -1);
  // The reply is the new notification's id in a (u). Only its presence counts.
  call_service("Notify", parameters, G_VARIANT_TYPE("(u)"), kNotifyTimeoutMs,
               [done = std::move(done)](GVariantPtr reply, const std::string& why) {
                 if (reply)
                   done({});
                 else
                   done(Status::fail("the desktop's notification service did not show it: " + why));
               });
}

void notification_permission(std::function<void(std::string)> done) {
  // The reason for a failure is dropped: no bus, no service and a timeout all read as "denied".
  call_service("GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"), kPermissionTimeoutMs,
               [done = std::move(done)](GVariantPtr reply, const std::string&) {
                 done(reply ? "granted" : "denied");
               });
}

}  // namespace shell::gtk
