#pragma once

#include <webkit2/webkit2.h>

namespace pellori {

// Switches the web view's accelerated compositing off where the machine's only GL
// renderers are software ones; elsewhere the engine's own policy stays.
void choose_compositing(WebKitSettings* settings);

}  // namespace pellori
