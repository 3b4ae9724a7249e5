/*
 * Serves files from an embedded, Brotli-compressed asset table and names a path's content type by
 * its extension. load_asset scans the table in order for an exact path match and decompresses the
 * bytes straight into a buffer of the packed size.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace harlowmere::platform {

std::optional<AssetFile> load_asset(std::span<const PackedAsset> table, std::string_view path) {
  for (const auto& asset : table) {
    if (asset.path != path) continue;
    std::string bytes(asset.size, '\0');
    // decoded goes in as the buffer's capacity and comes back as the count written. A count short
    // of asset.size rejects the asset, and so does a failed decode.
    std::size_t decoded = asset.size;
    const auto result = BrotliDecoderDecompress(
        asset.brotli.size(), reinterpret_cast<const std::uint8_t*>(asset.brotli.data()), &decoded,
        reinterpret_cast<std::uint8_t*>(bytes.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) return std::nullopt;
    return AssetFile{std::string(asset.content_type), std::move(bytes)};
  }
  return std::nullopt;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
      {".wav", "audio/wav"},
  }};
  // Only the last path segment is searched for a dot. So "/v1.2/LICENSE" has no extension and is
  // plain text, "/app.min.js" takes ".js", and "/a.xyz" falls to octet-stream.
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const auto extension = name.substr(dot);
    for (const auto& [ext, type] : kTypes) {
      if (ext == extension) return type;
    }
  }
  // A LICENSE file and anything else without a known extension.
  if (dot == std::string_view::npos) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace harlowmere::platform
