#pragma once

#include <string>
#include <string_view>

namespace harlowmere::app {

// The text two site addresses are compared in: cut before the first "?" or
// "#", then every trailing "/" removed.
std::string site_match_key(std::string_view address);

// Opens `address` for the user: an installed web app of that site when there
// is one, else the default browser. Never fails; a missing opener is ignored.
void open_site(const std::string& address);

}  // namespace harlowmere::app
