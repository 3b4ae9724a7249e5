# The host tool that compresses embedded assets with Brotli at build time.
add_executable(harlowmere_pack_assets
  ${PROJECT_SOURCE_DIR}/app/tools/pack_assets.cpp
  ${PROJECT_SOURCE_DIR}/platform/src/shell/assets.cpp)
target_include_directories(harlowmere_pack_assets PRIVATE ${PROJECT_SOURCE_DIR}/platform/src)
target_link_libraries(harlowmere_pack_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

# harlowmere_pack_assets(TARGET lib NAME symbol BASE_DIR dir [EXTRA key file ...])
# Packs every file under BASE_DIR (test scripts "*.test.js", test helpers in
# "test-support" folders and dot files left out) into `lib` as the table `harlowmere::assets::<symbol>()`, keyed
# "/path/from/base"; EXTRA adds files from elsewhere under their own keys. The
# folder is globbed again at each build, so an added, changed or removed file
# rebuilds the table; nothing generated is committed.
function(harlowmere_pack_assets)
  cmake_parse_arguments(P "" "TARGET;NAME;BASE_DIR" "EXTRA" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE "${P_BASE_DIR}" "${P_BASE_DIR}/*")
  list(SORT files)
  set(list_text "")
  set(deps "")
  foreach(rel IN LISTS files)
    if(rel MATCHES "(^|/)\\." OR rel MATCHES "\\.test\\.js$" OR rel MATCHES "(^|/)test-support/")
      continue()
    endif()
    string(APPEND list_text "/${rel}\t${P_BASE_DIR}/${rel}\n")
    list(APPEND deps "${P_BASE_DIR}/${rel}")
  endforeach()
  set(extra ${P_EXTRA})
  list(LENGTH extra extra_length)
  while(extra_length GREATER 1)
    list(POP_FRONT extra key source)
    string(APPEND list_text "${key}\t${source}\n")
    list(APPEND deps "${source}")
    list(LENGTH extra extra_length)
  endwhile()
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/assets_${P_NAME}.list")
  file(CONFIGURE OUTPUT "${list_file}" CONTENT "${list_text}" @ONLY)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/assets_${P_NAME}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND harlowmere_pack_assets "${out}" ${P_NAME} "${list_file}"
    DEPENDS harlowmere_pack_assets ${deps} "${list_file}"
    COMMENT "Packing assets ${P_NAME}"
    VERBATIM)
  target_sources(${P_TARGET} PRIVATE "${out}")
  # Every generated table names its arrays data_0, data_1, ...: one unit each.
  set_source_files_properties("${out}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
