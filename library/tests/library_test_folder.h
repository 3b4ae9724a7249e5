/*
 * Helpers for the library tests: TestFolder names the shared temporary folder, and meeting_json
 * builds the text of a meeting file with one bubble by Ann.
 */
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "temp_folder.h"

namespace harlowmere::library::testing {

using TestFolder = harlowmere::testing::TempFolder;

// A minimal meeting file with one bubble saying `words`.
inline std::string meeting_json(std::string_view extra_keys = "",
                                std::string_view words = "hello there") {
  std::string json = R"({"format":"harlow-transcript","entries":[{"name":"Ann","text":")";
  json += words;
  json += "\"}]";
  // extra_keys goes in after the entries array, so it must be key-value pairs without a leading
  // comma.
  if (!extra_keys.empty()) {
    json += ",";
    json += extra_keys;
  }
  json += "}";
  return json;
}

}  // namespace harlowmere::library::testing
