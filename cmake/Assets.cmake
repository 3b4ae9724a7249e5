# harlowmere_add_test(NAME name SOURCES ... LIBS ... LABELS ...)
# One GoogleTest program whose cases ctest discovers, labelled for selection.
function(harlowmere_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  # A unity build makes the whole program one unit: its files share the
  # GoogleTest, JSON and Asio headers.
  set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD_BATCH_SIZE 0)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  gtest_discover_tests(${T_NAME} PROPERTIES LABELS "${T_LABELS}" DISCOVERY_TIMEOUT 60)
endfunction()

# harlowmere_embed(TARGET lib NAME symbol BASE_DIR dir FILES rel/path ...)
# Carries the files byte for byte inside `lib`: the generated function
# `harlowmere::embedded::<symbol>()` lists them as EmbeddedFile entries keyed by
# their path relative to BASE_DIR. Rebuilt whenever a file changes; nothing
# generated is committed.
function(harlowmere_embed)
  cmake_parse_arguments(E "" "TARGET;NAME;BASE_DIR" "FILES" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded_${E_NAME}.cpp")
  set(deps "")
  foreach(rel IN LISTS E_FILES)
    list(APPEND deps "${E_BASE_DIR}/${rel}")
  endforeach()
  # "|" cannot be in a file name here and survives the trip through the
  # command line, where an escaped ";" arrives with its backslash.
  string(REPLACE ";" "|" files_arg "${E_FILES}")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAME=${E_NAME} -DBASE=${E_BASE_DIR}
            "-DFILES=${files_arg}" -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${deps} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${E_NAME}"
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE "${out}")
  # Every generated table names its arrays data_0, data_1, ...: one unit each.
  set_source_files_properties("${out}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# harlowmere_inline_page(OUTPUT file BASE_DIR dir SOURCE page.html ASSETS a.css b.js ...)
# Writes one self-contained HTML document: each `<link rel="stylesheet"
# href="a.css">` and `<script src="b.js"></script>` of SOURCE that names one of
# ASSETS is replaced by the file's text inside a <style> or <script> element.
# The page keeps working from its folder as it is, and the program serves the
# assembled copy.
function(harlowmere_inline_page)
  cmake_parse_arguments(P "" "OUTPUT;BASE_DIR;SOURCE" "ASSETS" ${ARGN})
  set(deps "${P_BASE_DIR}/${P_SOURCE}")
  foreach(rel IN LISTS P_ASSETS)
    list(APPEND deps "${P_BASE_DIR}/${rel}")
  endforeach()
  string(REPLACE ";" "|" assets_arg "${P_ASSETS}")
  add_custom_command(
    OUTPUT "${P_OUTPUT}"
    COMMAND ${CMAKE_COMMAND} -DOUT=${P_OUTPUT} -DBASE=${P_BASE_DIR} -DSOURCE=${P_SOURCE}
            "-DASSETS=${assets_arg}" -P ${PROJECT_SOURCE_DIR}/cmake/inline_page.cmake
    DEPENDS ${deps} ${PROJECT_SOURCE_DIR}/cmake/inline_page.cmake
    COMMENT "Assembling ${P_SOURCE}"
    VERBATIM)
endfunction()
