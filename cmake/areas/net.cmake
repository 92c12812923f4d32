# The guard that the helpers the program starts (the browser, the screen server) load before their own
# code. It goes into other programs, so it carries no sanitizer runtime and needs only the C library.

add_library(door_guard MODULE src/net/module/door_guard.cpp src/net/peer_owner.cpp)
set_target_properties(door_guard PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/qorvane)
target_include_directories(door_guard PRIVATE ${CMAKE_SOURCE_DIR}/src)
foreach(property COMPILE_OPTIONS LINK_OPTIONS)
  get_target_property(options door_guard ${property})
  if(options)
    list(FILTER options EXCLUDE REGEX "sanitize")
    set_target_properties(door_guard PROPERTIES ${property} "${options}")
  endif()
endforeach()
target_link_libraries(door_guard PRIVATE dl)
install(TARGETS door_guard DESTINATION lib/qorvane)

add_dependencies(programs door_guard)
