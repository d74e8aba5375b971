// The web engine's own downloads, handed to the application's download handler: it names the
// file the engine writes and hears how each download ended.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/backend.h"
#include "shell/gtk/gobject.h"

namespace shell::gtk {
namespace {

constexpr char kWindowKey[] = "orsel-window";
constexpr char kDownloadKey[] = "orsel-download";
constexpr char kHandlerKey[] = "orsel-download-handler";
constexpr char kRequestKey[] = "orsel-request";

// One download's standing, kept on the WebKitDownload and released with it.
struct Tracked {
  std::shared_ptr<DownloadHandler> handler;
  std::function<Status(Status)> finished;  // set once the handler has given a destination
  std::optional<std::string> error;        // the engine's failure, reported at its "finished"
  bool decided = false;                    // the handler has seen the download
};

// A download the application asked a web view for (start_download): the name it gives and who
// hears how it ended. Kept on the WebKitDownload.
struct Request {
  std::string name;
  MoveOnlyFunction<void(Status)> done;
};

// Tells the download's requester, if any, how it ended; only the first outcome counts.
void answer_request(WebKitDownload* download, Status outcome) {
  auto* request = static_cast<Request*>(g_object_get_data(G_OBJECT(download), kRequestKey));
  if (!request || !request->done) return;
  auto done = std::move(request->done);
  request->done = nullptr;
  done(std::move(outcome));
}

// The downloads that have started and not finished yet, for the end of the process. Main thread.
std::vector<GObjectPtr<WebKitDownload>>& running() {
  static auto* downloads = new std::vector<GObjectPtr<WebKitDownload>>();
  return *downloads;
}

std::string text_or_empty(const char* text) {
  return text ? text : "";
}

// WebKit keeps a header's value as Latin-1 text and hands it out encoded in UTF-8, so a name that
// the server sent in raw UTF-8 comes out widened, byte by byte ("r\u00c3\u00a9sum\u00c3\u00a9"
// for "r\u00e9sum\u00e9"). The bytes as they were sent are read back from it; a value with a
// character above U+00FF was not widened and stays as it is.
std::string header_bytes(const char* value) {
  const std::string_view text = value ? value : "";
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      bytes += text[i];
    } else if ((b == 0xC2 || b == 0xC3) && i + 1 < text.size()) {
      bytes +=
          static_cast<char>(((b & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
    } else {
      return std::string(text);
    }
  }
  return bytes;
}

EngineDownload describe(WebKitDownload* download, const char* suggested_name) {
  EngineDownload d;
  d.suggested_name = text_or_empty(suggested_name);
  if (auto* request = static_cast<Request*>(g_object_get_data(G_OBJECT(download), kRequestKey)))
    d.suggested_name = request->name;
  if (WebKitURIRequest* request = webkit_download_get_request(download))
    d.url = text_or_empty(webkit_uri_request_get_uri(request));
  if (WebKitURIResponse* response = webkit_download_get_response(download)) {
    if (const char* uri = webkit_uri_response_get_uri(response); uri && *uri) d.url = uri;
    d.status = static_cast<int>(webkit_uri_response_get_status_code(response));
    if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response))
      d.content_disposition =
          header_bytes(soup_message_headers_get_one(headers, "Content-Disposition"));
  }
  if (WebKitWebView* view = webkit_download_get_web_view(download)) {
    auto* window =
        static_cast<std::weak_ptr<Window>*>(g_object_get_data(G_OBJECT(view), kWindowKey));
    if (window) d.window = window->lock();
  }
  return d;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer data) {
  auto* tracked = static_cast<Tracked*>(data);
  tracked->decided = true;
  if (!tracked->handler) {
    answer_request(download, Status::fail("no handler takes the web view's downloads"));
    webkit_download_cancel(download);
    return TRUE;
  }
  auto destination = tracked->handler->decide(describe(download, suggested_name));
  if (!destination) {
    answer_request(download, destination.error());
    webkit_download_cancel(download);
    return TRUE;
  }
  GErrorPtr error;
  GCharPtr uri(g_filename_to_uri(destination.value().file.c_str(), nullptr, ErrorOut(error)));
  if (!uri) {
    // Reported as the engine's own failure, through "failed" and "finished".
    tracked->error = "cannot write " + destination.value().file.string() + ": " + message_of(error);
    tracked->finished = std::move(destination.value().finished);
    webkit_download_cancel(download);
    return TRUE;
  }
  tracked->finished = std::move(destination.value().finished);
  // The file is the handler's to choose, in a place of its own; the engine may replace it there.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

void on_failed(WebKitDownload* download, GError* error, gpointer data) {
  auto* tracked = static_cast<Tracked*>(data);
  // WebKit leaves some messages empty (a blob address that names nothing): its error code says it.
  std::string why = "the download failed";
  if (error && error->message && *error->message)
    why = error->message;
  else if (error)
    why = std::string("the web engine's download failed (") + g_quark_to_string(error->domain) +
          " error " + std::to_string(error->code) + ")";
  if (tracked->finished) {
    if (!tracked->error) tracked->error = why;
  } else if (!tracked->decided) {
    tracked->decided = true;
    if (tracked->handler) tracked->handler->failed_without_answer(describe(download, nullptr), why);
    answer_request(download, Status::fail(why));
  }
}

void on_finished(WebKitDownload* download, gpointer data) {
  std::erase_if(running(), [download](const auto& d) { return d.get() == download; });
  auto* tracked = static_cast<Tracked*>(data);
  if (!tracked->finished) {
    answer_request(download, Status::fail(tracked->error.value_or("the download was cancelled")));
    return;
  }
  auto finished = std::move(tracked->finished);
  tracked->finished = nullptr;
  answer_request(download, finished(tracked->error ? Status::fail(*tracked->error) : Status{}));
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* tracked = new Tracked{*static_cast<std::shared_ptr<DownloadHandler>*>(data), nullptr,
                              std::nullopt, false};
  g_object_set_data_full(G_OBJECT(download), kDownloadKey, tracked,
                         [](gpointer p) { delete static_cast<Tracked*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), tracked);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), tracked);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), tracked);
  running().push_back(retain(download));
}

}  // namespace

