// pack_assets: the build's host tool that writes an embedded asset table.
//   pack_assets OUT.cpp NAME LIST
// LIST has one "key<TAB>file" line per asset, key "/path". The written source
// defines `std::span<const PackedAsset> harlowmere::assets::NAME()` with each
// file compressed with Brotli at the highest quality, its content type and the
// Base64 of its SHA-256 digest.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "shell/assets.h"

namespace {

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

std::string compress(const std::string& bytes) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

std::string sha256_base64(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

std::string c_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: pack_assets OUT.cpp NAME LIST\n");
    return 2;
  }
  const std::string out_path = argv[1];
  const std::string name = argv[2];
  std::string list;
  if (!read_file(argv[3], list)) {
    std::fprintf(stderr, "pack_assets: cannot read %s\n", argv[3]);
    return 1;
  }
  std::ostringstream body;
  std::ostringstream entries;
  std::istringstream lines(list);
  std::string line;
  int index = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const auto tab = line.find('\t');
    if (tab == std::string::npos || line[0] != '/') {
      std::fprintf(stderr, "pack_assets: bad list line: %s\n", line.c_str());
      return 1;
    }
    const std::string key = line.substr(0, tab);
    const std::string source = line.substr(tab + 1);
    std::string bytes;
    if (!read_file(source, bytes)) {
      std::fprintf(stderr, "pack_assets: cannot read %s\n", source.c_str());
      return 1;
    }
    const std::string packed = compress(bytes);
    if (packed.empty() && !bytes.empty()) {
      std::fprintf(stderr, "pack_assets: cannot compress %s\n", source.c_str());
      return 1;
    }
    body << "alignas(8) const unsigned char data_" << index << "[] = {";
    for (std::size_t i = 0; i < packed.size(); ++i) {
      if (i % 24 == 0) body << "\n";
      body << static_cast<unsigned>(static_cast<unsigned char>(packed[i])) << ",";
    }
    body << "0};\n";
    entries << "      {" << c_string(key) << ", "
            << c_string(std::string(harlowmere::platform::content_type_for(key)))
            << ", std::string_view(reinterpret_cast<const char*>(data_" << index << "), "
            << packed.size() << "), " << bytes.size() << ", " << c_string(sha256_base64(bytes))
            << "},\n";
    ++index;
  }
  std::ostringstream source;
  source << "// Generated at build time by pack_assets; do not edit.\n"
         << "#include <span>\n\n#include \"shell/assets.h\"\n\n"
         << "namespace harlowmere::assets {\nnamespace {\n"
         << body.str() << "}  // namespace\n\n"
         << "std::span<const platform::PackedAsset> " << name << "() {\n"
         << "  static const platform::PackedAsset table[] = {\n"
         << entries.str() << "      {},\n  };\n"
         << "  return std::span<const platform::PackedAsset>(table, sizeof table / sizeof table[0] "
            "- 1);\n}\n\n}  // namespace harlowmere::assets\n";
  const std::string text = source.str();
  std::string existing;
  if (read_file(out_path, existing) && existing == text) return 0;
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out << text;
  return out ? 0 : 1;
}
