// Large static files that the engine was about to download, handed to the application instead:
// the engine reads a download in small pieces and writes each through a worker before it reads
// the next, so a file of hundreds of megabytes comes at a fraction of the network's pace.
#include "shell/refetch.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/backend.h"

namespace shell::gtk {
namespace {

std::string text_or_empty(const char* text) {
  return text ? text : "";
}

std::string header(SoupMessageHeaders* headers, const char* name) {
  return headers ? text_or_empty(soup_message_headers_get_one(headers, name)) : std::string();
}

}  // namespace

std::optional<RefetchableDownload> refetchable(WebKitWebView* view,
                                               WebKitResponsePolicyDecision* decision,
                                               WindowPtr window) {
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(decision);
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  if (!request || !response) return std::nullopt;
  SoupMessageHeaders* answer = webkit_uri_response_get_http_headers(response);
  const std::string url = text_or_empty(webkit_uri_response_get_uri(response));
  const std::string method = text_or_empty(webkit_uri_request_get_http_method(request));
  const std::string ranges = header(answer, "Accept-Ranges");
  const auto length = static_cast<int64_t>(webkit_uri_response_get_content_length(response));
  const int status = static_cast<int>(webkit_uri_response_get_status_code(response));
  if (!can_fetch_again({method, url, status, length > 0 ? length : -1, ranges}))
    return std::nullopt;

  RefetchableDownload refetch;
  refetch.download.url = url;
  refetch.download.status = status;
  refetch.download.content_disposition = header(answer, "Content-Disposition");
  refetch.download.window = std::move(window);
  if (WebKitSettings* settings = webkit_web_view_get_settings(view))
    refetch.user_agent = text_or_empty(webkit_settings_get_user_agent(settings));
  refetch.referrer = header(webkit_uri_request_get_http_headers(request), "Referer");
  return refetch;
}

}  // namespace shell::gtk
