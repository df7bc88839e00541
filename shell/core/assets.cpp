#include "assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

namespace pellori {

namespace {

// How much of the compressed stream the decoder is given at a time.
constexpr std::size_t kInputSlice = 16 * 1024;

}  // namespace

const AssetRecord* AssetTable::find(std::string_view path) const {
  auto it = std::lower_bound(records_.begin(), records_.end(), path,
                             [](const AssetRecord& r, std::string_view p) { return r.path < p; });
  if (it == records_.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> AssetTable::read(std::string_view path) const {
  const AssetRecord* record = find(path);
  if (!record) return std::nullopt;
  AssetReader reader(*record);
  // A byte of room beyond the file, since the reader is never asked for nothing.
  std::string out(record->size + 1, '\0');
  std::size_t filled = 0;
  while (const auto count = reader.read(reinterpret_cast<unsigned char*>(out.data()) + filled, out.size() - filled)) {
    if (*count == 0) {
      out.resize(filled);
      return out;
    }
    filled += *count;
  }
  return std::nullopt;
}

AssetReader::AssetReader(const AssetRecord& record) : record_(record), next_in_(record.data), unfed_(record.stored_size) {
  if (record.brotli) {
    decoder_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!decoder_) failed_ = true;
  } else if (record.stored_size != record.size) {
    failed_ = true;
  }
}

AssetReader::~AssetReader() {
  if (decoder_) BrotliDecoderDestroyInstance(decoder_);
}

std::optional<std::size_t> AssetReader::fail() {
  failed_ = true;
  return std::nullopt;
}

std::optional<std::size_t> AssetReader::read(unsigned char* buffer, std::size_t capacity) {
  if (failed_) return std::nullopt;
  if (decoder_) return decompress(buffer, capacity);
  const std::size_t count = std::min(capacity, record_.size - produced_);
  std::memcpy(buffer, record_.data + produced_, count);
  produced_ += count;
  return count;
}

std::optional<std::size_t> AssetReader::decompress(unsigned char* buffer, std::size_t capacity) {
  if (finished_) return 0;
  // Once the recorded size is out, the stream must end without another byte; the decoder
  // may only see its end now, when the last piece filled the output exactly.
  unsigned char beyond_the_end;
  const bool at_size = produced_ == record_.size;
  const std::size_t wanted = at_size ? 1 : std::min(capacity, record_.size - produced_);
  unsigned char* next_out = at_size ? &beyond_the_end : buffer;
  std::size_t available_out = wanted;
  // The decoder hands out what it has decoded when its input runs out, and otherwise only
  // once its window is full, which for most files means after decoding all of them: it
  // gets its input a slice at a time, so that each read decodes about what it gives.
  BrotliDecoderResult result;
  while ((result = BrotliDecoderDecompressStream(decoder_, &available_in_, &next_in_, &available_out, &next_out,
                                                 nullptr)) == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT &&
         available_out > 0 && unfed_ > 0) {
    const std::size_t slice = std::min(kInputSlice, unfed_);
    available_in_ += slice;
    unfed_ -= slice;
  }
  const std::size_t written = wanted - available_out;
  if (at_size && written) return fail();
  produced_ += written;
  switch (result) {
    case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
      return written ? std::optional(written) : fail();
    case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
      // The piece is full; or all of the input is in and the stream was cut short.
      return available_out == 0 ? std::optional(written) : fail();
    case BROTLI_DECODER_RESULT_SUCCESS:
      // The stream has ended: it must have held exactly the file, and nothing may follow it.
      if (produced_ != record_.size || available_in_ != 0 || unfed_ != 0) return fail();
      finished_ = true;
      return written;
    default:
      return fail();
  }
}

}  // namespace pellori
