# The module that links Python. The programs load it from ../lib/qorvane when user code has to run.

# The system's own interpreter: the first one on PATH may be another build, with another library.
set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The interpreter to embed")
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter Development.Embed)

add_library(python_host MODULE src/script/module/python_host.cpp)
set_target_properties(python_host PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/qorvane)
target_compile_definitions(python_host PRIVATE QORVANE_PYTHON="${Python3_EXECUTABLE}")
target_link_libraries(python_host PRIVATE base Python3::Python)
target_link_options(python_host PRIVATE LINKER:--exclude-libs,ALL)
install(TARGETS python_host DESTINATION lib/qorvane)

add_dependencies(programs python_host)
