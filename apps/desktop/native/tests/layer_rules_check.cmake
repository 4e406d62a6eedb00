# Runs the layer check on small trees of its own and fails unless it accepts the sound tree and
# refuses each broken one. Run as `cmake -DCHECK=<check_layers.cmake> -DWORK=<folder> -P`.
cmake_minimum_required(VERSION 3.25)
set(platform ${WORK}/platform)
file(REMOVE_RECURSE ${WORK})
file(WRITE ${platform}/include/platform/clock.hpp "#pragma once\n")

# expect(<name> <pass|fail> <pattern> <file=content>...); contents hold no semicolon (a list).
function(expect name outcome pattern)
  set(src ${WORK}/${name}/src)
  file(WRITE ${src}/main.cpp "#include \"shell/app.hpp\"\n")
  file(WRITE ${src}/shell/app.hpp "#include \"engine/run.hpp\"\n")
  file(WRITE ${src}/engine/run.hpp "#include \"base/text.hpp\"\n#include \"platform/clock.hpp\"\n")
  file(WRITE ${src}/base/text.hpp "#include <string>\n")
  foreach(entry IN LISTS ARGN)
    string(REGEX REPLACE "=.*$" "" path "${entry}")
    string(REGEX REPLACE "^[^=]*=" "" content "${entry}")
    file(WRITE ${src}/${path} "${content}\n")
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${src} -DPLATFORM_DIR=${platform} -P ${CHECK}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(outcome STREQUAL "pass" AND NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: the check refused a sound tree:\n${out}")
  elseif(outcome STREQUAL "fail" AND rc EQUAL 0)
    message(FATAL_ERROR "${name}: the check accepted a broken tree")
  elseif(outcome STREQUAL "fail" AND NOT out MATCHES "${pattern}")
    message(FATAL_ERROR "${name}: the check failed for another reason than \"${pattern}\":\n${out}")
  endif()
endfunction()

expect(sound pass "")
expect(stray fail "stray.cpp: lies outside the layer folders" "stray.cpp=int x")
expect(unknown_folder fail "lib/app.cpp: lies outside the layer folders" "lib/app.cpp=int x")
expect(upward fail "base/text.hpp \\(base\\) includes \"engine/run.hpp\" \\(engine\\)"
  "base/text.hpp=#include \"engine/run.hpp\"")
expect(os_header fail "audio/pa.cpp: OS header <pulse/simple.h>" "audio/pa.cpp=#include <pulse/simple.h>")
file(REMOVE_RECURSE ${WORK})
