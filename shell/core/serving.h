#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets.h"

namespace pellori {

struct PolicyHosts {
  std::string store_origin;    // bookstore (scheme://host[:port]): catalogue, covers, downloads
  std::string books_api_host;  // Google Books volume lookup
};

// The hosts fixed when the program was built.
PolicyHosts built_in_hosts();

std::string content_security_policy(const PolicyHosts& hosts);

// Content type for a file name, by its extension.
std::string_view content_type_for(std::string_view path);

struct AssetResponse {
  int status = 404;
  std::string reason = "Not Found";
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  // The file to send, read with an AssetReader; none for an answer without content.
  const AssetRecord* asset = nullptr;

  std::size_t content_length() const { return asset ? asset->size : 0; }
};

// Answers a request for pellori://<host><path> from the asset table. Only the table
// is consulted: unknown hosts and paths, and paths that would need decoding or
// normalising to match, are not found.
AssetResponse respond(const AssetTable& table, std::string_view host, std::string_view path,
                      const PolicyHosts& hosts);

}  // namespace pellori
