/*
 * Counts the processors this process may run on, using its affinity mask first.
 */
#include "base/processors.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace harlowmere::base {

unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  // hardware_concurrency gives 0 when unknown, so max keeps the answer at least 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace harlowmere::base
