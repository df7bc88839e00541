/*
 * Decides whether the page would be drawn by the processor: the environment switch settles it when
 * on, otherwise every reported device must be a software one.
 */
#include "rendering.h"

#include <algorithm>
#include <string>

namespace pellori {

namespace {

// Compares whole names, so a longer extension name that merely contains the token does not match.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto space = list.find(' ');
    if (list.substr(0, space) == token) return true;
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return false;
}

// As the GL libraries read their boolean switches: an unknown value leaves the default.
bool switched_on(const char* value) {
  if (!value) return false;
  std::string text(value);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text == "1" || text == "true" || text == "y" || text == "yes";
}

}  // namespace

bool renders_in_software(const GraphicsReport& report) {
  if (switched_on(report.always_software)) return true;
  // all_of is true for an empty list, so a machine that reports no device counts as software.
  return std::all_of(report.device_extensions.begin(), report.device_extensions.end(),
                     [](std::string_view extensions) { return has_token(extensions, kSoftwareDeviceExtension); });
}

}  // namespace pellori
