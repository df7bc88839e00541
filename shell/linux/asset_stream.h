#pragma once

#include <gio/gio.h>

#include "assets.h"

namespace pellori {

// A stream of one file of the asset table, decompressed as the web view reads it.
GInputStream* asset_stream_new(const AssetRecord& record);

}  // namespace pellori
