# Run as `cmake -DSOURCE_DIR=<native/src> -DPLATFORM_DIR=<platform> [-DSTAMP=<file>] -P`.
# Fails when a file under src/ lies outside the layer folders or includes a header of a higher
# layer (layers.cmake), or when an OS header appears outside platform/linux/.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

# System headers that tie code to one OS; the C and C++ standard headers are fine anywhere.
set(os_header_pattern
  "^(unistd|fcntl|pthread|signal|execinfo|dlfcn|poll|spawn|termios|pwd|grp|syslog|semaphore|mqueue|ifaddrs|netdb|link)\\.h$|^csignal$|^(sys|arpa|netinet|linux|pulse|glib|gio|gtk|gdk|X11|libsecret|webkit2)/|^(glib|gio|gtk|gdk)[^/]*\\.h$")

set(errors "")
list(LENGTH TOLVERA_LAYERS layer_count)

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.hpp ${SOURCE_DIR}/*.cpp)
foreach(file IN LISTS sources)
  tolvera_layer_of(${file} layer)
  if(file STREQUAL "main.cpp")
    set(layer "the executable")
    set(rank ${layer_count})
  elseif(layer STREQUAL "")
    string(APPEND errors "  ${file}: lies outside the layer folders (${TOLVERA_LAYERS})\n")
    continue()
  else()
    list(FIND TOLVERA_LAYERS ${layer} rank)
  endif()
  get_filename_component(dir ${file} DIRECTORY)
  file(STRINGS ${SOURCE_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*$" "\\1" header "${line}")
    if(header MATCHES "${os_header_pattern}")
      string(APPEND errors "  ${file}: OS header <${header}> (only platform/linux/ may use one)\n")
      continue()
    endif()
    if(NOT line MATCHES "\"")
      continue()
    endif()
    if(header MATCHES "^platform_fake/")
      string(APPEND errors "  ${file}: includes the fakes (\"${header}\"), which only tests link\n")
      continue()
    endif()
    # Looked up as the compiler does: beside the including file, then from src/.
    if(dir AND EXISTS ${SOURCE_DIR}/${dir}/${header})
      set(target "${dir}/${header}")
    elseif(EXISTS ${SOURCE_DIR}/${header})
      set(target "${header}")
    else()
      continue()  # the platform layer or a third-party header: below every layer
    endif()
    tolvera_layer_of(${target} target_layer)
    if(target_layer STREQUAL "")
      continue()  # reported as a file of its own
    endif()
    list(FIND TOLVERA_LAYERS ${target_layer} target_rank)
    if(target_rank GREATER rank)
      string(APPEND errors
        "  ${file} (${layer}) includes \"${header}\" (${target_layer}): a lower layer never includes a higher one\n")
    endif()
  endforeach()
endforeach()

# The platform's portable parts (interfaces, common code, fakes) stay free of OS headers too.
file(GLOB_RECURSE portable RELATIVE ${PLATFORM_DIR}
  ${PLATFORM_DIR}/include/*.hpp ${PLATFORM_DIR}/common/*.hpp ${PLATFORM_DIR}/common/*.cpp
  ${PLATFORM_DIR}/fake/*.hpp ${PLATFORM_DIR}/fake/*.cpp)
foreach(file IN LISTS portable)
  file(STRINGS ${PLATFORM_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*<")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*<([^>]*)>.*$" "\\1" header "${line}")
    if(header MATCHES "${os_header_pattern}")
      string(APPEND errors "  platform/${file}: OS header <${header}> (only platform/linux/ may use one)\n")
    endif()
  endforeach()
endforeach()

if(errors)
  message(FATAL_ERROR "Layer rules broken (see apps/desktop/native/layers.cmake):\n${errors}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
