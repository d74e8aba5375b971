// Desktop notifications through the notification service on the session bus
// (org.freedesktop.Notifications), without ever waiting on the bus. Internal to the GTK backend.
#pragma once

#include <functional>
#include <string>

#include "shell/result.h"

namespace shell::gtk {

struct NotificationRequest {
  std::string app_name;
  std::string title;
  std::string body;
  std::string icon;  // an icon name or a file path; empty: the service's own
};

// Main thread. Hands the notification to the service; `done` runs on the main thread with the
// outcome, a clear failure when no service answers within a few seconds.
void send_notification(const NotificationRequest& request, std::function<void(Status)> done);

// Main thread. The permission a page is told, by the Web's names: no desktop here asks the user,
// so it is "granted" when a notification service answers on the session bus within two seconds,
// and "denied" when there is no bus, no service, or one that stays silent.
void notification_permission(std::function<void(std::string)> done);

}  // namespace shell::gtk
