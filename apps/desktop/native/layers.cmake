# The layer map: which layer each file under src/ belongs to, shared by the build (one
# library per layer) and by check_layers.cmake (which fails the build on a wrong include).
#
# A file's module is the first part of its path without the extension: "audio/devices.cpp"
# and "audio.hpp" are module "audio", "text.cpp" is "text". A module listed below belongs to
# that layer; every other module belongs to the shell. Order is bottom to top; a file may
# include its own layer, lower layers and the platform layer, never a higher layer.
set(TOLVERA_LAYERS base settings audio engine shell)
set(TOLVERA_LAYER_base     base json rt text build_info logfile tls)
set(TOLVERA_LAYER_settings settings vault device_names)
set(TOLVERA_LAYER_audio    audio app_volume call_detect hotkey app_key)
set(TOLVERA_LAYER_engine   engine session net vcam ticket room call_voice agent_view)
# shell: lib, tray, windows, dispatcher, commands and anything not listed above.

function(tolvera_layer_of relative_path out_var)
  string(REGEX REPLACE "[/.].*$" "" module "${relative_path}")
  foreach(layer IN LISTS TOLVERA_LAYERS)
    if(module IN_LIST TOLVERA_LAYER_${layer})
      set(${out_var} ${layer} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out_var} shell PARENT_SCOPE)
endfunction()
