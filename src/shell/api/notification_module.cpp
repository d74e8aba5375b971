// The notification module: show a desktop notification, and the permission a page is told.
#include "shell/api/operations.h"
#include "shell/gtk/notifications.h"

namespace shell::gtk {
namespace {

using json = nlohmann::json;

Result<json> send(OperationCall& oc) {
  NotificationRequest request;
  request.app_name = oc.call.app().package_info().name;
  // A bare text is the title, as the Web's constructor takes it.
  if (oc.args.value("options").is_string()) {
    request.title = oc.args.text("options");
  } else {
    const Args options = oc.args.object("options");
    request.title = options.text("title");
    request.body = options.optional_text("body").value_or("");
    request.icon = options.optional_text("icon").value_or("");
  }
  auto call = std::make_shared<PageCall>(std::move(oc.call));
  send_notification(request, [call](const Status& shown) {
    if (shown)
      call->resolve(nullptr);
    else
      call->reject(shown.error().message);
  });
  return json(nullptr);
}

// Nobody is asked on this desktop: requesting the permission gives the answer a query gives.
Result<json> permission(OperationCall& oc) {
  auto call = std::make_shared<PageCall>(std::move(oc.call));
  notification_permission([call](const std::string& answer) { call->resolve(answer); });
  return json(nullptr);
}

}  // namespace

void add_notification_module(OperationTable& table) {
  table.push_back({"notification|send", RunOn::Main, send});
  table.push_back({"notification|permission", RunOn::Main, permission});
  table.push_back({"notification|request_permission", RunOn::Main, permission});
}

}  // namespace shell::gtk
