/*
 * Turns an errno value into the platform's error text.
 */
#include "process/child_spawn.h"

namespace harlowmere::engine::detail {

std::string error_text(int err) { return platform::system_error_text(err); }

}  // namespace harlowmere::engine::detail
