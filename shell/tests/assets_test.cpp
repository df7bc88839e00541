#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "assets.h"

namespace pellori {
namespace {

std::string compress(const std::string& raw) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const uint8_t*>(raw.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

TEST(AssetTable, FindsExactPathsOnly) {
  const std::string css = compress("body{}"), html = compress("<p>hi</p>"), empty = compress("");
  const AssetRecord records[] = {
      {"/app.css", bytes(css), css.size(), 6},
      {"/empty.txt", bytes(empty), empty.size(), 0},
      {"/index.html", bytes(html), html.size(), 9},
  };
  AssetTable table{records};
  EXPECT_EQ(table.read("/index.html"), "<p>hi</p>");
  EXPECT_EQ(table.read("/app.css"), "body{}");
  EXPECT_EQ(table.read("/empty.txt"), "");
  for (const char* missing : {"/", "", "index.html", "/index.htm", "/INDEX.HTML", "/x/../index.html",
                              "/%69ndex.html", "/index.html/", "/z"})
    EXPECT_FALSE(table.read(missing).has_value()) << missing;
}

TEST(AssetTable, ServesStoredEntriesAsTheyAre) {
  const std::string font = "wOF2\x00\x01 already compressed";
  const AssetRecord records[] = {{"/fonts/a.woff2", bytes(font), font.size(), font.size(), false}};
  EXPECT_EQ(AssetTable{records}.read("/fonts/a.woff2"), font);
}

TEST(AssetTable, RefusesEntriesWhoseRecordedSizeIsWrong) {
  const std::string packed = compress("twelve bytes");
  for (size_t recorded : {size_t{11}, size_t{13}, size_t{0}}) {
    const AssetRecord records[] = {{"/a.txt", bytes(packed), packed.size(), recorded}};
    EXPECT_FALSE(AssetTable{records}.read("/a.txt").has_value()) << recorded;
  }
  const AssetRecord corrupt[] = {{"/a.txt", bytes(packed), packed.size() / 2, 12}};
  EXPECT_FALSE(AssetTable{corrupt}.read("/a.txt").has_value());
}

// The generated table must hold every file of the interface tree, byte for byte.
TEST(EmbeddedAssets, MatchEveryFileOfTheInterfaceTree) {
  namespace fs = std::filesystem;
  size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(PELLORI_UI_DIR)) {
    if (!entry.is_regular_file()) continue;
    ++count;
    const std::string path = "/" + fs::relative(entry.path(), PELLORI_UI_DIR).generic_string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream disk;
    disk << in.rdbuf();
    auto embedded = embedded_assets().read(path);
    ASSERT_TRUE(embedded.has_value()) << path;
    EXPECT_EQ(*embedded, disk.str()) << path;
  }
  EXPECT_GT(count, 0u);
}

}  // namespace
}  // namespace pellori
