/*
 * Checks how a request for a host and path becomes a response: status, content type, policy header
 * and a pointer to the table entry that holds the content. Some tests run on the assets built into
 * the program, and the last one on a small table of its own, where the stored and reported sizes
 * can differ. All of them pass the same kHosts, from which the expected policy is built.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "serving.h"

namespace pellori {
namespace {

const PolicyHosts kHosts{"https://store.example.com", "books.example.com"};

// Names are compared exactly, and a missing header gives an empty string, the same as a header
// with an empty value.
std::string header(const AssetResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.headers)
    if (key == name) return value;
  return {};
}

TEST(ContentTypes, ByExtension) {
  // A dot in a directory name is no extension, and the match is case-sensitive, so "/x.HTML" gets
  // the fallback type.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/app.css", "text/css; charset=utf-8"},
      {"/engine/zip.js", "text/javascript; charset=utf-8"},
      {"/fonts/kai-400-12.woff2", "font/woff2"},
      {"/sample/fusheng-liuji.txt", "text/plain; charset=utf-8"},
      {"/a.b/noextension", "application/octet-stream"},
      {"/LICENSE", "application/octet-stream"},
      {"/x.HTML", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(ContentSecurityPolicy, NamesEveryDirectiveAndTheBuiltHosts) {
  const std::string csp = content_security_policy(kHosts);
  // The whole string is compared, so reordering directives or sources fails here too.
  EXPECT_EQ(csp,
            "default-src 'self' blob: data:; script-src 'self'; style-src 'self' 'unsafe-inline' blob:; "
            "img-src 'self' blob: data: https://store.example.com; font-src 'self' blob: data:; "
            "frame-src 'self' blob:; "
            "connect-src 'self' blob: ipc: http://ipc.localhost https://books.example.com https://store.example.com");
}

TEST(Respond, ServesTheInterfaceWithItsPolicy) {
  const auto& table = embedded_assets();
  const auto page = respond(table, "app", "/index.html", kHosts);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(page.asset, table.find("/index.html"));
  EXPECT_EQ(header(page, "Content-Security-Policy"), content_security_policy(kHosts));

  const auto root = respond(table, "app", "/", kHosts);
  EXPECT_EQ(root.status, 200);
  // Both paths must yield the same entry, compared by pointer.
  EXPECT_EQ(root.asset, page.asset);

  const auto css = respond(table, "app", "/app.css", kHosts);
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(header(css, "Content-Security-Policy"), "");
}

TEST(Respond, AnswersNotFoundForAnythingOutsideTheTable) {
  const auto& table = embedded_assets();
  // Escapes are not decoded into another path: "/index.html%00" does not find "/index.html".
  for (const char* path : {"/missing.js", "/../CMakeLists.txt", "/ui/index.html", "/%2e%2e/index.html",
                           "/engine%2F..%2Findex.html", "//index.html", "/index.html%00", "/etc/passwd"}) {
    const auto response = respond(table, "app", path, kHosts);
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_EQ(response.asset, nullptr) << path;
    EXPECT_EQ(response.content_length(), 0u) << path;
  }
  EXPECT_EQ(respond(table, "other", "/index.html", kHosts).status, 404);
  EXPECT_EQ(respond(table, "", "/index.html", kHosts).status, 404);
}

// The content is read from the entry as it is sent; its length is the file's own size,
// whether the table holds the file compressed or as it is.
TEST(Respond, AnswersWithTheTableEntryAndTheFileSize) {
  static const unsigned char kStored[] = "stored bytes";
  // The first record stores 5 bytes for a file of 400, so its length must come out as 400. The
  // second is marked false, as not compressed, and both its sizes are 13: twelve characters and
  // the closing null.
  const AssetRecord records[] = {
      {"/a.js", kStored, 5, 400},
      {"/fonts/a.woff2", kStored, sizeof kStored, sizeof kStored, false},
  };
  const AssetTable table{records};
  // Expecting the addresses of records means the table refers to this array instead of copying it,
  // so the array must outlive the table and its responses.
  const std::tuple<const char*, const AssetRecord*, std::size_t, const char*> cases[] = {
      {"/a.js", &records[0], 400, "text/javascript; charset=utf-8"},
      {"/fonts/a.woff2", &records[1], sizeof kStored, "font/woff2"},
  };
  for (const auto& [path, record, length, type] : cases) {
    const auto response = respond(table, "app", path, kHosts);
    EXPECT_EQ(response.status, 200) << path;
    EXPECT_EQ(response.asset, record) << path;
    EXPECT_EQ(response.content_length(), length) << path;
    EXPECT_EQ(response.content_type, type) << path;
  }
}

}  // namespace
}  // namespace pellori
