/*
 * Opens a site address, preferring a browser web app whose bundle records the same address.
 * open_site turns the address into a match key. find_web_app walks the web-app folders in sorted
 * order and reads each .app bundle's Info.plist through PlistReader and plist_top_level_string.
 * The first bundle whose recorded address has the same key is opened instead of the address. If
 * none matches, or opening the bundle fails, the address itself is opened.
 */
#include "commands/open_site.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "login/login_item.h"
#include "system/opener.h"

namespace harlowmere::app {

namespace fs = std::filesystem;

namespace {

// Info.plist files are a few KiB and a few levels deep; anything far larger
// or deeper is not one (and must not exhaust the stack).
constexpr std::uintmax_t kMaxInfoPlistBytes = 1 << 20;
// Each nested element adds one to the depth that read_element checks, so recursion stops at this
// bound.
constexpr int kMaxPlistDepth = 32;

// A small reader of the XML property-list format: elements, their text, and
// the markup a list may carry around them (declaration, document type,
// comments, CDATA). Attributes are skipped. Anything it cannot read fails
// the whole list.
class PlistReader {
 public:
  // text gathers every run of character data in the element, including the text between its
  // children.
  struct Element {
    std::string name;
    std::string text;
    std::vector<Element> children;
  };

  explicit PlistReader(std::string_view xml) : xml_(xml) {}

  // Markup around the single root element is skipped. Any other content after it fails the whole
  // list.
  std::optional<Element> root() {
    skip_misc();
    auto element = read_element();
    if (!element) return std::nullopt;
    skip_misc();
    if (pos_ != xml_.size()) return std::nullopt;
    return element;
  }

 private:
  bool starts(std::string_view text) const { return xml_.substr(pos_).starts_with(text); }

  bool skip_past(std::string_view end) {
    const auto found = xml_.find(end, pos_);
    if (found == std::string_view::npos) return false;
    pos_ = found + end.size();
    return true;
  }

  void skip_space() {
    while (pos_ < xml_.size() &&
           std::string_view(" \t\r\n").find(xml_[pos_]) != std::string_view::npos) {
      ++pos_;
    }
  }

  // White space, the declaration, the document type and comments.
  void skip_misc() {
    for (;;) {
      skip_space();
      if (starts("<?")) {
        if (!skip_past("?>")) return;
      } else if (starts("<!--")) {
        if (!skip_past("-->")) return;
      } else if (starts("<!DOCTYPE")) {
        // A document type with an internal subset, where a '[' comes before the first '>', is
        // skipped up to the first ]> instead.
        const auto close = xml_.find('>', pos_);
        const auto subset = xml_.find('[', pos_);
        if (subset != std::string_view::npos && subset < close) {
          if (!skip_past("]>")) return;
        } else if (!skip_past(">")) {
          return;
        }
      } else {
        return;
      }
    }
  }

  static bool append_code_point(std::string& out, unsigned long cp) {
    // Zero, values above the Unicode range and surrogate halves are refused. For example, 0xE9 is
    // below 0x800, so it becomes the two bytes 0xC3 0xA9.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return true;
  }

  bool read_entity(std::string& out) {
    const auto end = xml_.find(';', pos_);
    // Called with pos_ on the '&'. It fails when there is no ';' or when the name is longer than
    // 11 characters.
    if (end == std::string_view::npos || end - pos_ > 12) return false;
    const std::string_view name = xml_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    if (name == "amp")
      out += '&';
    else if (name == "lt")
      out += '<';
    else if (name == "gt")
      out += '>';
    else if (name == "quot")
      out += '"';
    else if (name == "apos")
      out += '\'';
    else if (name.size() > 1 && name[0] == '#') {
      // For a numeric reference such as #x41, the hex digits 41 give code point 0x41, and A is
      // appended. #65 gives the same in decimal.
      const bool hex = name[1] == 'x';
      const std::string digits(name.substr(hex ? 2 : 1));
      if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF"
                                                         : "0123456789") != std::string::npos) {
        return false;
      }
      return append_code_point(out, std::stoul(digits, nullptr, hex ? 16 : 10));
    } else {
      return false;
    }
    return true;
  }

