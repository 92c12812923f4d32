# tests/<area>/ becomes <area>_tests, tests/fuzz/<x>.cpp becomes fuzz_<x>, bench/<x>.cpp becomes bench_<x>.

include(GoogleTest)

qorvane_add_pch(test_pch tests/support/pch.hpp)
target_include_directories(test_pch PRIVATE tests)

file(GLOB support_sources CONFIGURE_DEPENDS tests/support/*.cpp)
add_library(test_support STATIC ${support_sources})
target_precompile_headers(test_support REUSE_FROM test_pch)
target_include_directories(test_support PUBLIC tests)
target_link_libraries(test_support PUBLIC base gmock gtest)

# CTest starts each test in a process of its own, so process-wide state needs no resetting.
foreach(area IN LISTS QORVANE_AREAS)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS tests/${area}/*.cpp)
  if(sources)
    add_executable(${area}_tests ${sources})
    target_precompile_headers(${area}_tests REUSE_FROM test_pch)
    target_link_libraries(${area}_tests PRIVATE test_support ${area} ${${area}_TEST_LIBRARIES})
    if(area MATCHES "^(script|memory|extensions|labs)$")  # their tests run user code
      add_dependencies(${area}_tests python_host)
    endif()
    if(area MATCHES "^(net|web|bridge)$")  # their tests start helpers, which load the guard
      add_dependencies(${area}_tests door_guard)
    endif()
    set(environment "")
    if(QORVANE_SANITIZE MATCHES thread)
      # A kill at each rename runs the work in a forked child of a test that has threads (a served download, a
      # store's move in the background), and that work may start threads of its own.
      set(environment ENVIRONMENT "TSAN_OPTIONS=die_after_fork=0:suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp")
    endif()
    gtest_discover_tests(${area}_tests TEST_PREFIX ${area}. DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120 ${environment})
  endif()
endforeach()

# Under the asan preset a fuzz target is a real fuzzer; elsewhere it only replays its corpus.
file(GLOB fuzz_sources CONFIGURE_DEPENDS tests/fuzz/*.cpp)
foreach(source IN LISTS fuzz_sources)
  get_filename_component(name ${source} NAME_WE)
  add_executable(fuzz_${name} ${source})
  target_precompile_headers(fuzz_${name} REUSE_FROM pch)
  target_link_libraries(fuzz_${name} PRIVATE ${QORVANE_AREAS})
  if(QORVANE_SANITIZE MATCHES address)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(fuzz_${name} PRIVATE tests/fuzz/driver/replay.cpp)
  endif()
  add_test(NAME fuzz.${name} COMMAND fuzz_${name} -runs=0 ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name})
endforeach()

add_custom_target(benchmarks)
file(GLOB bench_sources CONFIGURE_DEPENDS bench/*.cpp)
foreach(source IN LISTS bench_sources)
  get_filename_component(name ${source} NAME_WE)
  add_executable(bench_${name} EXCLUDE_FROM_ALL ${source} bench/driver/main.cpp tests/support/sandbox.cpp)
  target_precompile_headers(bench_${name} REUSE_FROM pch)
  target_include_directories(bench_${name} PRIVATE tests)
  target_link_libraries(bench_${name} PRIVATE ${QORVANE_AREAS} benchmark)
  add_dependencies(benchmarks bench_${name})
endforeach()
target_sources(bench_execute_mode PRIVATE tests/support/loopback_server.cpp)
target_sources(bench_web PRIVATE tests/support/loopback_server.cpp)
add_dependencies(bench_execute_mode qorvane-cli)
add_dependencies(bench_first_prompt qorvane-cli)
# The floor that bench_execute_mode measures the program against.
add_executable(floor_client EXCLUDE_FROM_ALL bench/floor/client.cpp)
add_dependencies(bench_execute_mode floor_client)
