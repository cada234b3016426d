# Helpers shared by every subsystem's CMakeLists.txt.
#
#   tnv_library(<target> [DIRS <dir>...] [LINK <lib>...])
#       A static library of every *.c/*.cpp in the given folders (default:
#       the current one), with the repository root on its include path, so
#       headers are included as "foundation/mpl.h".
#   tnv_subsystem_extras(<lib>...)
#       Adds tests/, bench/ and fuzz/ of the current folder:
#       tests/test_*.cpp  -> one GoogleTest program each (tests/CMakeLists.txt,
#                            when present, is used instead);
#                            test_*_mt.cpp are also built in the TSan tree;
#       bench/bench_*.cpp -> one Google Benchmark program each;
#       fuzz/fuzz_*.cpp   -> one libFuzzer target each (fuzz tree only).
#   Every program links the given libraries.

function(tnv_library target)
  cmake_parse_arguments(A "" "" "DIRS;LINK" ${ARGN})
  if(NOT A_DIRS)
    set(A_DIRS .)
  endif()
  set(srcs)
  foreach(d ${A_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.c)
    list(APPEND srcs ${s})
  endforeach()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${target} PUBLIC ${A_LINK} Threads::Threads)
endfunction()

function(tnv_add_test src)
  cmake_parse_arguments(A "" "" "LINK" ${ARGN})
  get_filename_component(name ${src} NAME_WE)
  get_filename_component(srcabs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(srcdir ${srcabs} DIRECTORY)
  set(is_mt FALSE)
  if(name MATCHES "_mt$")
    set(is_mt TRUE)
  endif()
  if(TNV_TSAN AND NOT is_mt)
    return()
  endif()
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE ${A_LINK} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    TNV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TNV_BINARY_DIR="${PROJECT_BINARY_DIR}"
    TNV_TEST_DATA="${srcdir}/data")
  # The TSan tree builds only the multi-threaded tests, so it runs all it has.
  if(is_mt)
    set(label mt)
  else()
    set(label unit)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} TIMEOUT ${TNV_TEST_TIMEOUT})
endfunction()

function(tnv_subsystem_extras)
  set(libs ${ARGN})
  if(NOT TNV_FUZZ)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/CMakeLists.txt)
      add_subdirectory(tests)
    else()
      file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_*.cpp)
      foreach(t ${tests})
        tnv_add_test(${t} LINK ${libs})
      endforeach()
    endif()
  endif()
  if(benchmark_FOUND)
    file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/bench_*.cpp)
    foreach(b ${benches})
      get_filename_component(name ${b} NAME_WE)
      add_executable(${name} ${b})
      target_link_libraries(${name} PRIVATE ${libs} benchmark::benchmark Threads::Threads)
    endforeach()
  endif()
  if(TNV_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_*.cpp)
    foreach(f ${fuzzers})
      get_filename_component(name ${f} NAME_WE)
      add_executable(${name} ${f})
      target_link_options(${name} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${name} PRIVATE ${libs} Threads::Threads)
      set_property(GLOBAL APPEND PROPERTY TNV_FUZZERS ${name})
      set_property(GLOBAL APPEND PROPERTY TNV_FUZZ_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
    endforeach()
  endif()
endfunction()
