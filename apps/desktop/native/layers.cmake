# The layers, bottom to top. A file's layer is the first folder of its path under src/
# ("engine/session/session.cpp" is engine); main.cpp is the executable's and belongs to none.
# A file may include its own layer, lower layers and the platform layer, never a higher layer;
# a file outside the five folders is an error (check_layers.cmake and the build both refuse it).
set(TOLVERA_LAYERS base settings audio engine shell)

# Sets out_var to the layer of a path relative to src/, or to "" when it lies in none.
function(tolvera_layer_of relative_path out_var)
  set(layer "")
  if(relative_path MATCHES "^([^/]+)/")
    set(first "${CMAKE_MATCH_1}")
    if(first IN_LIST TOLVERA_LAYERS)
      set(layer "${first}")
    endif()
  endif()
  set(${out_var} "${layer}" PARENT_SCOPE)
endfunction()
