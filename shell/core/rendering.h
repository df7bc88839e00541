#pragma once

#include <string_view>
#include <vector>

namespace pellori {

// What the backend found out about the machine's graphics.
struct GraphicsReport {
  // The extension list of each GL device the system offers; a device whose list holds
  // kSoftwareDeviceExtension draws on the processor.
  std::vector<std::string_view> device_extensions;
  // The value of LIBGL_ALWAYS_SOFTWARE, which makes every renderer a software one; null
  // when it is not set.
  const char* always_software = nullptr;
};

inline constexpr std::string_view kSoftwareDeviceExtension = "EGL_MESA_device_software";

// Accelerated compositing pays off only on a graphics processor: drawn by a software
// renderer, the layers cost the page's first frames more processor time and memory
// than drawing the page directly, and page turns get no smoother.
bool renders_in_software(const GraphicsReport& report);

}  // namespace pellori
