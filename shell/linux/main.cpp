// Linux backend: GTK 3 window with a WebKitGTK web view.

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app_info.h"
#include "appearance.h"
#include "asset_stream.h"
#include "bridge.h"
#include "graphics.h"
#include "interface_watch.h"
#include "navigation.h"
#include "serving.h"

namespace {

using namespace pellori;

// One instance lives on main's stack for the whole run, and its address is the user data of the
// scheme handler, the signal handlers and the close timer. It is filled in stages:
// make_web_context and make_content_manager receive the pointer while view is still null, so they
// may store it but not read view.
struct Shell {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  PolicyHosts hosts = built_in_hosts();
  ShellServices services;
  InterfaceWatch watch;
  // Set once a close has been asked for: the page is flushing what it holds and the
  // window goes when it answers or when kCloseGrace runs out, whichever comes first.
  bool closing = false;
  // Source id of the running grace timer; 0 means none is pending, and finish_close removes the
  // source only when it is not 0.
  guint close_timer = 0;
};

// How long the page may take to store the open book's position before the window
// closes anyway.
constexpr guint kCloseGrace = 2000;

// Reached both from the grace timer and from the page's answer. The first caller destroys the
// window; the later one finds the field null and returns, so an answer arriving after the timeout
// does no harm.
void finish_close(Shell* shell) {
  if (!shell->window) return;
  if (shell->close_timer) g_source_remove(shell->close_timer);
  shell->close_timer = 0;
  GtkWidget* window = shell->window;
  // Cleared before the destruction, since gtk_widget_destroy runs the "destroy" handlers at once
  // and a nested call must already see the window as gone.
  shell->window = nullptr;
  gtk_widget_destroy(window);
}

// The page keeps the reading position in memory for a moment after each move; it is
// asked to store it before the window goes, so a book closed mid-chapter reopens there.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // A second close request during the flush is swallowed, so there is never a second timer or a
  // second call into the page.
  if (shell->closing) return TRUE;
  shell->closing = true;
  shell->close_timer = g_timeout_add(kCloseGrace, +[](gpointer d) {
    auto* s = static_cast<Shell*>(d);
    // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten first; otherwise
    // finish_close would remove it as well.
    s->close_timer = 0;
    finish_close(s);
    return G_SOURCE_REMOVE;
  }, shell);
  // The text is the body of an async function: a promise it returns is awaited before the callback
  // runs. A page that does not define the hook yields undefined through ?.() and the window closes
  // without waiting for the timer.
  webkit_web_view_call_async_javascript_function(
      shell->view, "return window.pelloriBeforeClose?.()", -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer d) {
        // A script that throws gives a null value here, and the window still closes: the outcome
        // of the flush is not examined.
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        if (value) g_object_unref(value);
        finish_close(static_cast<Shell*>(d));
      },
      shell);
  // TRUE stops GTK's default handling, which would destroy the window before the page has
  // answered.
  return TRUE;
}

// Gives back the exit status so that main can report and return in one statement.
int fail_to_start(const std::string& reason) {
  std::fprintf(stderr, "%s: %s\n", kStartupFailure, reason.c_str());
  return 1;
}

// Built from the same scheme and host constants as the scheme registration and the script allow
// list, so the three agree.
std::string entry_address() { return std::string(kScheme) + "://" + kAppHost + kEntryPath; }

// Answers each request for the application's scheme: the address is split, respond picks the
// status, headers and asset, and the body is streamed from the asset table. Every path must reach
// the finish call, or the page would wait for its answer forever.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // The encoded flag keeps reserved characters escaped, so %2F reaches respond as written and does
  // not turn into a path separator. An address that cannot be parsed gives null, and the default
  // AssetResponse is sent.
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  AssetResponse answer;
  if (uri) {
    const char* host = g_uri_get_host(uri);
    answer = respond(embedded_assets(), host ? host : "", g_uri_get_path(uri), shell->hosts);
    g_uri_unref(uri);
  }
  // An answer without an asset still needs a stream, so it gets an empty one.
  GInputStream* stream = answer.asset ? asset_stream_new(*answer.asset) : g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.content_length()));
  webkit_uri_scheme_response_set_status(response, answer.status, answer.reason.c_str());
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  // The header list replaces the response's own headers, so it carries the content type too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
  // Appended, not replaced, so a name that occurs twice in the list is sent twice.
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request holds the response and the response holds the stream, so both outlive these
  // releases while WebKit is still reading.
  g_object_unref(response);
  g_object_unref(stream);
}

