#include <gtest/gtest.h>

#include "serving.h"

namespace pellori {
namespace {

const PolicyHosts kHosts{"https://store.example.com", "books.example.com"};

std::string header(const AssetResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.headers)
    if (key == name) return value;
  return {};
}

TEST(ContentTypes, ByExtension) {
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
  EXPECT_NE(page.body().find("<html"), std::string::npos);
  EXPECT_EQ(header(page, "Content-Security-Policy"), content_security_policy(kHosts));

  const auto root = respond(table, "app", "/", kHosts);
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body(), page.body());

  const auto css = respond(table, "app", "/app.css", kHosts);
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(header(css, "Content-Security-Policy"), "");
}

TEST(Respond, AnswersNotFoundForAnythingOutsideTheTable) {
  const auto& table = embedded_assets();
  for (const char* path : {"/missing.js", "/../CMakeLists.txt", "/ui/index.html", "/%2e%2e/index.html",
                           "/engine%2F..%2Findex.html", "//index.html", "/index.html%00", "/etc/passwd"}) {
    const auto response = respond(table, "app", path, kHosts);
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_TRUE(response.body().empty()) << path;
  }
  EXPECT_EQ(respond(table, "other", "/index.html", kHosts).status, 404);
  EXPECT_EQ(respond(table, "", "/index.html", kHosts).status, 404);
}

TEST(Respond, HandsOutStoredAssetsWithoutCopyingThem) {
  static const unsigned char kFont[] = "wOF2 stored as it is";
  const AssetRecord records[] = {{"/fonts/a.woff2", kFont, sizeof kFont, sizeof kFont, false}};
  const auto response = respond(AssetTable{records}, "app", "/fonts/a.woff2", kHosts);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "font/woff2");
  EXPECT_EQ(static_cast<const void*>(response.body().data()), static_cast<const void*>(kFont));
  EXPECT_EQ(response.body().size(), sizeof kFont);
}

}  // namespace
}  // namespace pellori
