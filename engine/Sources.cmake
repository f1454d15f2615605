# The engine's sources for the system being built, one glob per subsystem folder; the engine's
# library and the fuzzers' instrumented copy of it both take their list from here.
function(kelengine_sources out)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  set(sources)
  foreach(folder formats tree udf iso completion stream drive drive/transports mmc record check component platform)
    file(GLOB folder_sources CONFIGURE_DEPENDS ${dir}/${folder}/*.cpp)
    list(APPEND sources ${folder_sources})
  endforeach()
  if(WIN32)
    # Drive letters and ASPI take the place of the SCSI generic devices.
    list(REMOVE_ITEM sources ${dir}/drive/transports/SGIO.cpp)
    file(GLOB system_sources CONFIGURE_DEPENDS ${dir}/platform/win32/*.cpp ${dir}/drive/transports/win32/*.cpp)
  else()
    file(GLOB system_sources CONFIGURE_DEPENDS ${dir}/platform/posix/*.cpp)
  endif()
  set(${out} ${sources} ${system_sources} PARENT_SCOPE)
endfunction()
