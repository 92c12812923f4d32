# One static library for each folder of src/. An area may use those in the rows of layers.txt above
# its own. Files named main.cpp or *_main.cpp are entry points, and a folder named module is built
# on its own. A file cmake/areas/<area>.cmake holds whatever else an area needs.

add_custom_target(programs)  # all that is installed

function(qorvane_add_areas)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS cmake/layers.txt)
  file(GLOB extras CONFIGURE_DEPENDS cmake/areas/*.cmake)
  file(STRINGS cmake/layers.txt rows)
  set(lower "")
  foreach(row IN LISTS rows)
    separate_arguments(row)
    set(built "")
    foreach(area IN LISTS row)
      file(GLOB_RECURSE sources CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} src/${area}/*.cpp)
      list(FILTER sources EXCLUDE REGEX "[/_]main\\.cpp$|/module/")
      if(sources)
        add_library(${area} STATIC ${sources})
        target_precompile_headers(${area} REUSE_FROM pch)
        target_link_libraries(${area} PUBLIC ${lower} ${${area}_LIBRARIES})
        list(APPEND built ${area})
      endif()
    endforeach()
    list(PREPEND lower ${built})
  endforeach()
  set(QORVANE_AREAS ${lower})
  foreach(extra IN LISTS extras)
    include(${extra})
  endforeach()
  set(QORVANE_AREAS ${lower} PARENT_SCOPE)
endfunction()

function(qorvane_add_program name main)
  add_executable(${name} ${main})
  if(QORVANE_LINK_ORDER)
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${QORVANE_LINK_ORDER})
  endif()
  target_precompile_headers(${name} REUSE_FROM pch)
  # The archives come right after the areas, so that they, and not the shared libraries, give what the areas need.
  target_link_libraries(${name} PRIVATE ${QORVANE_AREAS} ${QORVANE_STATIC_ARCHIVES})
  add_dependencies(programs ${name})
  install(TARGETS ${name} DESTINATION bin)
endfunction()

# Runs whenever a library has changed.
function(qorvane_check_layers)
  add_custom_command(OUTPUT layers.checked DEPENDS ${QORVANE_AREAS} COMMENT "Checking include direction"
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-layers COMMAND ${CMAKE_COMMAND} -E touch layers.checked)
  add_custom_target(check_layers ALL DEPENDS layers.checked)
  add_dependencies(programs check_layers)
endfunction()
