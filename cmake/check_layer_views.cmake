# Each layer's view holds what lies below it and nothing above: a header of
# the layer's own or of one below compiles in it, a header of a layer above
# is not found.
#   cmake -DCXX=<compiler> -DLAYERS_DIR=<build>/layers -P check_layer_views.cmake
# Rows: target | header that must compile | header that must not be found.
set(rows
  "tarnwick_platform|platform/platform.h|common/locks.h"
  "tarnwick_api|include/tarnwick.h|platform/platform.h"
  "tarnwick_common|common/locks.h|channel/serial_channel.h"
  "tarnwick_channel|channel/channel_owner.h|driver/serial_port_driver.h"
  "tarnwick_device_config|driver/device_config.h|driver/serial_port_driver.h"
  "tarnwick_driver|driver/serial_port_driver.h|platform/sim/sim_kernel.h")
set(failures "")
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 target)
  list(GET fields 1 allowed)
  list(GET fields 2 above)
  set(view ${LAYERS_DIR}/${target})
  if(NOT IS_DIRECTORY ${view})
    string(APPEND failures "  ${target}: no view at ${view}\n")
    continue()
  endif()
  foreach(header IN ITEMS ${allowed} ${above})
    string(MAKE_C_IDENTIFIER ${header} name)
    set(probe ${LAYERS_DIR}/probes/${target}_${name}.cpp)
    file(WRITE ${probe} "#include \"${header}\"\n")
    execute_process(COMMAND ${CXX} -std=c++17 -fsyntax-only -I ${view} ${probe}
                    RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_QUIET)
    if(header STREQUAL allowed AND NOT result EQUAL 0)
      string(APPEND failures "  ${target}: ${header} does not compile in its view:\n${errors}\n")
    elseif(header STREQUAL above AND (result EQUAL 0 OR NOT errors MATCHES "No such file"))
      string(APPEND failures "  ${target}: ${header}, from above, is within reach\n")
    endif()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "layer views:\n${failures}")
endif()
