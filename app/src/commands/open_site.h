#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/result.h"

namespace harlowmere::app {

// Hands a target to the desktop's opener; a sentence for a person when the
// opener is missing or reports a failure.
using OpenFn = std::function<base::Status(const std::string& target)>;

// The text two site addresses are compared in: cut before the first "?" or
// "#", then every trailing "/" removed.
std::string site_match_key(std::string_view address);

// The string stored under `key` in the top-level dictionary of an XML
// property list, entities decoded. None for a binary or malformed list, a
// missing key or a value that is not a string.
std::optional<std::string> plist_top_level_string(std::string_view xml, std::string_view key);

// Opens `address` for the user: the first installed web app of that site (a
// ".app" bundle in a " Apps" or " Apps.localized" folder of ~/Applications or
// /Applications whose Info.plist records the site's address under
// "CrAppModeShortcutURL"), else the address itself, also when the web app
// could not be opened. Fails with the opener's sentence when the address
// could not be opened either.
base::Status open_site(const std::string& address, const base::Environment& env,
                       const OpenFn& open);
base::Status open_site(const std::string& address);

}  // namespace harlowmere::app
