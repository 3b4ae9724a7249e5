#pragma once

#include <string>

#include "base/result.h"
#include "capture/capture_backend.h"

namespace harlowmere::app {

// The pixels as a PNG file (8-bit RGBA, the encoder's standard settings), or
// the encoder's own error text.
base::Result<std::string> encode_png(const platform::Pixels& pixels);

}  // namespace harlowmere::app
