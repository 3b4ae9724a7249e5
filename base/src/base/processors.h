#pragma once

namespace harlowmere::base {

// The processors this process may run on (its affinity mask, so `taskset`
// counts), at least 1.
unsigned usable_processors();

}  // namespace harlowmere::base
