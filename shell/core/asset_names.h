#pragma once

#include <string_view>

namespace pellori {

// Asset paths are matched against request paths byte for byte, without decoding, so a
// path is only servable when no browser would ever escape any of its characters: "/"
// and then segments of ASCII letters, digits and . _ - ~ , with no empty, "." or ".."
// segment.
constexpr bool is_servable_asset_path(std::string_view path) {
  if (path.size() < 2 || path[0] != '/') return false;
  std::string_view rest = path.substr(1);
  while (true) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (char c : segment) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-' || c == '~';
      if (!ok) return false;
    }
    if (slash == std::string_view::npos) return true;
    rest = rest.substr(slash + 1);
  }
}

}  // namespace pellori
