#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>
#include <vector>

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

// A text of `size` bytes that compresses about as well as the interface's scripts do.
std::string sample_text(size_t size) {
  static const char* kWords[] = {"const ", "function ", "\xe8\xbd\xaf\xe4\xbb\xb6", "return ", "\xe6\x9b\xb8",
                                 "=> ", "{ ", "}\n", "\xe9\xab\x94 ", "x", "0", "7"};
  std::string text;
  for (uint32_t state = 1; text.size() < size;) {
    state = state * 1664525 + 1013904223;
    text += kWords[(state >> 24) % std::size(kWords)];
  }
  text.resize(size);
  return text;
}

// Reads the entry `capacity` bytes at a time, checking that no read writes past what it
// was given: the bytes read, and whether the reading ended cleanly rather than failing.
std::pair<std::string, bool> read_in_pieces(const AssetRecord& record, size_t capacity) {
  AssetReader reader(record);
  std::vector<unsigned char> buffer(capacity + 1);
  std::string out;
  while (true) {
    buffer[capacity] = 0xA5;
    const auto count = reader.read(buffer.data(), capacity);
    EXPECT_EQ(buffer[capacity], 0xA5) << "a read wrote past its buffer";
    if (!count || *count == 0) {
      EXPECT_EQ(reader.read(buffer.data(), capacity), count) << "the reader does not stay as it ended";
      return {out, count.has_value()};
    }
    EXPECT_LE(*count, capacity);
    out.append(reinterpret_cast<const char*>(buffer.data()), *count);
  }
}

TEST(AssetReader, GivesTheFileInPiecesOfAnySize) {
  const std::string text = sample_text(150'000);
  const std::string packed = compress(text);
  const AssetRecord compressed{"/a.js", bytes(packed), packed.size(), text.size()};
  const AssetRecord stored{"/a.woff2", bytes(text), text.size(), text.size(), false};
  for (const AssetRecord* record : {&compressed, &stored}) {
    for (size_t capacity : {size_t{1}, size_t{7}, size_t{3840}, size_t{8192}, text.size() / 4, text.size(), text.size() + 1}) {
      const auto [read, ended] = read_in_pieces(*record, capacity);
      EXPECT_TRUE(ended) << record->path << " in pieces of " << capacity;
      EXPECT_TRUE(read == text) << record->path << " in pieces of " << capacity;
    }
  }
  const std::string empty = compress("");
  EXPECT_EQ(read_in_pieces({"/e.txt", bytes(empty), empty.size(), 0}, 16), std::pair(std::string(), true));
}

// The pieces before a fault in the stored data are given as they are read, and the fault
// ends the reading with a failure, never with a clean end: whoever reads the file learns
// that it is not whole.
TEST(AssetReader, GivesWhatPrecedesAFaultAndThenFails) {
  const std::string text = sample_text(200'000);
  const std::string packed = compress(text);
  std::string damaged = packed;
  std::fill(damaged.begin() + damaged.size() / 2, damaged.end(), '\xff');
  const std::string trailing = packed + "\x01";
  const size_t piece = 512;
  // What is wrong, the entry, and how much of the file comes first, in pieces of 512.
  const std::tuple<const char*, AssetRecord, size_t> cases[] = {
      {"damaged half way", {"/a.js", bytes(damaged), damaged.size(), text.size()}, text.size() / 4},
      {"cut short", {"/a.js", bytes(packed), packed.size() / 2, text.size()}, text.size() / 4},
      {"bytes after the stream", {"/a.js", bytes(trailing), trailing.size(), text.size()}, text.size() - piece},
      {"recorded a byte short", {"/a.js", bytes(packed), packed.size(), text.size() - 1}, text.size() - 1},
      {"recorded a byte long", {"/a.js", bytes(packed), packed.size(), text.size() + 1}, text.size() - piece},
      {"stored, recorded a byte short", {"/a.woff2", bytes(text), text.size(), text.size() - 1, false}, 0},
  };
  for (const auto& [fault, record, before] : cases) {
    const auto [read, ended] = read_in_pieces(record, piece);
    EXPECT_FALSE(ended) << fault;
    EXPECT_GE(read.size(), before) << fault;
    EXPECT_TRUE(read.compare(0, before, text, 0, before) == 0) << fault;
    // In one piece of the recorded size, the fault is found when asking past it.
    EXPECT_FALSE(read_in_pieces(record, record.size).second) << fault;
  }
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
