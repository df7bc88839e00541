#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace pellori {

// True for absolute http(s) addresses with a host, and for mailto: and tel: addresses.
// Everything else (file:, javascript:, data:, relative addresses, addresses with
// spaces or control characters) is refused.
bool is_openable_url(std::string_view url);

// What a platform backend provides to the bridge.
struct ShellServices {
  // Opens the address with the desktop's default handler; returns an error text, empty on success.
  std::function<std::string(const std::string& url)> open_url;
  std::function<void()> start_window_drag;
  std::function<void()> toggle_zoom;
};

struct BridgeRequest {
  std::string op;
  std::string url;
};

struct BridgeReply {
  bool ok = false;
  std::string value;  // the result, or the error message when !ok
};

// The page's calls: "version", "openUrl" and the window commands "startDrag" and
// "toggleZoom" used by the drag regions.
BridgeReply dispatch(const BridgeRequest& request, const ShellServices& services);

// Name of the message channel the page posts to (window.webkit.messageHandlers.<name>).
inline constexpr const char* kBridgeChannel = "pellori";

// Script injected into the interface document before its own scripts run. It defines
// window.pelloriShell with version() and openUrl(url), both returning promises, and
// turns presses on elements carrying data-pellori-drag into window moves and zooms.
std::string_view bridge_page_script();

}  // namespace pellori
