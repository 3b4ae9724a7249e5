/*
 * Builds Environment objects from either the real process environment or a fixed map, each wrapped
 * as a lookup function. get() then filters every value, so a variable whose bytes are not valid
 * UTF-8 reads as unset.
 */
#include "base/environment.h"

#include <cstdlib>

#include "base/utf8.h"

namespace harlowmere::base {

const Environment& Environment::process() {
  static const Environment env([](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
  return env;
}

Environment Environment::from_map(std::map<std::string, std::string> vars) {
  return Environment(
      [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
      });
}

std::optional<std::string> Environment::get(const std::string& name) const {
  auto value = lookup_(name);
  // An absent variable and one with invalid bytes both yield nothing.
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace harlowmere::base
