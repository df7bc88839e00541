// The floor of the start-up benchmark: the least a GTK 3 + WebKitGTK program does to show
// one page served from a custom scheme, with the same web context settings as pellori
// (profile folders, sandbox, a secure scheme) and the same WebDriver hook, so that the
// benchmark can read the page's timings from both programs alike.
//
// Built by bench/startup.mjs with pkg-config; usage: bare-window [--automation]

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

// Marks the same moments as the interface does: two animation frames after the page
// is drawn, its first frame is on the screen.
constexpr char kPage[] = R"(<!doctype html>
<html lang="zh-Hant"><head><meta charset="utf-8"><title>bare</title>
<style>body { font: 15px sans-serif; margin: 40px; }</style></head>
<body><h1>我的書架</h1><p>讀點什麼吧</p>
<script>
document.addEventListener('DOMContentLoaded', () =>
  requestAnimationFrame(() => requestAnimationFrame(() => performance.mark('first-shelf-frame'))));
</script></body></html>)";

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  const bool automation = argc > 1 && std::strcmp(argv[1], "--automation") == 0;
  g_set_prgname("pellori");
  gtk_init(&argc, &argv);

  gchar* data_dir = g_build_filename(g_get_user_data_dir(), "bare-window", nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), "bare-window", nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bare");

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "is-controlled-by-automation", automation, nullptr));
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "pellori");
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect_swapped(session, "create-web-view", G_CALLBACK(+[](gpointer v) { return v; }),
                                                view);
                     }),
                     view);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://page/");
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(context);
  g_object_unref(data);
  g_free(data_dir);
  g_free(cache_dir);
  return 0;
}
