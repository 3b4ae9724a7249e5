/*
 * Turns one capturable application into the JSON object that the application list shows.
 */
#include "audio/capture_provider.h"

namespace harlowmere::core {

nlohmann::ordered_json to_json(const AudioApp& app) {
  // ordered_json keeps the keys in insertion order, so pid, name and bundle appear as written.
  nlohmann::ordered_json out;
  out["pid"] = app.pid;
  out["name"] = app.name;
  out["bundle"] = app.bundle;
  return out;
}

}  // namespace harlowmere::core
