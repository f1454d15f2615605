# kelburn_windows_resources(TARGET DESCRIPTION): gives a Windows program its icon, its application
# manifest (long paths, UTF-8 code page, common controls 6, per-monitor DPI) and a version resource
# made from the project's version, the one the engine's Version reports.
set(KELBURN_RES_DIR ${CMAKE_CURRENT_LIST_DIR})

function(kelburn_windows_resources target description)
  if(NOT WIN32)
    return()
  endif()
  enable_language(RC)
  get_target_property(KELBURN_RES_NAME ${target} OUTPUT_NAME)
  if(NOT KELBURN_RES_NAME)
    set(KELBURN_RES_NAME ${target})
  endif()
  set(KELBURN_RES_DESCRIPTION ${description})
  set(KELBURN_RES_VERSION4 ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
  set(KELBURN_RES_ICON ${KELBURN_RES_DIR}/kelburn.ico)
  set(KELBURN_RES_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
  configure_file(${KELBURN_RES_DIR}/kelburn.manifest.in ${KELBURN_RES_MANIFEST} @ONLY)
  configure_file(${KELBURN_RES_DIR}/Resources.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${KELBURN_RES_ICON};${KELBURN_RES_MANIFEST}")
  target_sources(${target} PRIVATE ${rc})
endfunction()
