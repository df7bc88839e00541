/*
 * Sorts each navigation into load here, hand to the desktop, or refuse, by testing its address
 * against the application origin and the bridge's URL check. An address that no rule matches is
 * refused.
 */
#include "navigation.h"

#include "app_info.h"
#include "bridge.h"

#include <string>

namespace pellori {

namespace {

// Only the text is folded, so the prefix must be given in lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool is_app_address(std::string_view uri) {
  const std::string origin = std::string(kScheme) + "://" + kAppHost;
  if (!starts_with_ignoring_case(uri, origin)) return false;
  const auto rest = uri.substr(origin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

NavigationDecision decide_navigation(const NavigationRequest& request) {
  // Comes before the new-window test, so that a clicked web link with target=_blank still opens
  // outside instead of being refused.
  if (request.kind == NavigationKind::kLinkClick && is_openable_url(request.uri))
    return NavigationDecision::kOpenExternally;
  if (request.new_window) return NavigationDecision::kRefuse;
  if (is_app_address(request.uri)) return NavigationDecision::kAllow;
  if (starts_with_ignoring_case(request.uri, "blob:" + std::string(kScheme) + "://" + kAppHost + "/") ||
      request.uri == "about:blank" || request.uri == "about:srcdoc")
    return NavigationDecision::kAllow;
  return NavigationDecision::kRefuse;
}

}  // namespace pellori
