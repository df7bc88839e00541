/*
 * Answers the calls a page posts to the shell and judges which addresses may be handed to the
 * desktop. A call has its sender checked first, then is matched by operation name and carried out
 * through the functions the platform backend supplied. An address must pass is_openable_url before
 * it reaches open_url; decide_navigation applies the same check to clicked links, so a change to
 * it alters both paths.
 */
#include "bridge.h"

#include "app_info.h"
#include "navigation.h"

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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Makes one pass, and a "%" without two hex digits after it stays as written: "%61ttach" gives
// "attach", "50%" stays "50%".
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Mail programs honour "attach" and "attachment" fields by attaching a local file to the
// new message, which would let a page send the user's files away.
bool asks_for_attachment(std::string_view mailto) {
  const auto query = mailto.find('?');
  if (query == std::string_view::npos) return false;
  auto fields = mailto.substr(query + 1);
  while (!fields.empty()) {
    const auto amp = fields.find('&');
    const auto field = fields.substr(0, amp);
    // The name is decoded after the split at "&" and "=", so an escaped separator stays part of
    // it. In "a@b?subject=Hi&%41ttach=x" the second name decodes to "Attach" and is lowered to
    // "attach", which matches.
    const std::string name = lower(percent_decoded(field.substr(0, field.find('='))));
    if (name == "attach" || name == "attachment") return true;
    if (amp == std::string_view::npos) break;
    fields = fields.substr(amp + 1);
  }
  return false;
}

}  // namespace

bool is_openable_url(std::string_view url) {
  if (url.empty()) return false;
  // Taking each byte as unsigned keeps UTF-8 bytes, 0x80 and above, from comparing as negative and
  // being refused as control characters.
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
    // Without a "/", "?" or "#" the count is huge and substr cuts it to what is left.
    // "//me@host:80/x" gives the authority "me@host:80" and the host "host:80"; "//me@/" and
    // "//:80" name no host and are refused.
    const auto authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    const auto at = authority.rfind('@');
    const auto host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    return !host.empty() && host[0] != ':';
  }
  if (scheme == "mailto") return !rest.empty() && !asks_for_attachment(rest);
  if (scheme == "tel") return !rest.empty();
  return false;
}

BridgeReply dispatch(const BridgeRequest& request, const ShellServices& services) {
  if (!is_app_address(request.sender)) return {false, "refused: the message does not come from the interface"};
  if (request.op == "version") return {true, kVersion};
  if (request.op == "openUrl") {
    if (!is_openable_url(request.url)) return {false, "refused to open this address"};
    std::string error = services.open_url(request.url);
    if (!error.empty()) return {false, error};
    return {true, ""};
  }
  if (request.op == "startDrag") {
    // The window commands return nothing, so the reply is ok as soon as the call returns.
    services.start_window_drag();
    return {true, ""};
  }
  if (request.op == "toggleZoom") {
    services.toggle_zoom();
    return {true, ""};
  }
  return {false, "unknown operation"};
}

}  // namespace pellori