// Reads one field of a message from the page, whose shape is not guaranteed. A message that is no
// object, a missing field and a field of another type all give an empty string: {op: 5} reads as
// an empty op.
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

// Hands a page message to dispatch and settles the page's promise with the outcome.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // The sender is taken from the view and not from the message, so the script cannot name its own
  // origin. A view without an address gives an empty sender, which dispatch refuses.
  const char* sender = webkit_web_view_get_uri(shell->view);
  BridgeReply answer = dispatch({string_property(message, "op"), string_property(message, "url"), sender ? sender : ""},
                                shell->services);
  // The one value field carries the result on success and the error text on failure, so ok must be
  // tested before it is used.
  if (answer.ok) {
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), answer.value.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply, answer.value.c_str());
  }
  // TRUE tells WebKit that the reply has been dealt with here.
  return TRUE;
}

// Follows the convention of open_url: an empty string means success, anything else is the error
// that dispatch passes back to the page. Unused in builds that record addresses, hence the
// attribute.
[[maybe_unused]] std::string open_with_default_handler(GtkWidget* window, const std::string& url) {
  GError* error = nullptr;
  if (gtk_show_uri_on_window(GTK_WINDOW(window), url.c_str(), GDK_CURRENT_TIME, &error)) return {};
  std::string message = error ? error->message : "could not open the address";
  g_clear_error(&error);
  return message;
}

#ifdef PELLORI_RECORD_OPENED_URLS
// Test builds: each address goes on a line of the file named by PELLORI_OPENED_URLS
// (when set) instead of to a browser, so that tests can see what would have opened.
std::string record_opened_url(const std::string& url) {
  const char* path = g_getenv("PELLORI_OPENED_URLS");
  if (!path) return {};
  // Opened in append mode and closed again on each call, so the lines keep the order of the calls
  // and a test can read them while the program runs.
  FILE* file = std::fopen(path, "a");
  if (!file) return "cannot record the address";
  std::fprintf(file, "%s\n", url.c_str());
  std::fclose(file);
  return {};
}
#endif

// Translates WebKit's type so that decide_navigation need not know it; types without a case of
// their own count as kOther.
NavigationKind navigation_kind(WebKitNavigationType type) {
  switch (type) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: return NavigationKind::kLinkClick;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED: return NavigationKind::kFormSubmission;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: return NavigationKind::kBackForward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD: return NavigationKind::kReload;
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: return NavigationKind::kFormResubmission;
    default: return NavigationKind::kOther;
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  // Response decisions stay with WebKit. This must come first: the cast below fits only the
  // navigation and new-window decisions.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* shell = static_cast<Shell*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const NavigationRequest request{uri ? uri : "", navigation_kind(webkit_navigation_action_get_navigation_type(action)),
                                  type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION};
  // Each branch uses or ignores the decision exactly once, which is what allows the TRUE at the
  // end.
  switch (decide_navigation(request)) {
    case NavigationDecision::kAllow:
      webkit_policy_decision_use(decision);
      break;
    case NavigationDecision::kOpenExternally:
      webkit_policy_decision_ignore(decision);
      // data() can be read as a C string because the request was built from a whole one, either
      // WebKit's address or the empty literal.
      shell->services.open_url(request.uri.data());
      break;
    case NavigationDecision::kRefuse:
      g_warning("refused to navigate to %s", uri ? uri : "(no address)");
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

// The interface failed: load it again once, or end the program with the reason.
void interface_failed(Shell* shell, const std::string& reason) {
  // The watch alone decides between another try and giving up; load failures and lost web
  // processes both count against it.
  if (shell->watch.failed() == InterfaceWatch::Action::kReload) {
    g_warning("the interface stopped (%s); loading it again", reason.c_str());
    webkit_web_view_load_uri(shell->view, entry_address().c_str());
    return;
  }
  fail_to_start(reason);
  // This runs inside a signal handler under gtk_main, so there is no way to return the status
  // through main.
  std::exit(1);
}

// Guards what the window shows and tells the watch when the interface has come up.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  const char* uri = webkit_web_view_get_uri(view);
  const bool app = uri && is_app_address(uri);
  // The policy above lets frames show the application's blob: and about: documents, and
  // the engine does not say which frame a navigation is for. Should the main frame ever
  // show one, the interface takes its place again.
  if (event == WEBKIT_LOAD_COMMITTED && !app) {
    g_warning("the window left the interface for %s; loading the interface again", uri ? uri : "(no address)");
    webkit_web_view_load_uri(view, entry_address().c_str());
  }
  // The order of the tests matters: loaded() is called only for a finished load of an application
  // address, so the end of a stray document's load is not taken for a recovery.
  if (event == WEBKIT_LOAD_FINISHED && app && static_cast<Shell*>(data)->watch.loaded())
    g_message("the interface is back");
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  // A load replaced by another one, or stopped by a policy decision, is not a failure.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      !is_app_address(uri))
    return FALSE;
  // May not return, as interface_failed ends the program when no reload is left. If it does
  // return, TRUE keeps WebKit from putting its own error page over the load just started.
  interface_failed(static_cast<Shell*>(data), std::string("cannot load ") + uri + ": " + error->message);
  return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  // A process ended on request through the API is not a failure and must not use up the reload.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  interface_failed(static_cast<Shell*>(data), reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                                  ? "the web process ran out of memory"
                                                  : "the web process crashed");
}

