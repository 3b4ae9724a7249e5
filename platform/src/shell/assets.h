#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace harlowmere::platform {

// One file of an embedded asset table, as the build's packer wrote it: the
// bytes compressed with Brotli, keyed by "/path" from the packed folder.
struct PackedAsset {
  std::string_view path;
  // "text/html; charset=utf-8", "text/javascript; charset=utf-8", ...
  std::string_view content_type;
  std::string_view brotli;
  std::size_t size = 0;
  // Base64 of the SHA-256 digest of the uncompressed bytes.
  std::string_view sha256_base64;
};

// A served file: its content type and its bytes.
struct AssetFile {
  std::string content_type;
  std::string bytes;
};

// The asset of `path` ("/index.html") decompressed, or unset when the table
// has no such path or its bytes do not decompress to the packed size.
std::optional<AssetFile> load_asset(std::span<const PackedAsset> table, std::string_view path);

// The content type the packer gives a file, by its extension.
std::string_view content_type_for(std::string_view path);

}  // namespace harlowmere::platform
