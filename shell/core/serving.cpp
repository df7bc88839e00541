/*
 * Turns a host and path into an answer: status, headers and a pointer to the stored file, whose
 * bytes are not read here. The response starts out as a 404 and becomes a 200 only after the table
 * lookup succeeds, so each early return is already a finished answer. The content type found by
 * extension also decides whether the content policy is attached.
 */
#include "serving.h"

#include "app_info.h"

#include <array>

namespace pellori {

PolicyHosts built_in_hosts() { return {PELLORI_STORE_ORIGIN, PELLORI_BOOKS_API_HOST}; }

std::string content_security_policy(const PolicyHosts& hosts) {
  const std::string& store = hosts.store_origin;
  const std::string books_api = "https://" + hosts.books_api_host;
  return "default-src 'self' blob: data:; "
         "script-src 'self'; "
         "style-src 'self' 'unsafe-inline' blob:; "
         "img-src 'self' blob: data: " + store + "; "
         "font-src 'self' blob: data:; "
         "frame-src 'self' blob:; "
         "connect-src 'self' blob: ipc: http://ipc.localhost " + books_api + " " + store;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".xhtml", "application/xhtml+xml; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
  }};
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/a.b/c" has its last dot at 2 and its last
  // slash at 4, so it has no extension. Case counts, so ".PNG" gets the default type.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const auto extension = path.substr(dot);
    for (const auto& [ext, type] : kTypes) {
      if (ext == extension) return type;
    }
  }
  return "application/octet-stream";
}

AssetResponse respond(const AssetTable& table, std::string_view host, std::string_view path,
                      const PolicyHosts& hosts) {
  AssetResponse response;
  if (host != kAppHost) return response;
  if (path == "/" || path.empty()) path = kEntryPath;
  // Points into the table's records, which must outlive the response.
  response.asset = table.find(path);
  if (!response.asset) return response;

  response.status = 200;
  response.reason = "OK";
  response.content_type = std::string(content_type_for(path));
  if (response.content_type.starts_with("text/html") ||
      response.content_type.starts_with("application/xhtml+xml")) {
    response.headers.emplace_back("Content-Security-Policy", content_security_policy(hosts));
  }
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return response;
}

}  // namespace pellori
