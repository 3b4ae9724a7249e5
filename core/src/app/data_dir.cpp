#include "app/data_dir.h"

namespace harlowmere::core {

std::filesystem::path data_dir(const base::Environment& env) {
  if (auto dir = env.get("HARLOWMERE_DATA_DIR")) return std::filesystem::path(*dir);
  // The XDG base-directory rule: a relative XDG_DATA_HOME is to be ignored.
  if (auto xdg = env.get("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg) / "harlowmere";
  }
  if (auto home = env.get("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share" / "harlowmere";
  }
  return std::filesystem::path(".") / "Library" / "Application Support" / "Harlowmere";
}

}  // namespace harlowmere::core
