#include "assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace pellori {

const AssetRecord* AssetTable::find(std::string_view path) const {
  auto it = std::lower_bound(records_.begin(), records_.end(), path,
                             [](const AssetRecord& r, std::string_view p) { return r.path < p; });
  if (it == records_.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> AssetTable::read(std::string_view path) const {
  const AssetRecord* record = find(path);
  if (!record) return std::nullopt;
  if (!record->brotli) {
    if (record->stored_size != record->size) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(record->data), record->size);
  }
  return brotli_decompress(record->data, record->stored_size, record->size);
}

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size,
                                             std::size_t expected_size) {
  // The extra byte lets a stream longer than recorded fail instead of being cut short.
  std::string out(expected_size + 1, '\0');
  std::size_t out_size = out.size();
  auto result = BrotliDecoderDecompress(size, data, &out_size, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != expected_size) return std::nullopt;
  out.resize(out_size);
  return out;
}

}  // namespace pellori
