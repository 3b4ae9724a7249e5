# Script mode: writes a C++ source that carries files byte for byte.
#   cmake -DOUT=file.cpp -DNAME=symbol -DBASE=dir -DFILES="a|b" -P embed.cmake
string(REPLACE "|" ";" FILES "${FILES}")
set(body "")
set(entries "")
set(index 0)
foreach(rel IN LISTS FILES)
  file(READ "${BASE}/${rel}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "alignas(8) const unsigned char data_${index}[] = {${bytes} 0};\n")
  string(APPEND entries "    {\"${rel}\", std::string_view(reinterpret_cast<const char*>(data_${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(content "// Generated at build time; do not edit.
#include \"base/embedded_files.h\"

namespace harlowmere::embedded {
namespace {
${body}}  // namespace

std::span<const base::EmbeddedFile> ${NAME}() {
  static const base::EmbeddedFile files[] = {
${entries}    {\"\", std::string_view()},
  };
  return std::span<const base::EmbeddedFile>(files, sizeof files / sizeof files[0] - 1);
}

}  // namespace harlowmere::embedded
")
file(WRITE "${OUT}.tmp" "${content}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
