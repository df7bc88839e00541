#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pellori {

// One file of the interface tree as the build stored it: Brotli-compressed, or as it is
// when the file is already compressed (fonts, pictures).
struct AssetRecord {
  std::string_view path;  // begins with "/", relative to ui/
  const unsigned char* data;
  std::size_t stored_size;
  std::size_t size;  // size of the file itself
  bool brotli = true;
};

// The compiled-in table of interface files. Records are sorted by path.
// It is the only source of content: nothing is ever read from the file system.
class AssetTable {
 public:
  explicit AssetTable(std::span<const AssetRecord> records) : records_(records) {}

  const AssetRecord* find(std::string_view path) const;
  // The decompressed bytes of the file at `path`, or nothing if the table has no such file.
  std::optional<std::string> read(std::string_view path) const;
  std::size_t size() const { return records_.size(); }

 private:
  std::span<const AssetRecord> records_;
};

// The table generated from ui/ (and the test tree in test builds).
const AssetTable& embedded_assets();

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size,
                                             std::size_t expected_size);

}  // namespace pellori
