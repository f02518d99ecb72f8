# cv_package(NAME <name> [DEPS <libs...>] [TEST_DEPS <libs...>] [TEST_LABELS <labels...>]
#            [UNITY_EXCLUDE <sources...>])
#
# Declares the package in the current folder: library cv_<name> from every .cpp that is not a
# test and not for another platform, test executable cv_<name>_test from every *_test.cpp (label
# unit unless TEST_LABELS say otherwise) and lab test executable cv_<name>_labtest from every
# *_labtest.cpp (label lab: needs root and network namespaces). Both link TEST_DEPS. Each compiles
# its sources in batches (cv_batched_sources); UNITY_EXCLUDE names sources that compile on their
# own: their file-local names clash with another file's, or they have compile properties of their
# own (a batch compiles with the target's).
# Headers are included by their path from the repository root ("pkg/fsm/fsm.h"). Tests run in the
# build folder: ccache leaves __FILE__ relative to it, and test data is found beside __FILE__.
function(cv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(CV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# cv_batched_sources(<out_var> <target> SOURCES <sources...> [EXCLUDE <sources...>]): what
# <target> compiles instead of SOURCES. The files of a package share most of their headers and
# the templates they instantiate (fmt, JSON, GoogleTest), so they compile in batches of up to
# eight, each batch one translation unit that includes its files by their path from the
# repository root: a batch reads the same in every clone, so ccache hits across folders (CMake's
# UNITY_BUILD writes absolute paths). EXCLUDE sources stay on their own, and all do with
# -DCV_UNITY=OFF (to check that each file includes what it uses).
option(CV_UNITY "Compile each package's sources in batches" ON)
function(cv_batched_sources out_var target)
  cmake_parse_arguments(B "" "" "SOURCES;EXCLUDE" ${ARGN})
  if(NOT CV_UNITY)
    set(${out_var} ${B_SOURCES} PARENT_SCOPE)
    return()
  endif()
  set(batched ${B_SOURCES})
  set(alone ${B_SOURCES})
  list(REMOVE_ITEM batched ${B_EXCLUDE})
  list(REMOVE_ITEM alone ${batched})
  set(result ${alone})
  list(LENGTH batched count)
  set(first 0)
  while(first LESS count)
    list(SUBLIST batched ${first} 8 chunk)
    set(text "")
    foreach(source IN LISTS chunk)
      file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${source})
      string(APPEND text "#include \"${path}\"\n")
    endforeach()
    math(EXPR index "${first} / 8")
    set(batch ${CMAKE_CURRENT_BINARY_DIR}/${target}_batch_${index}.cpp)
    file(CONFIGURE OUTPUT ${batch} CONTENT "${text}" @ONLY)
    list(APPEND result ${batch})
    math(EXPR first "${first} + 8")
  endwhile()
  set(${out_var} ${result} PARENT_SCOPE)
endfunction()

# No precompiled headers: CMake builds a GCC precompiled header with the header it replaces
# included, so ccache hashes the previous build's output into it and every file using it misses
# the cache in another folder; the batches already share the headers' cost.
# Test code is straight-line checks that gain little from -O2, which doubles their compile time:
# test executables compile at -O1 (the libraries under test keep -O2).
add_library(cv_test_flags INTERFACE)
target_compile_options(cv_test_flags INTERFACE -pthread $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
target_link_libraries(cv_test_flags INTERFACE fmt::fmt nlohmann_json::nlohmann_json GTest::gmock
                      GTest::gtest_main Threads::Threads)

function(cv_package)
  cmake_parse_arguments(P "" "NAME" "DEPS;TEST_DEPS;TEST_LABELS;UNITY_EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB labtests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_labtest.cpp)
  list(FILTER sources EXCLUDE REGEX "(_test|_labtest|_windows)\\.cpp$")
  list(TRANSFORM P_UNITY_EXCLUDE PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE exclude)
  foreach(source IN LISTS exclude)
    if(NOT source IN_LIST sources AND NOT source IN_LIST tests AND NOT source IN_LIST labtests)
      message(FATAL_ERROR "UNITY_EXCLUDE: ${source} is not a source of package ${P_NAME}")
    endif()
  endforeach()

  set(lib cv_${P_NAME})
  if(sources)
    cv_batched_sources(lib_sources ${lib} SOURCES ${sources} EXCLUDE ${exclude})
    add_library(${lib} STATIC ${lib_sources})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} PUBLIC ${P_DEPS})
    cv_warnings(${lib})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${P_DEPS})
  endif()

  if(tests)
    set(test ${lib}_test)
    cv_batched_sources(test_sources ${test} SOURCES ${tests} EXCLUDE ${exclude})
    add_executable(${test} ${test_sources})
    target_link_libraries(${test} PRIVATE ${lib} ${P_TEST_DEPS} cv_test_flags)
    cv_warnings(${test})
    set(labels unit)
    if(P_TEST_LABELS)
      set(labels ${P_TEST_LABELS})
    endif()
    gtest_discover_tests(${test} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
                         PROPERTIES LABELS "${labels}" TIMEOUT 300)
  endif()

  if(labtests)
    set(labtest ${lib}_labtest)
    cv_batched_sources(labtest_sources ${labtest} SOURCES ${labtests} EXCLUDE ${exclude})
    add_executable(${labtest} ${labtest_sources})
    target_link_libraries(${labtest} PRIVATE ${lib} ${P_TEST_DEPS} cv_test_flags)
    cv_warnings(${labtest})
    gtest_discover_tests(${labtest} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
                         PROPERTIES LABELS lab TIMEOUT 300)
  endif()
endfunction()
