#include "app/data_dir.h"

namespace harlowmere::core {

std::filesystem::path data_dir(const base::Environment& env) {
  if (auto dir = env.get("HARLOWMERE_DATA_DIR")) return std::filesystem::path(*dir);
  std::filesystem::path base = env.get("HOME").value_or(".");
  return base / "Library" / "Application Support" / "Harlowmere";
}

}  // namespace harlowmere::core
