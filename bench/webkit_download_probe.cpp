// The web engine's download on its own: a bare web view opens ADDRESS, converts an answer it
// cannot show into a download, writes it to FILE and prints the seconds from the load to the
// engine's "finished". No code of the program is in the way, so bench/engine_download.mjs can
// tell the engine's own cost from the program's.
//
//   webkit_download_probe ADDRESS FILE
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>

#include "shell/gtk/gobject.h"

namespace {

struct Probe {
  const char* file;
  std::chrono::steady_clock::time_point start;
  int status = 1;
};

gboolean on_decide_destination(WebKitDownload* download, gchar*, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  shell::gtk::GCharPtr uri(g_filename_to_uri(probe->file, nullptr, nullptr));
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

void on_failed(WebKitDownload*, GError* error, gpointer) {
  std::fprintf(stderr, "download failed: %s\n", error->message);
}

void on_finished(WebKitDownload* download, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - probe->start;
  const guint64 bytes = webkit_download_get_received_data_length(download);
  std::printf("%.3f s, %llu bytes\n", took.count(), static_cast<unsigned long long>(bytes));
  probe->status = bytes > 0 ? 0 : 1;
  gtk_main_quit();
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), data);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), data);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (webkit_response_policy_decision_is_mime_type_supported(
          WEBKIT_RESPONSE_POLICY_DECISION(decision)))
    return FALSE;
  webkit_policy_decision_download(decision);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ADDRESS FILE\n", argv[0]);
    return 2;
  }
  Probe probe{argv[2], {}};
  auto context = shell::gtk::adopt(webkit_web_context_new());
  g_signal_connect(context.get(), "download-started", G_CALLBACK(on_download_started), &probe);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new_with_context(context.get());
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  probe.start = std::chrono::steady_clock::now();
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_main();
  gtk_widget_destroy(window);
  return probe.status;
}
