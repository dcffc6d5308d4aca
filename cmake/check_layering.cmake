# The channel is the driver's lower layer: it reaches its owner through
# channel/channel_owner.h alone, so nothing in channel/ includes driver/.
#   cmake -DSOURCE_DIR=<project> -P check_layering.cmake
file(GLOB channel_files "${SOURCE_DIR}/channel/*")
set(offending "")
foreach(file IN LISTS channel_files)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]driver/")
  foreach(line IN LISTS lines)
    file(RELATIVE_PATH name "${SOURCE_DIR}" "${file}")
    string(APPEND offending "  ${name}: ${line}\n")
  endforeach()
endforeach()
if(NOT channel_files)
  message(FATAL_ERROR "no files under ${SOURCE_DIR}/channel")
endif()
if(offending)
  message(FATAL_ERROR "channel/ includes driver/:\n${offending}")
endif()
