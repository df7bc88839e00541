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
  std::string sender;  // address of the document that sent the message
};

struct BridgeReply {
  bool ok = false;
  std::string value;  // the result, or the error message when !ok
};

// The page's calls: "version", "openUrl" and the window commands "startDrag" and
// "toggleZoom" used by the drag regions. Messages from any document that is not on the
// application origin are refused.
BridgeReply dispatch(const BridgeRequest& request, const ShellServices& services);

// Name of the message channel the page posts to (window.webkit.messageHandlers.<name>),
// set by the build, which also writes it into the page script.
inline constexpr const char* kBridgeChannel = PELLORI_BRIDGE_CHANNEL;
// The script world in which the channel exists; the page's own world never sees it.
inline constexpr const char* kBridgeWorld = "pellori-bridge";

// Script run in application-origin documents before their own scripts, once in the
// page's world and once in kBridgeWorld (core/bridge.js, embedded by the build).
std::string_view bridge_page_script();

}  // namespace pellori