// The request comes from the page over the bridge, without a GDK event to take a position from, so
// the pointer is asked where it is now. The coordinates are relative to the root window, as the
// move drag expects.
void start_window_drag(GtkWidget* window) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window), GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
}

// Asks the window for its state and keeps none itself, so a change made by the window manager is
// respected. Shared by the button and the page's toggleZoom.
void toggle_zoom(GtkWidget* window) {
  if (gtk_window_is_maximized(GTK_WINDOW(window)))
    gtk_window_unmaximize(GTK_WINDOW(window));
  else
    gtk_window_maximize(GTK_WINDOW(window));
}

// Without a title bar of its own, the window shows its three buttons floating over the
// page's top-left corner, where the page leaves room for them.
GtkWidget* window_buttons(GtkWidget* window) {
  // The provider applies to the whole screen, so each selector starts with the box's class to
  // leave other buttons alone.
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
  // With the default fill alignment the overlay would stretch the box across the page; START on
  // both axes holds it in the corner.
  gtk_widget_set_halign(box, GTK_ALIGN_START);
  gtk_widget_set_valign(box, GTK_ALIGN_START);
  gtk_widget_set_margin_start(box, 14);
  gtk_widget_set_margin_top(box, 14);

  // The style is the CSS class that gives the button its colour. The action is a plain function
  // pointer, so its lambda cannot capture and gets the window as user data.
  struct Button {
    const char* style;
    const char* tooltip;
    void (*action)(GtkButton*, gpointer);
  };
  // Closing goes through gtk_window_close, which raises "delete-event", so the page gets its
  // chance to store the position just as with a close from the window manager.
  const Button buttons[] = {
      {"close", "關閉", [](GtkButton*, gpointer w) { gtk_window_close(GTK_WINDOW(w)); }},
      {"minimize", "縮到最小", [](GtkButton*, gpointer w) { gtk_window_iconify(GTK_WINDOW(w)); }},
      {"maximize", "放大", [](GtkButton*, gpointer w) { toggle_zoom(GTK_WIDGET(w)); }},
  };
  for (const auto& spec : buttons) {
    GtkWidget* button = gtk_button_new();
    // Keeps the keyboard focus in the page when a button is clicked.
    gtk_widget_set_can_focus(button, FALSE);
    gtk_widget_set_tooltip_text(button, spec.tooltip);
    gtk_style_context_add_class(gtk_widget_get_style_context(button), spec.style);
    g_signal_connect(button, "clicked", G_CALLBACK(spec.action), window);
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
  }
  return box;
}

// Sets up storage, sandbox and scheme, all before a view exists, since the view is created with
// this context. The caller owns the returned reference.
WebKitWebContext* make_web_context(Shell* shell, bool automation) {
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), kExecutableName, nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), kExecutableName, nullptr);
  // Base directories make the site data persistent, so what the page stores is there at the next
  // start.
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);

  // Has to be set before the context starts its first web process.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, kScheme, serve_asset, shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Lets pages of the custom scheme count as a secure context, as https pages do.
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
                                          // The session drives the window's one view and gets no
                                          // new one. The field is read when the signal fires, by
                                          // which time main has set it; at connection time it was
                                          // still null.
                                          return static_cast<Shell*>(data)->view;
                                        }),
                                        data);
                     }),
                     shell);
  }
  return context;
}

