#include "asset_stream.h"

#include <algorithm>

namespace {

// The web view reads a custom scheme's stream 8 KiB at a time and hands each piece to
// the web process in one message. A message over 4 KiB travels through a shared memory
// region made for it alone, which costs both processes many times what copying its
// bytes does; a piece a little under 4 KiB, with room for the message's own fields,
// travels inside the message.
constexpr gsize kPieceSize = 3840;

struct AssetStream {
  GInputStream parent;
  pellori::AssetReader* reader;
};

struct AssetStreamClass {
  GInputStreamClass parent;
};

G_DEFINE_TYPE(AssetStream, asset_stream, G_TYPE_INPUT_STREAM)

gssize read_piece(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<AssetStream*>(stream);
  const auto read = self->reader->read(static_cast<unsigned char*>(buffer), std::min(count, kPieceSize));
  if (!read) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "the interface file is damaged");
    return -1;
  }
  return static_cast<gssize>(*read);
}

// Reading never blocks, so an asynchronous read is done at once and only its answer
// waits for the main loop, rather than each piece going to a thread.
void read_piece_async(GInputStream* stream, void* buffer, gsize count, int priority, GCancellable* cancellable,
                      GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(stream, cancellable, callback, data);
  g_task_set_priority(task, priority);
  GError* error = nullptr;
  const gssize read = read_piece(stream, buffer, count, cancellable, &error);
  if (read < 0)
    g_task_return_error(task, error);
  else
    g_task_return_int(task, read);
  g_object_unref(task);
}

gssize read_piece_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

void asset_stream_finalize(GObject* object) {
  delete reinterpret_cast<AssetStream*>(object)->reader;
  G_OBJECT_CLASS(asset_stream_parent_class)->finalize(object);
}

void asset_stream_class_init(AssetStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = asset_stream_finalize;
  GInputStreamClass* stream = G_INPUT_STREAM_CLASS(klass);
  stream->read_fn = read_piece;
  stream->read_async = read_piece_async;
  stream->read_finish = read_piece_finish;
}

void asset_stream_init(AssetStream*) {}

}  // namespace

namespace pellori {

GInputStream* asset_stream_new(const AssetRecord& record) {
  auto* stream = static_cast<AssetStream*>(g_object_new(asset_stream_get_type(), nullptr));
  stream->reader = new AssetReader(record);
  return G_INPUT_STREAM(stream);
}

}  // namespace pellori
