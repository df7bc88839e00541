#include "bridge.h"

#include "app_info.h"

#include <algorithm>
#include <cctype>

namespace pellori {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_scheme_char(unsigned char c) {
  return std::isalnum(c) || c == '+' || c == '-' || c == '.';
}

}  // namespace

bool is_openable_url(std::string_view url) {
  if (url.empty()) return false;
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; }))
    return false;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
    return false;
  const auto scheme_part = url.substr(0, colon);
  if (!std::all_of(scheme_part.begin(), scheme_part.end(), is_scheme_char)) return false;
  const std::string scheme = lower(scheme_part);
  const auto rest = url.substr(colon + 1);
  if (scheme == "http" || scheme == "https") {
    if (!rest.starts_with("//")) return false;
    const auto authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    const auto at = authority.rfind('@');
    const auto host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    return !host.empty() && host[0] != ':';
  }
  if (scheme == "mailto" || scheme == "tel") return !rest.empty();
  return false;
}

BridgeReply dispatch(const BridgeRequest& request, const ShellServices& services) {
  if (request.op == "version") return {true, kVersion};
  if (request.op == "openUrl") {
    if (!is_openable_url(request.url)) return {false, "refused to open this address"};
    std::string error = services.open_url(request.url);
    if (!error.empty()) return {false, error};
    return {true, ""};
  }
  if (request.op == "startDrag") {
    services.start_window_drag();
    return {true, ""};
  }
  if (request.op == "toggleZoom") {
    services.toggle_zoom();
    return {true, ""};
  }
  return {false, "unknown operation"};
}

std::string_view bridge_page_script() {
  // A window move starts on the first pointer movement after a primary-button press on
  // the region itself (not on a child). A double click zooms on release, and only if the
  // pointer did not move in between.
  return R"JS((() => {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pellori;
  if (!channel) return;
  const post = (message) => channel.postMessage(message);
  Object.defineProperty(window, 'pelloriShell', {
    value: Object.freeze({
      version: () => post({ op: 'version' }),
      openUrl: (url) => post({ op: 'openUrl', url: String(url) }),
    }),
  });
  let press = null;
  addEventListener('mousedown', (event) => {
    press = null;
    const target = event.target;
    if (event.button !== 0 || !(target instanceof Element) || !target.hasAttribute('data-pellori-drag')) return;
    press = { x: event.screenX, y: event.screenY, double: event.detail >= 2, moved: false };
  }, true);
  addEventListener('mousemove', (event) => {
    if (!press || press.moved) return;
    if (!(event.buttons & 1)) { press = null; return; }
    if (event.screenX === press.x && event.screenY === press.y) return;
    press.moved = true;
    if (!press.double) post({ op: 'startDrag' });
  }, true);
  addEventListener('mouseup', (event) => {
    if (press && event.button === 0 && press.double && !press.moved) post({ op: 'toggleZoom' });
    press = null;
  }, true);
})();
)JS";
}

}  // namespace pellori