// Sets up the page's side of the bridge; the caller owns the returned manager.
WebKitUserContentManager* make_content_manager(Shell* shell) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  // Connected before the channel is registered, so no message can arrive without a handler. The
  // part after :: limits the handler to this channel.
  g_signal_connect(manager, (std::string("script-message-with-reply-received::") + kBridgeChannel).c_str(),
                   G_CALLBACK(on_bridge_message), shell);
  // The channel exists only in the bridge's own script world (see core/bridge.js).
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeChannel, kBridgeWorld);
  const std::string script(bridge_page_script());
  // Only documents of the application origin get the bridge.
  const std::string app_pattern = std::string(kScheme) + "://" + kAppHost + "/*";
  const gchar* allow_list[] = {app_pattern.c_str(), nullptr};
  // The same script runs twice in each matching document: once in the page's own world and once in
  // the bridge's, the only one with the channel. Worlds share the document but not their script
  // variables. Both run at document start, before the page's scripts, and only in the top frame.
  WebKitUserScript* scripts[] = {
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr),
      webkit_user_script_new_for_world(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow_list, nullptr),
  };
  for (WebKitUserScript* user_script : scripts) {
    webkit_user_content_manager_add_script(manager, user_script);
    webkit_user_script_unref(user_script);
  }
  return manager;
}

}  // namespace

// Builds the context, the content manager, the view and the window in that order, connects the
// handlers, then loads the interface and runs until the window is destroyed.
int main(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    // Read before gtk_init_check, which may take its own options out of argv. Other arguments are
    // ignored here.
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
  }

  g_set_prgname(kExecutableName);
  g_set_application_name(kProductName);
  // The checking variant returns on failure where gtk_init would end the program, so the reason
  // can be reported here.
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = g_getenv("DISPLAY");
    return fail_to_start(std::string("cannot open display ") + (display ? display : "(DISPLAY is not set)"));
  }

  Shell shell;
  WebKitWebContext* context = make_web_context(&shell, automation);
  WebKitUserContentManager* content = make_content_manager(&shell);
  // These properties can be set only at construction, hence g_object_new with all of them at once.
  shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "is-controlled-by-automation", automation, nullptr));
  g_object_unref(content);
  if (!shell.view) return fail_to_start("cannot create the web view");
  choose_compositing(webkit_web_view_get_settings(shell.view));

  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!shell.window) return fail_to_start("cannot create the window");
  GtkWidget* window = shell.window;
  gtk_widget_set_name(window, "main");
  gtk_window_set_title(GTK_WINDOW(window), kProductName);
  gtk_window_set_default_size(GTK_WINDOW(window), kInitialWidth, kInitialHeight);

  // An empty title bar widget hides the title and lets the page fill the whole window.
  GtkWidget* titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  // Without this, gtk_widget_show_all below would show the empty bar.
  gtk_widget_set_no_show_all(titlebar, TRUE);
  gtk_window_set_titlebar(GTK_WINDOW(window), titlebar);

  // The minimum size belongs to the page area, so the window's invisible resize border
  // cannot eat into it.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_widget_set_size_request(overlay, kMinimumWidth, kMinimumHeight);
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(shell.view));
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), window_buttons(window));
  gtk_container_add(GTK_CONTAINER(window), overlay);

#ifdef PELLORI_RECORD_OPENED_URLS
  shell.services.open_url = record_opened_url;
#else
  // The callbacks capture the window pointer itself, not shell.window, which finish_close sets to
  // null.
  shell.services.open_url = [window](const std::string& url) { return open_with_default_handler(window, url); };
#endif
  shell.services.start_window_drag = [window] { start_window_drag(window); };
  shell.services.toggle_zoom = [window] { toggle_zoom(window); };

  g_signal_connect(shell.view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); }),
                   window);
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(shell.view, "load-changed", G_CALLBACK(on_load_changed), &shell);
  g_signal_connect(shell.view, "load-failed", G_CALLBACK(on_load_failed), &shell);
  g_signal_connect(shell.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &shell);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), &shell);
  // The single way out of gtk_main: whichever route destroys the window, the program ends through
  // here.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  follow_desktop_color_scheme();

  // Loaded only after the handlers are connected, so the first navigation already passes the
  // policy and a failure of it is noticed.
  webkit_web_view_load_uri(shell.view, entry_address().c_str());
  gtk_widget_show_all(window);
  // Lets the page receive key presses from the start, without a click.
  gtk_widget_grab_focus(GTK_WIDGET(shell.view));
  gtk_main();
  g_object_unref(context);
  return 0;
}
