#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace harlowmere::base {

// Read access to environment variables, injectable so tests control it.
// A variable counts as set only when present and valid Unicode; anything else
// reads as unset.
class Environment {
 public:
  using Lookup = std::function<std::optional<std::string>(const std::string&)>;

  explicit Environment(Lookup lookup) : lookup_(std::move(lookup)) {}

  // The real process environment.
  static const Environment& process();
  // A fixed set of variables; values need not be valid UTF-8 (tests use that).
  static Environment from_map(std::map<std::string, std::string> vars);

  std::optional<std::string> get(const std::string& name) const;

 private:
  Lookup lookup_;
};

}  // namespace harlowmere::base
