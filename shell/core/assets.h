#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct BrotliDecoderStateStruct;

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

// Reads one file of the table from the start, piece by piece, decompressing only as far
// as it is read: a large file is never held whole, and its first piece is ready without
// decompressing the rest.
class AssetReader {
 public:
  explicit AssetReader(const AssetRecord& record);
  ~AssetReader();
  AssetReader(const AssetReader&) = delete;
  AssetReader& operator=(const AssetReader&) = delete;

  // Writes the next at most `capacity` (more than zero) bytes of the file to `buffer` and
  // returns their count, zero once the whole file has been read; or nothing if the stored
  // data turns out not to hold exactly the file's recorded size, and from then on.
  std::optional<std::size_t> read(unsigned char* buffer, std::size_t capacity);

 private:
  std::optional<std::size_t> decompress(unsigned char* buffer, std::size_t capacity);
  std::optional<std::size_t> fail();

  const AssetRecord& record_;
  BrotliDecoderStateStruct* decoder_ = nullptr;
  const unsigned char* next_in_;
  std::size_t available_in_ = 0;  // handed to the decoder, not yet decoded
  std::size_t unfed_;             // not yet handed to the decoder
  std::size_t produced_ = 0;
  bool finished_ = false;
  bool failed_ = false;
};

}  // namespace pellori
