# harlowmere_speech_sdk(ROOT dir VERSION v BUNDLE out_var LICENSE out_var)
# Finds the browser bundle of the npm package microsoft-cognitiveservices-speech-sdk
# under ROOT/node_modules. The overlay's Azure client loads exactly VERSION, so a
# build without it (or with another version) would fail only when a person picks
# Azure: configuring stops here with a sentence instead. A reinstall of the
# package configures again.
function(harlowmere_speech_sdk)
  cmake_parse_arguments(S "" "ROOT;VERSION;BUNDLE;LICENSE" "" ${ARGN})
  set(package "microsoft-cognitiveservices-speech-sdk")
  set(folder "${S_ROOT}/node_modules/${package}")
  set(bundle "${folder}/distrib/browser/microsoft.cognitiveservices.speech.sdk.bundle-min.js")
  set(problem "")
  set(found "")
  if(EXISTS "${folder}/package.json")
    if(NOT CMAKE_SCRIPT_MODE_FILE)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${folder}/package.json")
    endif()
    file(READ "${folder}/package.json" manifest)
    string(JSON found ERROR_VARIABLE unreadable GET "${manifest}" version)
    if(unreadable)
      set(found "")
    endif()
  endif()
  if(found STREQUAL "")
    set(problem "it is not installed")
  elseif(NOT found STREQUAL S_VERSION)
    set(problem "version ${found} is installed")
  elseif(NOT EXISTS "${bundle}" OR NOT EXISTS "${folder}/LICENSE")
    set(problem "its browser bundle is missing")
  endif()
  if(problem)
    message(FATAL_ERROR
      "The overlay needs the npm package ${package} ${S_VERSION} in ${S_ROOT}/node_modules, "
      "but ${problem}. Run npm ci in ${S_ROOT} (scripts/bootstrap does), then configure again.")
  endif()
  set(${S_BUNDLE} "${bundle}" PARENT_SCOPE)
  set(${S_LICENSE} "${folder}/LICENSE" PARENT_SCOPE)
endfunction()

# Script mode, for the build's own test: cmake -DROOT=dir -DVERSION=v -P SpeechSdk.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  harlowmere_speech_sdk(ROOT "${ROOT}" VERSION "${VERSION}" BUNDLE bundle LICENSE license)
  message(STATUS "found ${bundle}")
endif()
