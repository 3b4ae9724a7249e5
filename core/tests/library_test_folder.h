#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace harlowmere::core::testing {

// A fresh folder under the system's temporary folder, removed with its
// contents when the test ends.
class TestFolder {
 public:
  TestFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "harlowmere-lib-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TestFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `content` to `relative`, creating its folder.
  std::filesystem::path write(const std::string& relative, std::string_view content) const {
    const auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return file;
  }

 private:
  std::filesystem::path path_;
};

// A minimal meeting file with one bubble saying `words`.
inline std::string meeting_json(std::string_view extra_keys = "",
                                std::string_view words = "hello there") {
  std::string json = R"({"format":"harlow-transcript","entries":[{"name":"Ann","text":")";
  json += words;
  json += "\"}]";
  if (!extra_keys.empty()) {
    json += ",";
    json += extra_keys;
  }
  json += "}";
  return json;
}

}  // namespace harlowmere::core::testing