  std::optional<Element> read_element(int depth = 0) {
    if (!starts("<") || depth > kMaxPlistDepth) return std::nullopt;
    ++pos_;
    Element element;
    while (pos_ < xml_.size() &&
           std::string_view(" \t\r\n/>").find(xml_[pos_]) == std::string_view::npos) {
      element.name += xml_[pos_++];
    }
    if (element.name.empty()) return std::nullopt;
    // The tag runs to the first '>', which skips any attributes. A '/' just before that '>' marks
    // an empty element.
    const auto tag_end = xml_.find('>', pos_);
    if (tag_end == std::string_view::npos) return std::nullopt;
    const bool empty = xml_[tag_end - 1] == '/';
    pos_ = tag_end + 1;
    if (empty) return element;
    for (;;) {
      if (pos_ >= xml_.size()) return std::nullopt;
      // The closing tag must repeat this element's name, or the whole list fails.
      if (starts("</")) {
        pos_ += 2;
        if (!starts(element.name)) return std::nullopt;
        pos_ += element.name.size();
        skip_space();
        if (!starts(">")) return std::nullopt;
        ++pos_;
        return element;
      }
      if (starts("<!--")) {
        if (!skip_past("-->")) return std::nullopt;
      } else if (starts("<![CDATA[")) {
        const auto start = pos_ + 9;
        if (!skip_past("]]>")) return std::nullopt;
        // CDATA content is added to the text as it stands, with no entity decoding.
        element.text += xml_.substr(start, pos_ - 3 - start);
      } else if (starts("<")) {
        auto child = read_element(depth + 1);
        if (!child) return std::nullopt;
        element.children.push_back(std::move(*child));
      } else if (xml_[pos_] == '&') {
        if (!read_entity(element.text)) return std::nullopt;
      } else {
        // Any other character, white space included, is kept in the text byte by byte.
        element.text += xml_[pos_++];
      }
    }
  }

  std::string_view xml_;
  std::size_t pos_ = 0;
};

// The address a web app's bundle records, or none.
std::optional<std::string> web_app_address(const fs::path& app) {
  const fs::path info = app / "Contents" / "Info.plist";
  std::error_code ec;
  const auto size = fs::file_size(info, ec);
  // The size is checked before reading, so a file that cannot be read or is larger than 1 MiB is
  // skipped without being loaded.
  if (ec || size > kMaxInfoPlistBytes) return std::nullopt;
  auto bytes = base::read_file(info);
  if (!bytes) return std::nullopt;
  return plist_top_level_string(bytes.value(), "CrAppModeShortcutURL");
}

// The folders in which a browser keeps its web apps, sorted by path.
std::vector<fs::path> web_app_folders(const base::Environment& env) {
  std::vector<fs::path> roots;
  if (auto home = platform::home_folder(env)) roots.push_back(*home / "Applications");
  roots.emplace_back("/Applications");
  std::vector<fs::path> folders;
  for (const auto& root : roots) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // Only folders whose names end in " Apps" or " Apps.localized" count; other entries are
      // ignored.
      if (!name.ends_with(" Apps.localized") && !name.ends_with(" Apps")) continue;
      std::error_code kind_ec;
      if (fs::is_directory(it->path(), kind_ec)) folders.push_back(it->path());
    }
  }
  // Sorting fixes the search order, so the first match in path order wins.
  std::sort(folders.begin(), folders.end());
  return folders;
}

std::optional<fs::path> find_web_app(const std::string& target, const base::Environment& env) {
  for (const auto& folder : web_app_folders(env)) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (it->path().extension() != ".app") continue;
      auto address = web_app_address(it->path());
      if (!address) continue;
      // The recorded address is trimmed and keyed the same way as the target. Addresses that
      // differ only in query, fragment or trailing slashes therefore still match.
      if (site_match_key(base::trim_white_space(*address)) == target) return it->path();
    }
  }
  return std::nullopt;
}

}  // namespace

std::string site_match_key(std::string_view address) {
  // For example, "site/path/?x=1#top" is cut at '?' to "site/path/", then loses its trailing slash
  // to give "site/path". An address with neither mark keeps its full length, since find_first_of
  // returns npos.
  const auto cut = address.find_first_of("?#");
  std::string key(address.substr(0, cut));
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

std::optional<std::string> plist_top_level_string(std::string_view xml, std::string_view key) {
  auto root = PlistReader(xml).root();
  if (!root || root->name != "plist" || root->children.size() != 1 ||
      root->children[0].name != "dict") {
    return std::nullopt;
  }
  const auto& entries = root->children[0].children;
  // Entries are read as key and value pairs. A non-key where a key belongs fails the lookup, and
  // an unpaired last entry is ignored.
  for (std::size_t i = 0; i + 1 < entries.size(); i += 2) {
    if (entries[i].name != "key") return std::nullopt;
    if (entries[i].text != key) continue;
    // The matching key's value must be a string element; any other type gives no result.
    if (entries[i + 1].name != "string") return std::nullopt;
    return entries[i + 1].text;
  }
  return std::nullopt;
}

base::Status open_site(const std::string& address, const base::Environment& env,
                       const OpenFn& open) {
  if (auto app = find_web_app(site_match_key(address), env)) {
    // A failed open of the bundle falls through to opening the address itself.
    if (open(app->string())) return base::Status::success();
  }
  return open(address);
}

base::Status open_site(const std::string& address) {
  // Uses the process environment and the system opener.
  return open_site(address, base::Environment::process(),
                   [](const std::string& target) { return platform::open_with_system(target); });
}

}  // namespace harlowmere::app
