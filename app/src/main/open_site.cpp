/*
 * Builds the comparison key for site addresses, e.g. "h/x//?q=1" gives "h/x", and opens an address
 * with the system opener, discarding its status.
 */
#include "main/open_site.h"

#include "system/opener.h"

namespace harlowmere::app {

std::string site_match_key(std::string_view address) {
  const auto cut = address.find_first_of("?#");
  std::string key(address.substr(0, cut));
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

void open_site(const std::string& address) { (void)platform::open_with_system(address); }

}  // namespace harlowmere::app
