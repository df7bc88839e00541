#include <gtest/gtest.h>

#include "rendering.h"

namespace pellori {
namespace {

TEST(Rendering, SoftwareOnlyWhereNoDeviceHasAGraphicsProcessor) {
  const std::string_view software = "EGL_MESA_device_software EGL_EXT_device_drm_render_node";
  const std::string_view gpu = "EGL_EXT_device_drm EGL_EXT_device_drm_render_node";
  struct Case {
    std::vector<std::string_view> devices;
    const char* always_software;
    bool expected;
  };
  const Case cases[] = {
      {{software}, nullptr, true},
      {{}, nullptr, true},
      {{gpu, software}, nullptr, false},
      {{gpu}, nullptr, false},
      // Only the whole name counts, wherever it stands in the list.
      {{"EGL_MESA_device_software_extra"}, nullptr, false},
      {{"EGL_EXT_device_drm EGL_MESA_device_software"}, nullptr, true},
      // The GL libraries' own switch makes every renderer a software one.
      {{gpu}, "1", true},
      {{gpu}, "TRUE", true},
      {{gpu}, "0", false},
      {{gpu}, "", false},
  };
  for (const auto& [devices, always_software, expected] : cases) {
    EXPECT_EQ(renders_in_software({devices, always_software}), expected)
        << (devices.empty() ? "(no devices)" : devices.front()) << " / " << (always_software ? always_software : "unset");
  }
}

}  // namespace
}  // namespace pellori
