#pragma once

#include <string_view>

namespace pellori {

// True for addresses on the application origin, pellori://app/ .
bool is_app_address(std::string_view uri);

enum class NavigationKind { kLinkClick, kFormSubmission, kBackForward, kReload, kFormResubmission, kOther };

struct NavigationRequest {
  std::string_view uri;
  NavigationKind kind = NavigationKind::kOther;
  bool new_window = false;  // the page asked for a new window (target=_blank, window.open)
};

enum class NavigationDecision {
  kAllow,
  kOpenExternally,  // refused here, handed to the desktop's default handler instead
  kRefuse,
};

// Keeps the interface in place: documents come from the application origin and no new
// window is ever made. A followed web, mail or phone link goes to the desktop's browser
// or mail program instead. Frames inside the page may also show the application's blob:
// documents (book sections) and about:blank or about:srcdoc. The engine does not say
// which frame a navigation is for, so the backend also stops any main-frame load that
// leaves the application origin (see is_app_address).
NavigationDecision decide_navigation(const NavigationRequest& request);

}  // namespace pellori
