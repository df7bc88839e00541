// Linux backend: GTK 3 window with a WebKitGTK web view.

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app_info.h"
#include "assets.h"
#include "bridge.h"
#include "serving.h"

namespace {

using namespace pellori;

struct Shell {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  PolicyHosts hosts = built_in_hosts();
  ShellServices services;
};

int fail_to_start(const std::string& reason) {
  std::fprintf(stderr, "%s: %s\n", kStartupFailure, reason.c_str());
  return 1;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  AssetResponse answer;
  if (uri) {
    const char* host = g_uri_get_host(uri);
    answer = respond(embedded_assets(), host ? host : "", g_uri_get_path(uri), shell->hosts);
    g_uri_unref(uri);
  }
  const gsize length = answer.body.size();
  GBytes* bytes = g_bytes_new(answer.body.data(), length);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_status(response, answer.status, answer.reason.c_str());
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  // The header list replaces the response's own headers, so it carries the content type too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::string string_property(JSCValue* message, const char* name) {
  if (!jsc_value_is_object(message)) return {};
  JSCValue* value = jsc_value_object_get_property(message, name);
  std::string text;
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw;
    g_free(raw);
  }
  g_object_unref(value);
  return text;
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  BridgeReply answer =
      dispatch({string_property(message, "op"), string_property(message, "url")}, shell->services);
  if (answer.ok) {
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), answer.value.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply, answer.value.c_str());
  }
  return TRUE;
}

std::string open_with_default_handler(GtkWidget* window, const std::string& url) {
  GError* error = nullptr;
  if (gtk_show_uri_on_window(GTK_WINDOW(window), url.c_str(), GDK_CURRENT_TIME, &error)) return {};
  std::string message = error ? error->message : "could not open the address";
  g_clear_error(&error);
  return message;
}

void start_window_drag(GtkWidget* window) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window), GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
}

void toggle_zoom(GtkWidget* window) {
  if (gtk_window_is_maximized(GTK_WINDOW(window)))
    gtk_window_unmaximize(GTK_WINDOW(window));
  else
    gtk_window_maximize(GTK_WINDOW(window));
}

// Without a title bar of its own, the window shows its three buttons floating over the
// page's top-left corner, where the page leaves room for them.
GtkWidget* window_buttons(GtkWidget* window) {
  static const char* kCss =
      ".pellori-window-buttons button { min-width: 12px; min-height: 12px; padding: 0; margin: 0;"
      "  border-radius: 50%; border: 1px solid rgba(0,0,0,.12); box-shadow: none; background-image: none; }"
      ".pellori-window-buttons button.close { background-color: #ff5f57; }"
      ".pellori-window-buttons button.minimize { background-color: #febc2e; }"
      ".pellori-window-buttons button.maximize { background-color: #28c840; }"
      ".pellori-window-buttons button:hover { opacity: .8; }";
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_style_context_add_class(gtk_widget_get_style_context(box), "pellori-window-buttons");
  gtk_widget_set_halign(box, GTK_ALIGN_START);
  gtk_widget_set_valign(box, GTK_ALIGN_START);
  gtk_widget_set_margin_start(box, 14);
  gtk_widget_set_margin_top(box, 14);

  struct Button {
    const char* style;
    const char* tooltip;
    void (*action)(GtkButton*, gpointer);
  };
  const Button buttons[] = {
      {"close", "關閉", [](GtkButton*, gpointer w) { gtk_window_close(GTK_WINDOW(w)); }},
      {"minimize", "縮到最小", [](GtkButton*, gpointer w) { gtk_window_iconify(GTK_WINDOW(w)); }},
      {"maximize", "放大", [](GtkButton*, gpointer w) { toggle_zoom(GTK_WIDGET(w)); }},
  };
  for (const auto& spec : buttons) {
    GtkWidget* button = gtk_button_new();
    gtk_widget_set_can_focus(button, FALSE);
    gtk_widget_set_tooltip_text(button, spec.tooltip);
    gtk_style_context_add_class(gtk_widget_get_style_context(button), spec.style);
    g_signal_connect(button, "clicked", G_CALLBACK(spec.action), window);
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
  }
  return box;
}

WebKitWebContext* make_web_context(Shell* shell, bool automation) {
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), kExecutableName, nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), kExecutableName, nullptr);
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);

  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, kScheme, serve_asset, shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, kExecutableName);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) {
                                          return static_cast<Shell*>(data)->view;
                                        }),
                                        data);
                     }),
                     shell);
  }
  return context;
}

WebKitUserContentManager* make_content_manager(Shell* shell) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-with-reply-received::pellori", G_CALLBACK(on_bridge_message), shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeChannel, nullptr);
  const std::string script(bridge_page_script());
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);
  return manager;
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
  }

  g_set_prgname(kExecutableName);
  g_set_application_name(kProductName);
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = g_getenv("DISPLAY");
    return fail_to_start(std::string("cannot open display ") + (display ? display : "(DISPLAY is not set)"));
  }

  Shell shell;
  WebKitWebContext* context = make_web_context(&shell, automation);
  WebKitUserContentManager* content = make_content_manager(&shell);
  shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "is-controlled-by-automation", automation, nullptr));
  g_object_unref(content);
  if (!shell.view) return fail_to_start("cannot create the web view");

  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!shell.window) return fail_to_start("cannot create the window");
  GtkWidget* window = shell.window;
  gtk_widget_set_name(window, "main");
  gtk_window_set_title(GTK_WINDOW(window), kProductName);
  gtk_window_set_default_size(GTK_WINDOW(window), kInitialWidth, kInitialHeight);

  // An empty title bar widget hides the title and lets the page fill the whole window.
  GtkWidget* titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_no_show_all(titlebar, TRUE);
  gtk_window_set_titlebar(GTK_WINDOW(window), titlebar);

  // The minimum size belongs to the page area, so the window's invisible resize border
  // cannot eat into it.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_widget_set_size_request(overlay, kMinimumWidth, kMinimumHeight);
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(shell.view));
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), window_buttons(window));
  gtk_container_add(GTK_CONTAINER(window), overlay);

  shell.services.open_url = [window](const std::string& url) { return open_with_default_handler(window, url); };
  shell.services.start_window_drag = [window] { start_window_drag(window); };
  shell.services.toggle_zoom = [window] { toggle_zoom(window); };

  g_signal_connect(shell.view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); }),
                   window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  const std::string entry = std::string(kScheme) + "://" + kAppHost + kEntryPath;
  webkit_web_view_load_uri(shell.view, entry.c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(GTK_WIDGET(shell.view));
  gtk_main();
  g_object_unref(context);
  return 0;
}
