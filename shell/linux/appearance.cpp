/*
 * Sets GTK's dark-theme preference from the desktop's colour scheme and keeps it current. The work
 * is a chain of callbacks: get the session bus, ask the settings portal for the value, then apply
 * it and subscribe to its change signal. If the bus or the portal's value cannot be had,
 * follow_gnome_setting takes over with GSettings, so the two sources are not followed together.
 * The main loop must run for the callbacks to arrive.
 */
#include "appearance.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace pellori {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
constexpr const char* kColorSchemeKey = "color-scheme";
constexpr const char* kGnomeInterfaceSchema = "org.gnome.desktop.interface";
constexpr int kPortalTimeoutMs = 2000;

// The portal's values: 0 no preference, 1 prefer dark, 2 prefer light.
enum ColorScheme : guint32 { kNoPreference = 0, kPreferDark = 1, kPreferLight = 2 };

// Light and no preference have the same effect: both turn the dark preference off, as does a value
// above 2.
void apply(guint32 scheme) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", scheme == kPreferDark, nullptr);
}

// Portals wrap the value in one variant (ReadOne) or, in older versions of Read, two.
bool scheme_from_variant(GVariant* value, guint32* scheme) {
  // Holds a reference of its own, so the caller still has to release value. A variant around
  // uint32 1 is unwrapped once and gives 1; any other final type returns false and leaves *scheme
  // alone.
  GVariant* inner = g_variant_ref(value);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* unwrapped = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = unwrapped;
  }
  const bool ok = g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32);
  if (ok) *scheme = g_variant_get_uint32(inner);
  g_variant_unref(inner);
  return ok;
}

void follow_gnome_setting() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kGnomeInterfaceSchema, TRUE) : nullptr;
  // g_settings_new aborts the program when the schema is not installed, and so does reading a key
  // the schema lacks, so both are checked first.
  if (!schema) return;
  const bool has_key = g_settings_schema_has_key(schema, kColorSchemeKey);
  g_settings_schema_unref(schema);
  if (!has_key) return;
  // Kept for the whole run, so that changes keep arriving.
  GSettings* settings = g_settings_new(kGnomeInterfaceSchema);
  auto read = +[](GSettings* settings, const gchar*, gpointer) {
    gchar* value = g_settings_get_string(settings, kColorSchemeKey);
    apply(g_strcmp0(value, "prefer-dark") == 0 ? kPreferDark : g_strcmp0(value, "prefer-light") == 0 ? kPreferLight
                                                                                                       : kNoPreference);
    g_free(value);
  };
  // Connected before the first read, because GSettings emits "changed" for a key only once it has
  // been read with a handler already in place.
  g_signal_connect(settings, "changed::color-scheme", G_CALLBACK(read), nullptr);
  read(settings, kColorSchemeKey, nullptr);
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer) {
  const gchar* name_space = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The "&s" strings are borrowed from parameters and must not be freed; "v" gives a new
  // reference, released at the end.
  g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
  guint32 scheme = kNoPreference;
  // The subscription filters by namespace only, so changes of other keys in it can arrive here
  // too.
  if (g_strcmp0(name_space, kAppearanceNamespace) == 0 && g_strcmp0(key, kColorSchemeKey) == 0 &&
      scheme_from_variant(value, &scheme))
    apply(scheme);
  g_variant_unref(value);
}

void on_portal_answer(GObject* source, GAsyncResult* result, gpointer) {
  auto* bus = G_DBUS_CONNECTION(source);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(bus, result, &error);
  guint32 scheme = kNoPreference;
  GVariant* value = nullptr;
  if (reply) {
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
  }
  // The value is still null if the call failed, which includes getting no answer within
  // kPortalTimeoutMs.
  if (!value || !scheme_from_variant(value, &scheme)) {
    // No portal on this desktop, or one without the appearance setting.
    g_clear_error(&error);
    if (value) g_variant_unref(value);
    // Drops the reference that on_session_bus obtained and left held during the call.
    g_object_unref(bus);
    follow_gnome_setting();
    return;
  }
  g_variant_unref(value);
  apply(scheme);
  g_dbus_connection_signal_subscribe(bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath,
                                     kAppearanceNamespace, G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, nullptr,
                                     nullptr);
  // The connection is kept for the whole run, so that changes keep arriving.
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer) {
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus) {
    follow_gnome_setting();
    return;
  }
  // Asking for a "(v)" reply turns any other reply type into an error, so on_portal_answer can
  // unpack it without checking its type.
  g_dbus_connection_call(bus, kPortalName, kPortalPath, kSettingsInterface, "Read",
                         g_variant_new("(ss)", kAppearanceNamespace, kColorSchemeKey), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, nullptr, on_portal_answer, nullptr);
}

}  // namespace

void follow_desktop_color_scheme() { g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, nullptr); }

}  // namespace pellori
