#include "graphics.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <vector>

#include "rendering.h"

namespace pellori {

void choose_compositing(WebKitSettings* settings) {
  // The engine's own switches, set by hand or by a benchmark, are left in force.
  if (g_getenv("WEBKIT_FORCE_COMPOSITING_MODE") || g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE")) return;
  // Listing the devices needs no display connection and loads no driver, unlike asking
  // a GL context for its renderer, which costs a software renderer a whole driver start.
  auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  auto query_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
  EGLint count = 0;
  // Without the device list there is nothing to go by: the engine chooses.
  if (!query_devices || !query_string || !query_devices(0, nullptr, &count) || count < 0) return;
  std::vector<EGLDeviceEXT> devices(static_cast<size_t>(count));
  if (count > 0 && !query_devices(count, devices.data(), &count)) return;
  devices.resize(static_cast<size_t>(count));

  GraphicsReport report;
  report.always_software = g_getenv("LIBGL_ALWAYS_SOFTWARE");
  for (EGLDeviceEXT device : devices) {
    const char* extensions = query_string(device, EGL_EXTENSIONS);
    report.device_extensions.emplace_back(extensions ? extensions : "");
  }
  if (renders_in_software(report))
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace pellori
