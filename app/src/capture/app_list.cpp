/*
 * Builds the list of apps a person may pick. It drops this process and any entry lacking a name or
 * bundle, sorts the rest by a root-locale upper-cased name, then drops each entry whose bundle
 * repeats the one kept just before it.
 */
#include "capture/app_list.h"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace harlowmere::app {

std::string upper_case(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toUpper(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::vector<core::AudioApp> arrange_apps(const std::vector<platform::RunningApp>& running,
                                         int32_t own_pid) {
  struct Keyed {
    std::string key;
    core::AudioApp app;
  };
  std::vector<Keyed> kept;
  for (const platform::RunningApp& app : running) {
    if (app.pid == own_pid || app.name.empty() || app.bundle.empty()) continue;
    kept.push_back({upper_case(app.name), {app.pid, app.name, app.bundle}});
  }
  // std::string compares as unsigned bytes through char_traits<char>::compare.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  std::vector<core::AudioApp> out;
  for (Keyed& k : kept) {
    // Only neighbours are compared. The first of each run is kept, since the sort is stable, but
    // two entries sharing a bundle with another app sorted between them both stay.
    if (!out.empty() && out.back().bundle == k.app.bundle) continue;
    out.push_back(std::move(k.app));
  }
  return out;
}

}  // namespace harlowmere::app