void route_downloads(WebKitWebContext* context, std::shared_ptr<DownloadHandler> handler) {
  // The views of the context hand it the answers it fetches itself (see on_decide_policy).
  g_object_set_data_full(
      G_OBJECT(context), kHandlerKey, new std::shared_ptr<DownloadHandler>(handler),
      [](gpointer p) { delete static_cast<std::shared_ptr<DownloadHandler>*>(p); });
  g_signal_connect_data(
      context, "download-started", G_CALLBACK(on_download_started),
      new std::shared_ptr<DownloadHandler>(std::move(handler)),
      [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<DownloadHandler>*>(p); },
      GConnectFlags(0));
}

namespace {
// The handlers' answers for downloads stopped at the end, given once the engine can no longer
// write where they were going. Main thread.
std::vector<std::function<Status(Status)>>& ended() {
  static std::vector<std::function<Status(Status)>> list;
  return list;
}
}  // namespace

void end_engine_downloads() {
  const auto ending = std::move(running());
  running().clear();
  for (const auto& download : ending) {
    auto* tracked =
        static_cast<Tracked*>(g_object_get_data(G_OBJECT(download.get()), kDownloadKey));
    webkit_download_cancel(download.get());
    // The engine's own report of the cancel comes later, if at all; the answer waits for
    // report_ended_downloads, since the network process may still write a piece meanwhile.
    if (tracked && tracked->finished) {
      ended().push_back(std::move(tracked->finished));
      tracked->finished = nullptr;
    }
  }
}

void report_ended_downloads() {
  const auto answers = std::move(ended());
  ended().clear();
  for (const auto& finished : answers) (void)finished(Status::fail("the program is ending"));
}

void start_download(WebKitWebView* web_view, const std::string& url, std::string name,
                    MoveOnlyFunction<void(Status)> done) {
  // Ours until it has finished; released from the main loop afterwards, not inside its signal.
  WebKitDownload* download = webkit_web_view_download_uri(web_view, url.c_str());
  if (!download) return done(Status::fail("the web view cannot download " + url));
  g_object_set_data_full(G_OBJECT(download), kRequestKey,
                         new Request{std::move(name), std::move(done)},
                         [](gpointer p) { delete static_cast<Request*>(p); });
  // The context hears of the download a moment later and tracks it from then on; one that ends
  // before that is answered here, the context's handler having never seen it.
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer) {
                     if (!g_object_get_data(G_OBJECT(d), kDownloadKey))
                       answer_request(d, Status::fail("the download did not start"));
                     g_idle_add_full(
                         G_PRIORITY_DEFAULT_IDLE, +[](gpointer) { return FALSE; }, d,
                         g_object_unref);
                   }),
                   nullptr);
}

namespace {

// WebKit's own rule: an attachment is downloaded, whatever its type.
bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* field =
      headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  if (!field) return false;
  std::string_view type(field);
  type = type.substr(0, type.find(';'));
  while (!type.empty() && g_ascii_isspace(type.front())) type.remove_prefix(1);
  while (!type.empty() && g_ascii_isspace(type.back())) type.remove_suffix(1);
  constexpr std::string_view kAttachment = "attachment";
  return type.size() == kAttachment.size() &&
         g_ascii_strncasecmp(type.data(), kAttachment.data(), type.size()) == 0;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  // WebKit's own choice for an answer it cannot show (application/octet-stream, say) is to
  // ignore it, so the click does nothing at all; a browser saves it.
  if (webkit_response_policy_decision_is_mime_type_supported(response) &&
      !is_attachment(webkit_response_policy_decision_get_response(response)))
    return FALSE;
  auto* handler = static_cast<std::shared_ptr<DownloadHandler>*>(
      g_object_get_data(G_OBJECT(webkit_web_view_get_context(view)), kHandlerKey));
  auto* window = static_cast<std::weak_ptr<Window>*>(g_object_get_data(G_OBJECT(view), kWindowKey));
  if (handler && *handler)
    if (auto refetch = refetchable(view, response, window ? window->lock() : nullptr)) {
      // The page's loads under way end with the engine's own one (as they do when the engine
      // downloads an answer); what the handler does in the page comes after.
      webkit_policy_decision_ignore(decision);
      (*handler)->fetch_again(*static_cast<const AppHandle*>(data), std::move(*refetch));
      return TRUE;
    }
  webkit_policy_decision_download(decision);
  return TRUE;
}

}  // namespace

void watch_downloads(WebKitWebView* web_view, std::weak_ptr<Window> window, AppHandle app) {
  g_object_set_data_full(G_OBJECT(web_view), kWindowKey,
                         new std::weak_ptr<Window>(std::move(window)),
                         [](gpointer p) { delete static_cast<std::weak_ptr<Window>*>(p); });
  g_signal_connect_data(
      web_view, "decide-policy", G_CALLBACK(on_decide_policy), new AppHandle(std::move(app)),
      [](gpointer p, GClosure*) { delete static_cast<AppHandle*>(p); }, GConnectFlags(0));
}

}  // namespace shell::gtk
